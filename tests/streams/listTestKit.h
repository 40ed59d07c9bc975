// Shared by the ban and reserved list tests: a temporary folder and file helpers, with the shared log
// capture.
#pragma once

#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace listTestKit {

using testKit::capturedLog;

class tempDir {
public:
    tempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv_lists_XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~tempDir() {
        if (m_path.empty())
            return;
        for (const std::string &f : files())
            ::unlink((m_path + "/" + f).c_str());
        ::rmdir(m_path.c_str());
    }
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(m_path.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }

private:
    std::string m_path;
};

inline void writeFile(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline unsigned int mode(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace listTestKit
