/*
 * Checks how MPEG and ADTS frame headers are read and how the frames in a buffer are counted and
 * measured. Small helpers build the frames in memory, so the expected lengths and bitrates can be
 * worked out by hand. Single headers go to parse and whole buffers to measure. Split buffers go to
 * measureSoFar, each call starting where the last one stopped, with a closing measure over the
 * rest, and the sums must match one walk over everything.
 */
#include "streams/audioFrameHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Frames of the given header, each filled to its own length with a byte that never looks like a sync.
bytes frames(const bytes &header, size_t length, int count) {
    bytes out;
    for (int i = 0; i < count; ++i) {
        out.insert(out.end(), header.begin(), header.end());
        // The length includes the header and must not be smaller than it, or this unsigned
        // subtraction would wrap to a huge count.
        out.insert(out.end(), length - header.size(), 0x55);
    }
    return out;
}

// The 13-bit frame length is spread over three bytes as 2, 8 and 3 bits. For 372 these are 0, 46
// and 4, since 46 times 8 plus 4 is 372.
bytes adtsHeader(unsigned srIndex, size_t length) {
    return {0xFF, 0xF1, uint8_t(0x40 | (srIndex << 2)), uint8_t(0x80 | ((length >> 11) & 3)),
            uint8_t((length >> 3) & 0xFF), uint8_t(((length & 7) << 5) | 0x1F), 0xFC};
}

TEST(AudioFrameHeader, ReadsMpegAndAdtsHeaders) {
    struct Case {
        const char *what;
        bytes header;
        bool valid;
        size_t length;
        unsigned kbps;
        unsigned sampleRate;
    };
    // MPEG-1 lengths are 144 times the bitrate over the sample rate, rounded down: 144 * 128000 /
    // 44100 gives 417, and padding adds one byte. ADTS names no bitrate, so it follows from the
    // length: 372 * 8 * 44100 / 1024 is about 128 kbit/s.
    const Case cases[] = {
        {"MPEG-1 layer III 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00}, true, 417, 128, 44100},
        {"same, padded", {0xFF, 0xFB, 0x92, 0x00}, true, 418, 128, 44100},
        {"MPEG-1 layer III 320k 48k", {0xFF, 0xFB, 0xE4, 0x00}, true, 960, 320, 48000},
        {"MPEG-2 layer III 64k 22.05k", {0xFF, 0xF3, 0x80, 0x00}, true, 208, 64, 22050},
        {"MPEG-1 layer II 192k 48k", {0xFF, 0xFD, 0xA4, 0x00}, true, 576, 192, 48000},
        {"free format", {0xFF, 0xFB, 0x00, 0x00}, false, 0, 0, 0},
        {"bad bitrate index", {0xFF, 0xFB, 0xF0, 0x00}, false, 0, 0, 0},
        {"reserved sample rate", {0xFF, 0xFB, 0x9C, 0x00}, false, 0, 0, 0},
        {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, false, 0, 0, 0},
        {"no sync", {0xFE, 0xFB, 0x90, 0x00}, false, 0, 0, 0},
        {"ADTS 44.1k, 372-byte frame", adtsHeader(4, 372), true, 372, 128, 44100},
        {"ADTS reserved rate", adtsHeader(13, 372), false, 0, 0, 0},
        {"ADTS length inside its header", adtsHeader(4, 5), false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        audioFrameHeader::frameInfo info;
        EXPECT_EQ(audioFrameHeader::parse(c.header.data(), c.header.size(), info), c.valid) << c.what;
        if (!c.valid)
            continue;
        EXPECT_EQ(info.length, c.length) << c.what;
        EXPECT_EQ(info.bitrateKbps, c.kbps) << c.what;
        EXPECT_EQ(info.sampleRate, c.sampleRate) << c.what;
    }
    audioFrameHeader::frameInfo info;
    EXPECT_FALSE(audioFrameHeader::parse(cases[0].header.data(), 3, info)) << "short header";
}

TEST(AudioFrameHeader, MeasuresTheBitrateOfARunAfterJunkAndLeavesOutTheCutFrame) {
    bytes data = {'I', 'D', '3', 0xFF, 0xFB, 0x01}; // junk, with a false sync that no frame follows
    const bytes run = frames({0xFF, 0xFB, 0x90, 0x00}, 417, 20);
    data.insert(data.end(), run.begin(), run.end());
    data.resize(data.size() - 100); // the last frame is cut off
    const audioFrameHeader::runFigures figures = audioFrameHeader::measure(data.data(), data.size());
    EXPECT_EQ(figures.frames, 19u);
    EXPECT_EQ(figures.bytes, 19u * 417);
    // 417 bytes per 1152 samples at 44.1 kHz come to about 127.7 kbit/s, so 128 is the nearest
    // whole figure.
    EXPECT_EQ(figures.bitrateKbps(), 128u);

    const bytes aac = frames(adtsHeader(3, 256), 256, 10); // 48 kHz, 256-byte frames: 96 kbit/s
    EXPECT_EQ(audioFrameHeader::measure(aac.data(), aac.size()).bitrateKbps(), 96u);

    const bytes noise(5000, 0x55);
    EXPECT_EQ(audioFrameHeader::measure(noise.data(), noise.size()).frames, 0u);
    EXPECT_EQ(audioFrameHeader::measure(noise.data(), noise.size()).bitrateKbps(), 0u);
}

} // namespace

namespace {

// Audio that arrives in pieces of every size from 1 byte: the walk resumed at each `end` counts what one walk
// over all of it counts, for junk, a mixed run and a cut last frame.
TEST(AudioFrameHeader, WalkResumedOverPiecesCountsAsOneWalkOverAll) {
    bytes data = {'I', 'D', '3', 0xFF, 0xFB, 0x01};
    for (const bytes &run : {frames({0xFF, 0xFB, 0x90, 0x00}, 417, 7), bytes(300, 0x55),
                             frames(adtsHeader(3, 256), 256, 6), frames({0xFF, 0xFB, 0xE4, 0x00}, 960, 4)})
        data.insert(data.end(), run.begin(), run.end());
    data.resize(data.size() - 100);
    const audioFrameHeader::runFigures whole = audioFrameHeader::measure(data.data(), data.size());
    // Each run of 7, 6 and 4 frames counts one less: its last frame is followed by filler,
    // followed by a frame of another format, or cut off.
    ASSERT_EQ(whole.frames, 6u + 5u + 3u);
    for (size_t piece = 1; piece <= 1500; piece += 37) {
        SCOPED_TRACE(piece);
        audioFrameHeader::runFigures sum;
        size_t walked = 0;
        for (size_t arrived = 0; arrived < data.size();) {
            arrived = std::min(data.size(), arrived + piece);
            const audioFrameHeader::runFigures more =
                audioFrameHeader::measureSoFar(data.data() + walked, arrived - walked);
            sum.add(more);
            // end is relative to the start of the piece just walked. Bytes after it are offered
            // again with the next piece, so a frame split between pieces is not lost.
            walked += more.end;
        }
        // No more bytes will come, so measure settles whatever the resumed walk still held back.
        sum.add(audioFrameHeader::measure(data.data() + walked, data.size() - walked));
        EXPECT_EQ(sum.frames, whole.frames);
        EXPECT_EQ(sum.bytes, whole.bytes);
        EXPECT_DOUBLE_EQ(sum.seconds, whole.seconds);
    }
}

} // namespace
