// A wall clock that a test steps while qv_serv runs: libfaketime preloaded into the server, reading its
// offset from a file at every call, the monotonic clock left alone. A developer without libfaketime gets a
// skip; CI (CI set in the environment), where make test has installed it, fails instead of skipping.
#pragma once

#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace e2e {

// The preloadable library (QV_LIBFAKETIME overrides the places Debian puts it), empty when there is none.
inline std::string fakeTimeLibrary() {
    std::vector<std::string> places{"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                    "/usr/lib/faketime/libfaketime.so.1"};
    if (const char *chosen = std::getenv("QV_LIBFAKETIME"); chosen && *chosen)
        places.insert(places.begin(), chosen);
    for (const std::string &p : places)
        if (::access(p.c_str(), R_OK) == 0)
            return p;
    return std::string();
}

class fakedWallClock {
public:
    // The offset file lives in the server's own folder and starts at the real time.
    explicit fakedWallClock(const tempDir &dir) : m_dir(dir), m_file(dir.path() + "/faketime.txt") {
        write();
    }

    // What the server's environment needs for this clock.
    std::vector<std::string> environment() const {
        return {"LD_PRELOAD=" + fakeTimeLibrary(), "FAKETIME_TIMESTAMP_FILE=" + m_file, "FAKETIME_NO_CACHE=1",
                "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }

    // Steps the server's wall clock by seconds (negative: back), as an NTP sync or an operator would.
    void step(long seconds) {
        m_offset += seconds;
        write();
    }

private:
    // Written whole and renamed into place: the library reads the file at every call.
    void write() const {
        const std::string text = (m_offset < 0 ? "" : "+") + std::to_string(m_offset) + "\n";
        m_dir.writeFile("faketime.new", text);
        std::rename((m_dir.path() + "/faketime.new").c_str(), m_file.c_str());
    }

    const tempDir &m_dir;
    std::string m_file;
    long m_offset = 0;
};

} // namespace e2e

#define QV_NEEDS_FAKETIME()                                                                                  \
    do {                                                                                                     \
        if (e2e::sanitizedBuild)                                                                             \
            GTEST_SKIP() << "a sanitized server cannot preload libfaketime";                                 \
        if (e2e::fakeTimeLibrary().empty()) {                                                                \
            const char *ci = std::getenv("CI");                                                              \
            if (ci && *ci)                                                                                   \
                FAIL() << "libfaketime is missing (make test installs it)";                                  \
            GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps.sh faketime)";               \
        }                                                                                                    \
    } while (0)
