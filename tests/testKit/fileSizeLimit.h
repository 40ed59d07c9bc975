// Test-only: runs a save with the process's file size limit lowered, so a write past it fails with EFBIG the
// way a full disk or quota would, and restores the limit and the SIGXFSZ handler afterwards.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace testKit {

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

} // namespace testKit
