// The bitrate of an upstream that names none: a run of frames settles it at their rate, fewer frames wait
// for more, audio without frames (or with frames of a bitrate their format cannot have) settles at its paced
// byte rate, whatever burst came first; every byte is kept, unless a burst outgrows the bound.
#include "relays/bitrateLearner.h"
#include "testKit/mpegFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

bool take(bitrateLearner &l, const std::string &bytes) {
    return l.take(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}
bool take(bitrateLearner &l, const std::string &bytes, bitrateLearner::clock::time_point when) {
    return l.take(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), when);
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

// Arrival times come from this made-up clock; nothing reads the wall clock or sleeps.
const bitrateLearner::clock::time_point epoch{};
bitrateLearner::clock::time_point at(double seconds) {
    return epoch + std::chrono::duration_cast<bitrateLearner::clock::duration>(
                       std::chrono::duration<double>(seconds));
}

// Bytes without a frame sync (no 0xFF), each position its own value, so that dropped or doubled bytes show.
std::string noSync(std::size_t from, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((from + i) % 251);
    return out;
}

TEST(bitrateLearner, ABurstAloneSettlesNothingAndItsMiddleIsNotKept) {
    // However much comes at once, it tells no rate: the learner waits for the paced part. What it keeps
    // for the stream stays bounded: the first bytes and the latest, in order.
    bitrateLearner learner;
    constexpr std::size_t burst = 4000000, read = 16384;
    std::size_t most = 0;
    for (std::size_t done = 0; done < burst; done += read) {
        const std::string bytes = noSync(done, std::min(read, burst - done));
        EXPECT_FALSE(take(learner, bytes, at(done / 1e9)));
        most = std::max(most, learner.audio().size());
    }
    EXPECT_LT(most, bitrateLearner::keptHead + 2 * bitrateLearner::keptTail + read);
    const std::vector<unsigned char> &kept = learner.audio();
    ASSERT_GE(kept.size(), bitrateLearner::keptHead + bitrateLearner::keptTail);
    const std::string head = noSync(0, bitrateLearner::keptHead);
    const std::string tail = noSync(burst - bitrateLearner::keptTail, bitrateLearner::keptTail);
    EXPECT_EQ(std::string(kept.begin(), kept.begin() + head.size()), head);
    EXPECT_EQ(std::string(kept.end() - static_cast<std::ptrdiff_t>(tail.size()), kept.end()), tail);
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
        unsigned kbps; // 0: the pieces' byte rate
    } cases[] = {
        {"8-byte ADTS frames", repeated(tinyAdts, 6000), 0},
        {"8191-byte ADTS frames at 96 kHz", adtsFrames(22, 0, 2, 8191), 0},
        {"MPEG-1 Layer III at 128 kbit/s", testKit::mpegFrames(bitrateLearner::framesWanted + 1, 128), 128},
        {"AAC stereo at 44.1 kHz, 128 kbit/s", adtsFrames(bitrateLearner::framesWanted + 1, 4, 2, 372), 128},
    };
    for (const Case &c : cases) {
        bitrateLearner learner;
        const auto start = epoch;
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.audio.data());
        // In 30 equal pieces half a second apart, without a burst; what the frames did not settle, the
        // byte rate settles at the time bound.
        const std::size_t piece = c.audio.size() / 30;
        bool settled = false;
        for (std::size_t i = 0; i < 30 && !settled; ++i)
            settled = learner.take(bytes + i * piece, i == 29 ? c.audio.size() - 29 * piece : piece,
                                   start + std::chrono::milliseconds(500 * i));
        EXPECT_TRUE(settled) << c.name;
        EXPECT_EQ(learner.bitrateKbps(),
                  c.kbps ? c.kbps : static_cast<unsigned>(piece * 2 * 8 / 1000.0 + 0.5))
            << c.name;
    }
}

