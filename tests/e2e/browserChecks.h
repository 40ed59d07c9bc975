// The browser checks of the e2e suite: node and a chromium must be there. A developer without them gets a
// skip; CI (CI set in the environment), where make test has installed them, fails instead of skipping.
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

#define QV_NEEDS_BROWSER()                                                                                   \
    do {                                                                                                     \
        if (!e2e::browserToolsPresent()) {                                                                   \
            const char *ci = std::getenv("CI");                                                              \
            if (ci && *ci)                                                                                   \
                FAIL() << "node or chromium is missing (make test installs them)";                           \
            GTEST_SKIP() << "node or chromium is not installed (scripts/install-deps.sh chromium)";          \
        }                                                                                                    \
    } while (0)
