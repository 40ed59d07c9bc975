// Checks on the audio a listener received, shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace e2e {

// Where the audio begins in what was sent, and that it follows on unbroken from there.
inline void expectUnbrokenSlice(const std::string &audio, const std::string &sent, const std::string &who) {
    SCOPED_TRACE(who);
    ASSERT_GE(audio.size(), 64u);
    const auto at = std::search(sent.begin(), sent.end(), audio.begin(), audio.begin() + 64);
    ASSERT_NE(at, sent.end()) << "the first audio bytes were never sent";
    const std::size_t offset = static_cast<std::size_t>(at - sent.begin());
    ASSERT_LE(offset + audio.size(), sent.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), sent.begin() + static_cast<std::ptrdiff_t>(offset)))
        << "audio from offset " << offset << " is not what was sent";
}

} // namespace e2e
