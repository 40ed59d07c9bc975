// A private temporary folder per test with small file helpers, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

struct testDir {
    std::string path;
    testDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv_test_XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path = tmpl;
    }
    ~testDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string at(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(at(name), std::ios::binary) << bytes;
    }
    bool exists(const std::string &name) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(at(name), ec));
    }
    std::string read(const std::string &name) const {
        std::ifstream in(at(name), std::ios::binary);
        std::ostringstream o;
        o << in.rdbuf();
        return o.str();
    }
};
