// Temporary folders and files for the configuration tests: one fresh folder
// per test under the system's temp dir, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class tempDir {
public:
    tempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_cfg_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~tempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    tempDir(const tempDir &) = delete;
    tempDir &operator=(const tempDir &) = delete;

    // The folder with its final "/".
    std::string path() const { return m_path + "/"; }

    // Writes the bytes as they stand (no newline added), creating folders.
    std::string write(const std::string &relative, const std::string &bytes) const {
        const std::filesystem::path p = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
        return p.string();
    }

private:
    std::string m_path;
};

// Changes the working directory for one scope.
class workingDir {
public:
    explicit workingDir(const std::string &dir) : m_old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~workingDir() {
        std::error_code ignored;
        std::filesystem::current_path(m_old, ignored);
    }
    workingDir(const workingDir &) = delete;
    workingDir &operator=(const workingDir &) = delete;

private:
    std::filesystem::path m_old;
};