// Audio without frames at a known rate, with the burst a server sends a new client first (up to megabytes):
// the learnt rate is the paced one, it is settled within the learning time, and what is kept for the stream
// does not grow with the burst.
TEST(bitrateLearner, ABurstOnConnectDoesNotCount) {
    using ms = std::chrono::milliseconds;
    constexpr double rate = 12500; // bytes per second: 100 kbit/s
    struct Case {
        const char *name;
        std::size_t burst;
        double burstSeconds; // how long the burst takes to arrive
        int chunkMs;         // the pacing: one chunk every chunkMs
        bool vbr;            // chunks alternately 20% larger and smaller
    } const cases[] = {
        {"no burst, 100 ms chunks", 0, 0, 100, false},
        {"64 KiB at once, 100 ms chunks", 64 * 1024, 0, 100, false},
        {"200 KB at once, 100 ms chunks", 200000, 0, 100, false},
        {"200 KB over 1.5 s, 100 ms chunks", 200000, 1.5, 100, false},
        {"64 KiB at once, one chunk a second", 64 * 1024, 0, 1000, false},
        {"200 KB at once, variable chunks", 200000, 0, 250, true},
        {"no burst, chunks every 2.6 s", 0, 0, 2600, false},
        {"64 KiB at once, chunks every 7 s", 64 * 1024, 0, 7000, false},
        {"1 MB at once, 100 ms chunks", 1000000, 0, 100, false},
        {"2.2 MB at once, 100 ms chunks", 2200000, 0, 100, false},
        {"2.5 MB at once, 100 ms chunks", 2500000, 0, 100, false},
        {"4 MB at once, 100 ms chunks", 4000000, 0, 100, false},
        {"4 MB over 2 s, 250 ms chunks", 4000000, 2, 250, true},
        {"4 MB over 5 s (a slow link), 100 ms chunks", 4000000, 5, 100, false},
        {"8 MB over 8 s (a slow link), 100 ms chunks", 8000000, 8, 100, false},
        {"9 MB over 9.5 s (a slow link), 100 ms chunks", 9000000, 9.5, 100, false},
    };
    for (const Case &c : cases) {
        bitrateLearner learner;
        const auto start = epoch;
        const std::string fill(1 << 20, 'x'); // no frame sync in it
        std::size_t most = 0;
        const auto *bytes = reinterpret_cast<const unsigned char *>(fill.data());
        bool settled = false;
        double at = 0;
        if (c.burst > 0) {
            // In 16 KiB reads over the burst's time.
            const std::size_t reads = (c.burst + 16383) / 16384;
            for (std::size_t i = 0; i < reads && !settled; ++i) {
                const std::size_t n = std::min<std::size_t>(16384, c.burst - i * 16384);
                at = c.burstSeconds * static_cast<double>(i) / static_cast<double>(reads);
                settled = learner.take(bytes, n, start + ms(static_cast<int>(at * 1000)));
                most = std::max(most, learner.audio().size());
            }
        }
        const double begin = at;
        for (int i = 1; !settled && i < 1000; ++i) {
            at = begin + c.chunkMs * i / 1000.0;
            double size = rate * c.chunkMs / 1000.0;
            if (c.vbr)
                size *= i % 2 ? 1.2 : 0.8;
            settled =
                learner.take(bytes, static_cast<std::size_t>(size), start + ms(static_cast<int>(at * 1000)));
        }
        ASSERT_TRUE(settled) << c.name;
        EXPECT_LT(most, bitrateLearner::keptHead + 2 * bitrateLearner::keptTail + 16384) << c.name;
        EXPECT_LE(at - begin, bitrateLearner::maxSeconds + c.chunkMs / 1000.0) << c.name;
        EXPECT_NEAR(learner.bitrateKbps(), rate * 8 / 1000, rate * 8 / 1000 * 0.15) << c.name;
        std::printf("%-40s learnt %u kbit/s after %.1f s\n", c.name, learner.bitrateKbps(), at);
    }
}

} // namespace
