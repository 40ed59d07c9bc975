// Shared by the ban and reserved list tests: a temporary folder and file helpers, with the shared log
// capture.
#pragma once

#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace listTestKit {

using testKit::capturedLog;

class tempDir : public testKit::tempDir {
public:
    tempDir() : testKit::tempDir("qv_lists") {}
    std::string file(const std::string &name) const { return at(name); }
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

// The save tests: the folder, and the umask at 022 so the file modes they check are the list's own.
class listSaveTest : public ::testing::Test {
protected:
    void SetUp() override { m_oldMask = ::umask(022); }
    void TearDown() override { ::umask(m_oldMask); }
    mode_t m_oldMask = 022;
    tempDir dir;
};

// Runs the save with the file size limit lowered to `bytes` (SIGXFSZ ignored, so a write past it fails
// instead of ending the process) and restores both. A limit it cannot set is a failure, reported as saved.
template <typename Save> bool saveWithFileSizeLimit(rlim_t bytes, Save save) {
    rlimit saved;
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) {
        ADD_FAILURE() << "getrlimit";
        return true;
    }
    rlimit small = saved;
    small.rlim_cur = bytes; // holds for root too
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        std::signal(SIGXFSZ, oldHandler);
        ADD_FAILURE() << "setrlimit";
        return true;
    }
    const bool result = save();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    return result;
}

} // namespace listTestKit
