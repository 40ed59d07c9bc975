// Shared by the ban and reserved list tests: a temporary folder and file helpers, with the shared log
// capture.
#pragma once

#include "streams/listAddress.h"
#include "testKit/capturedLog.h"
#include "testKit/fileSizeLimit.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace listTestKit {

using testKit::capturedLog;

// What a lookup of "localhost" answers, for list changes made with the caller's answers.
inline const listAddress::hostAnswers &localhostAnswer() {
    static const listAddress::hostAnswers answers = [] {
        listAddress::hostAnswers a;
        a.answer("localhost", "127.0.0.1");
        return a;
    }();
    return answers;
}

class tempDir : public testKit::tempDir {
public:
    tempDir() : testKit::tempDir("qv_lists") {}
    std::string file(const std::string &name) const { return at(name); }
};

// A host name in a loaded file is looked up on the resolver's threads: polls until done holds (a hang
// guard of 30 s, never a measured time).
template <class Done> bool eventually(Done done) {
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        ::usleep(10000);
    }
    return done();
}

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

using testKit::saveWithFileSizeLimit;

} // namespace listTestKit
