// Checks on the audio a listener received, shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

// A pattern in which every 64-byte window occurs once: blocks of a 64-bit mixing function of a counter.
inline std::string audioPattern(std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    for (uint64_t block = 0; out.size() < bytes; ++block) {
        uint64_t z = block + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int i = 0; i < 8 && out.size() < bytes; ++i)
            out += static_cast<char>((z >> (8 * i)) & 0xFF);
    }
    return out;
}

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
