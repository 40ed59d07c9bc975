// The browser checks of the e2e suite: node and a chromium must be there. A developer without them gets a
// skip; CI (CI set in the environment), where make test has installed them, fails instead of skipping. The
// same rule for any other tool a test needs (QV_NEEDS_TOOL).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace e2e {

inline bool browserToolsPresent() {
    const char *chromium = std::getenv("QV_CHROMIUM");
    const std::string browser = chromium && *chromium ? std::string("test -x '") + chromium + "'"
                                                      : "command -v chromium >/dev/null 2>&1";
    return std::system(("command -v node >/dev/null 2>&1 && " + browser).c_str()) == 0;
}

// The folder that keeps a check's screenshots: QV_BROWSER_SHOTS when set, else the given one.
inline std::string browserShotFolder(const std::string &fallback) {
    const char *keep = std::getenv("QV_BROWSER_SHOTS");
    return keep && *keep ? std::string(keep) : fallback;
}

} // namespace e2e

// A test that needs a tool: a skip without it, a failure in CI.
#define QV_NEEDS_TOOL(present, failText, skipText)                                                           \
    do {                                                                                                     \
        if (!(present)) {                                                                                    \
            const char *ci = std::getenv("CI");                                                              \
            if (ci && *ci)                                                                                   \
                FAIL() << failText;                                                                          \
            GTEST_SKIP() << skipText;                                                                        \
        }                                                                                                    \
    } while (0)

#define QV_NEEDS_BROWSER()                                                                                   \
    QV_NEEDS_TOOL(e2e::browserToolsPresent(), "node or chromium is missing (make test installs them)",       \
                  "node or chromium is not installed (scripts/install-deps.sh chromium)")
