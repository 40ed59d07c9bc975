// Test-only private temporary folder under the system's temp dir (TMPDIR), removed with everything in it,
// with the small file helpers the tests share. It never touches anything outside its own folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testKit {

class tempDir {
public:
    explicit tempDir(const std::string &prefix = "qv_test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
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

    const std::string &path() const { return m_path; }
    std::string at(const std::string &name) const { return m_path + "/" + name; }

    // Writes the bytes as they stand (no newline added), creating folders; returns the file's path.
    std::string write(const std::string &relative, const std::string &bytes) const {
        const std::filesystem::path p = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << bytes;
        return p.string();
    }
    std::string read(const std::string &name) const {
        std::ifstream in(at(name), std::ios::binary);
        std::ostringstream o;
        o << in.rdbuf();
        return o.str();
    }
    // Also true for a dangling link.
    bool exists(const std::string &name) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(at(name), ec));
    }
    // The names directly inside the folder.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(m_path, ec))
            out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::string m_path;
};

} // namespace testKit
