// The bitrate of an upstream that names none: a run of frames settles it at their rate, fewer frames wait
// for more, and audio without frames settles at its byte rate once enough has come; every byte is kept.
#include "relays/bitrateLearner.h"
#include "testKit/mpegFrames.h"

#include <gtest/gtest.h>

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

} // namespace
