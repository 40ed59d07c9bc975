// The bitrate of an upstream that names none: a run of frames settles it at their rate, fewer frames wait
// for more, audio without frames (or with frames of a bitrate their format cannot have) settles at its byte
// rate once enough has come; every byte is kept.
#include "relays/bitrateLearner.h"
#include "testKit/mpegFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

bool take(bitrateLearner &l, const std::string &bytes) {
    return l.take(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

TEST(bitrateLearner, FramesSettleTheBitrateAndEveryByteIsKept) {
    bitrateLearner learner;
    // A frame counts once the next header confirms it: one more than wanted settles it.
    const std::string frames = testKit::mpegFrames(bitrateLearner::framesWanted + 1, 160);
    const std::string cut = "\x12\x34" + frames.substr(0, frames.size() - 1); // junk before, last one short
    EXPECT_FALSE(take(learner, cut.substr(0, cut.size() - testKit::mpegFrameLength(160))));
    EXPECT_TRUE(take(learner, cut.substr(cut.size() - testKit::mpegFrameLength(160)) + frames.substr(0, 4)));
    EXPECT_EQ(learner.bitrateKbps(), 160u);
    EXPECT_EQ(std::string(learner.audio().begin(), learner.audio().end()), cut + frames.substr(0, 4));
}

TEST(bitrateLearner, AudioWithoutFramesSettlesAtItsByteRate) {
    bitrateLearner learner;
    const std::string text(bitrateLearner::maxBytes, 'x');
    // All at once, well within a second: the rate is taken over one second at least.
    EXPECT_TRUE(take(learner, text));
    EXPECT_EQ(learner.bitrateKbps(), static_cast<unsigned>(bitrateLearner::maxBytes * 8 / 1000.0 + 0.5));
    EXPECT_EQ(learner.audio().size(), bitrateLearner::maxBytes);
}

// ADTS frames (AAC LC, one block each) of the given whole length, sample-rate index and channel
// configuration; the filler never looks like a sync.
std::string adtsFrames(std::size_t count, unsigned srIndex, unsigned channels, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += '\xFF';
        out += '\xF1';
        out += static_cast<char>(0x40 | (srIndex << 2) | (channels >> 2));
        out += static_cast<char>(((channels & 3) << 6) | ((length >> 11) & 3));
        out += static_cast<char>((length >> 3) & 0xFF);
        out += static_cast<char>(((length & 7) << 5) | 0x1F);
        out += '\xFC';
        out.append(length - 7, 'a');
    }
    return out;
}

std::string repeated(const std::string &bytes, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += bytes;
    return out;
}

TEST(bitrateLearner, TakesOnlyABitrateTheFramesOwnFormatAllows) {
    // Frames that parse but carry a bitrate their format cannot have are junk: the byte rate over the
    // learning time follows, as for audio without frames.
    const std::string tinyAdts("\xff\xf1\x70\x80\x01\x1f\xff\x00", 8); // 7350 Hz, 8 bytes: 0 kbit/s
    struct Case {
        const char *name;
        std::string audio;
        unsigned kbps;
    } cases[] = {
        {"8-byte ADTS frames", repeated(tinyAdts, 6000), 6000 * 8 * 8 / 6000},
        {"8191-byte ADTS frames at 96 kHz", adtsFrames(22, 0, 2, 8191), 22 * 8191 * 8 / 6000},
        {"MPEG-1 Layer III at 128 kbit/s", testKit::mpegFrames(bitrateLearner::framesWanted + 1, 128), 128},
        {"AAC stereo at 44.1 kHz, 128 kbit/s", adtsFrames(bitrateLearner::framesWanted + 1, 4, 2, 372), 128},
    };
    for (const Case &c : cases) {
        bitrateLearner learner;
        const auto start = bitrateLearner::clock::now();
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.audio.data());
        // Whatever the frames did not settle is settled by the byte rate once six seconds have passed.
        if (!learner.take(bytes, c.audio.size(), start)) {
            EXPECT_TRUE(learner.take(bytes, 0, start + std::chrono::seconds(6))) << c.name;
        }
        EXPECT_EQ(learner.bitrateKbps(), c.kbps) << c.name;
    }
}

} // namespace
