// Temporary folders and files for the configuration tests: one fresh folder
// per test under the system's temp dir, removed with everything in it.
#pragma once

#include "testKit/tempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class tempDir : public testKit::tempDir {
public:
    tempDir() : testKit::tempDir("qv_cfg") {}
    // The folder with its final "/".
    std::string path() const { return testKit::tempDir::path() + "/"; }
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
