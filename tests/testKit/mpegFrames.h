// MPEG-1 Layer III frames at 44.1 kHz for tests that need real frame headers (an upstream that names no
// bitrate, the frame walk): each frame is its 4-byte header and filler bytes that never look like a sync.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace testKit {

// kbit/s of the MPEG-1 Layer III bitrate indexes 1..14.
inline int mpegLayer3Index(int kbps) {
    static const int rates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    for (int i = 0; i < 14; ++i)
        if (rates[i] == kbps)
            return i + 1;
    throw std::invalid_argument("no MPEG-1 Layer III bitrate");
}

// Bytes in one unpadded frame.
inline std::size_t mpegFrameLength(int kbps) { return static_cast<std::size_t>(144 * kbps * 1000 / 44100); }

// count frames; the filler of frame i is the letter 'a' + i % 26, so frames can be told apart.
inline std::string mpegFrames(std::size_t count, int kbps, std::size_t first = 0) {
    const std::size_t length = mpegFrameLength(kbps);
    std::string out;
    out.reserve(count * length);
    for (std::size_t i = first; i < first + count; ++i) {
        out += '\xFF';
        out += '\xFB';
        out += static_cast<char>(mpegLayer3Index(kbps) << 4); // 44.1 kHz, no padding
        out += '\x00';
        out.append(length - 4, static_cast<char>('a' + i % 26));
    }
    return out;
}

} // namespace testKit
