// Shared by the listener tests: options loaded through a configuration file (so per-stream "_N" keys keep
// their stream) and reading everything a peer receives until the handler closes.
#pragma once

#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace listenerTestKit {

using optionList = std::vector<std::pair<std::string, std::string>>;

inline void loadOptions(const optionList &options) {
    if (options.empty())
        return;
    char dir[] = "/tmp/qv_listener_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/test.conf";
    {
        std::ofstream out(file);
        for (const auto &[key, value] : options)
            out << key << "=" << value << "\n";
    }
    EXPECT_TRUE(globalConfig().load(uniString::utf8(file), true));
    ::unlink(file.c_str());
    ::rmdir(dir);
}

// Blocking reads until the other end closes.
inline std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace listenerTestKit
