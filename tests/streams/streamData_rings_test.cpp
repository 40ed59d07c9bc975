// The rings of a stream: sizing, recorded positions across the 32-bit wrap, the start position of a new
// reader, overrun, v1 and v2 writers with pending metadata, and waking listeners through their signals or
// through their worker's.
#include "streams/ringWatch.h"
#include "streams/streamData.h"

#include "config/config.h"
#include "framing/framedMessage.h"
#include "streamDataTestAccess.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using testKit::capturedLog;
using uniString::utf8;
using T = streamDataTestAccess;
using bytes = std::vector<unsigned char>;

namespace {

// Exercises a stream's two rings, v1 holding plain bytes and v2 framed messages, from both the
// writer's and the reader's side. A test sets options, has the fixture make an unregistered
// stream, writes to it, then reads back through the span calls and compares with the bytes sent.
// Recorded positions, counters and waiting sets are reached through T. Positions are 32-bit
// running totals that wrap, so some tests preset the counters just below the wrap. Options and T's
// state outlive a test, so the fixture clears them around each one, and options and stream info
// must be in place before the rings are set up.
void setOption(const std::string &key, const std::string &value) {
    globalConfig().setOption<utf8>(utf8(key), utf8(value));
}

// The values repeat every 256 bytes, and ring sizes are multiples of 256, so unseeded data would
// look the same one ring later. Giving each chunk its own seed makes a stale, swapped or shifted
// chunk show up in a comparison.
bytes pattern(size_t n, unsigned seed = 0) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 7 + seed) & 0xFF);
    return b;
}

// Polls with a zero timeout, so it neither blocks nor consumes the signal; a test can still read
// or clear it afterwards.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Payload lengths of the framed messages in b, in order; fails the test on a broken frame.
std::vector<size_t> messageLengths(const bytes &b, size_t from = 0) {
    std::vector<size_t> out;
    size_t at = from;
    while (at < b.size()) {
        EXPECT_GE(b.size() - at, framedMessage::overhead);
        EXPECT_EQ(b[at], framedMessage::syncByte);
        // The payload length is big-endian in bytes 4 and 5. With the 7 bytes of overhead, a
        // payload of 16377 fills exactly 16384 bytes.
        const size_t len = (size_t(b[at + 4]) << 8) | b[at + 5];
        EXPECT_LE(at + len + framedMessage::overhead, b.size());
        out.push_back(len);
        at += len + framedMessage::overhead;
    }
    return out;
}

// Owns the streams its tests make. They are not registered anywhere, so nothing else here would
// destroy them, and a test that creates one directly has to add it to the list as well.
class ringTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    // Streams go before the reset, so none of them outlives the global state it was made under.
    void TearDown() override {
        for (streamData *s : made)
            T::destroyUnregistered(s);
        clean();
    }
    static void clean() {
        // Runs before as well as after each test, so options left behind by other tests in the
        // same process cannot change a ring's size.
        T::reset();
        globalConfig().clearAll();
    }

    // A stream with fixed rings of ringSize bytes and raw-data framing.
    streamData *makeStream(uint32_t ringSize = 65536, int maxPayload = 16377) {
        // Type 0 selects the fixed size. The default request of 65536 is below the floor, so such
        // a stream really has rings of 131072 bytes; tests that depend on the size ask for 131072
        // openly.
        setOption("buffertype", "0");
        setOption("fixedbuffersize", std::to_string(ringSize));
        streamData *s = T::makeUnregistered(1);
        made.push_back(s);
        // The info has to be filled in before setupBuffers, which already uses the payload limit
        // and data type when it frames the stream's intro and backup files.
        T::editInfo(s, [&](streamData::streamInfo &i) {
            i.maxPayloadSize = maxPayload;
            i.dataType = 0x7000;
        });
        T::setupBuffers(s);
        return s;
    }

    std::vector<streamData *> made;
};

// Reads every byte between position and the ring's total, one span at a time.
bytes drain(streamData *s, bool v2, uint32_t position, bool *overrun = nullptr) {
    // One call returns only a contiguous piece and stops at the end of the storage, so reading a
    // range that crosses it takes at least two rounds. Zero bytes means the reader has caught up.
    // On overrun the span call itself moves position, which is passed by reference, and the loop
    // carries on from there.
    bytes out;
    for (;;) {
        bool o = false;
        const size_t got =
            v2 ? s->copyV2Span(position, SIZE_MAX, out, o) : s->copyV1Span(position, SIZE_MAX, out, o);
        if (o && overrun)
            *overrun = true;
        if (got == 0)
            return out;
        // Unsigned addition wraps at 2^32 just as the ring's own total does, so a read across the
        // wrap needs no special case.
        position += static_cast<uint32_t>(got);
    }
}

// ---- sizing ----------------------------------------------------------------------------------------

struct sizeCase {
    // A null option is left unset so that its default applies, which differs from setting it to an
    // empty or zero value.
    const char *name;
    const char *bufferType; // nullptr: not set
    const char *fixed;
    const char *hardLimit;
    int bitrate;
    uint32_t expected;
};

// The adaptive size is 640 bytes per kbit/s, then limited, then rounded up to a power of two. 320
// gives 204800 and so 262144. At 1000 the 640000 bytes are cut to 300000 and rounded to 524288, so
// the result may exceed the hard limit. Rounding 4294967295 up would need 2^32, which does not fit
// in 32 bits, hence the cap at 2^31. Power-of-two sizes also divide 2^32 evenly, so a position's
// offset in the ring runs on unbroken when the counter wraps.
const sizeCase sizeCases[] = {
    {"Adaptive128kbps", nullptr, nullptr, nullptr, 128, 131072},
    {"Adaptive320kbps", nullptr, nullptr, nullptr, 320, 262144},
    {"HardLimitBeforePowerOfTwo", nullptr, nullptr, "300000", 1000, 524288},
    {"BitrateZeroUsesFixed", nullptr, nullptr, nullptr, 0, 1048576},
    {"OtherTypeMeansFixed", "2", nullptr, nullptr, 128, 1048576},
    {"FixedDefault", "0", nullptr, nullptr, 128, 1048576},
    {"Fixed1000000", "0", "1000000", nullptr, 128, 1048576},
    {"Fixed200000", "0", "200000", nullptr, 128, 262144},
    {"PowerOfTwoStays", "0", "262144", nullptr, 0, 262144},
    {"AboveTwoTo31IsCapped", "0", "4294967295", "4294967295", 0, 0x80000000u},
    {"HugeBitrateClamped", nullptr, nullptr, "4294967295", 2000000000, 0x80000000u},
    // The smallest ring holds a 64 KiB burst with room to spare, whatever the options ask for.
    {"Adaptive24kbpsGetsTheFloor", nullptr, nullptr, nullptr, 24, 131072},
    {"HardLimitBelowTheFloor", nullptr, nullptr, "50000", 128, 131072},
    {"Fixed65536GetsTheFloor", "0", "65536", nullptr, 0, 131072},
    {"Fixed3", "0", "3", nullptr, 128, 131072},
    {"Fixed0", "0", "0", nullptr, 128, 131072},
    {"NegativeBitrateGetsTheFloor", nullptr, nullptr, nullptr, -128, 131072},
};

// Inherits the fixture for its clean options and adds the table row as the parameter.
class ringSizing : public ringTest, public ::testing::WithParamInterface<sizeCase> {};

TEST_P(ringSizing, SizeFollowsTheBufferOptions) {
    const sizeCase &c = GetParam();
    if (c.bufferType)
        setOption("buffertype", c.bufferType);
    if (c.fixed)
        setOption("fixedbuffersize", c.fixed);
    if (c.hardLimit)
        setOption("bufferhardlimit", c.hardLimit);
    // Capturing starts after the options are set, so the lines come from the size calculation
    // alone.
    capturedLog log;
    EXPECT_EQ(T::ringSizeFor(c.bitrate), c.expected);
    bool warned = false;
    // The rfind call with position 0 is a prefix test. The warning belongs to the capped rows
    // only; raising a ring to the floor must not produce it here.
    for (const std::string &line : log.lines())
        warned = warned || line.rfind("WARN [test] Requested buffer size of ", 0) == 0;
    EXPECT_EQ(warned, c.expected == 0x80000000u);
}

INSTANTIATE_TEST_SUITE_P(all, ringSizing, ::testing::ValuesIn(sizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ringTest, SizingDebugLinesOnlyWithStreamDataDebug) {
    {
        // The inner scope ends the first capture before the option changes, so the two runs cannot
        // mix their lines.
        capturedLog log;
        T::ringSizeFor(128);
        EXPECT_TRUE(log.lines().empty());
    }
    setOption("streamdatadebug", "1");
    capturedLog log;
    T::ringSizeFor(128);
    // 128 × 640 is 81920, and the next power of two, 131072, is also the floor. The exact
    // comparison fixes the order of the lines and rules out extra ones.
    const std::vector<std::string> expected = {
        "DEBUG [test] Calculating buffer size from time",
        "DEBUG [test] Requested fixed size of 81920",
        "DEBUG [test] Using fixed buffer size of 131072",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(ringTest, SetupGivesBothRingsTheSizeAndEmptyCounters) {
    // Same figures as the hard limit row of the table, this time through the full set-up: both
    // rings must start at zero and, with nothing recorded, a new reader starts at 0.
    setOption("bufferhardlimit", "300000");
    streamData *s = T::makeUnregistered(2);
    made.push_back(s);
    T::editInfo(s, [](streamData::streamInfo &i) { i.bitrate = 1000; });
    T::setupBuffers(s);
    EXPECT_EQ(s->getBufferSize(), 524288u);
    EXPECT_EQ(s->getV1Total(), 0u);
    EXPECT_EQ(s->getV2Total(), 0u);
    EXPECT_EQ(s->getV1StartPosition(), 0u);
    EXPECT_EQ(s->getV2StartPosition(), 0u);
}

// A ring raised to the floor is logged once for the stream, again only when the size asked for changes.
TEST_F(ringTest, RaisingARingToTheFloorIsSaidOncePerAskedSize) {
    const std::string raised16 = "INFO [test] Requested buffer size of 16384 is below 131072, using 131072";
    const std::string raised32 = "INFO [test] Requested buffer size of 32768 is below 131072, using 131072";
    setOption("buffertype", "0");
    // One stream serves all steps because the memory of the last size asked for belongs to the
    // stream; a new one per step would log each time.
    streamData *s = T::makeUnregistered(3);
    made.push_back(s);
    // The size compared is the one after rounding: 16000 becomes 16384 and stays silent after it.
    // 32768 is a new request and is logged, 1048576 needs no raising, and going back to 16384
    // afterwards counts as a change again.
    const struct {
        const char *fixed;
        std::vector<std::string> lines;
    } steps[] = {
        {"16384", {raised16}}, {"16384", {}},   {"16000", {}},
        {"32768", {raised32}}, {"1048576", {}}, {"16384", {raised16}},
    };
    for (const auto &step : steps) {
        setOption("fixedbuffersize", step.fixed);
        capturedLog log;
        T::setupBuffers(s);
        EXPECT_EQ(s->getBufferSize(), step.fixed == std::string("1048576") ? 1048576u : 131072u);
        std::vector<std::string> lines;
        // Set-up may log other things too, so only lines about the buffer size are compared.
        for (const std::string &line : log.lines())
            if (line.find("buffer size") != std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(lines, step.lines) << step.fixed;
    }
}

// ---- start position --------------------------------------------------------------------------------

struct startCase {
    // The positions are ordered oldest to newest and need not be numerically ascending, as the
    // counter may have wrapped between two of them.
    const char *name;
    std::deque<uint32_t> positions;
    uint32_t size;
    uint32_t expected;
};

// With n positions the k-th newest is chosen, k = (n + 1) × (size / 4) / span, held between 1 and
// n. Ten writes spanning 36864 give 11 × 16384 / 36864 = 4, so 24576. For 0 and 60000 k comes to 0
// and the newest is used; for 0, 1, 2 it is far above 3 and the oldest is used. A span of zero
// cannot be divided by and gives the newest. Across the wrap the unsigned span is 496, not a huge
// or negative number.
const startCase startCases[] = {
    {"NoneRecorded", {}, 65536, 0},
    {"OneRecorded", {5000}, 65536, 5000},
    {"SpanZeroGivesNewest", {7, 7, 7}, 65536, 7},
    {"TenWritesQuarterBehind",
     {0, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 32768, 36864},
     65536,
     24576},
    {"SparseWritesGiveNewest", {0, 60000}, 65536, 60000},
    {"DenseWritesClampToOldest", {0, 1, 2}, 65536, 0},
    {"AcrossTheWrap", {4294967000u, 200}, 65536, 4294967000u},
};

class startPosition : public ::testing::TestWithParam<startCase> {};

TEST_P(startPosition, StartsAboutAQuarterRingBehind) {
    EXPECT_EQ(T::startPosition(GetParam().positions, GetParam().size), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(all, startPosition, ::testing::ValuesIn(startCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- writing across the wrap -------------------------------------------------------------------------

// The rings here are the smallest there is (131072 bytes): every figure is a fraction of it.
TEST_F(ringTest, TrimmingAcrossTheWrapKeepsPositionsOnBothSides) {
    streamData *s = makeStream(131072);
    const uint32_t preset = 0u - 65536u; // 2^32 - 65536
    // Leaves room for eight chunks of 8192 bytes before the wrap, so the ninth starts at position
    // 0 and the rest have small positions.
    T::presetTotals(s, preset);
    bytes all;
    for (unsigned i = 0; i < 20; ++i) {
        const bytes chunk = pattern(8192, i);
        s->writeV1SourceData(chunk.data(), static_cast<int>(chunk.size()));
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(s->getV1Total(), preset + 20u * 8192u);

    // Trimmed at the last recorded write (start preset + 19 × 8192): everything at most a ring behind it.
    std::deque<uint32_t> expected;
    // A ring holds 16 chunks, so with the last write starting at chunk 19 the oldest start still
    // within reach is 19 - 16 = 3. Chunks 0 to 2 are dropped, and 17 positions remain.
    for (unsigned i = 3; i < 20; ++i)
        expected.push_back(preset + i * 8192u);
    EXPECT_EQ(T::v1Positions(s), expected);
    EXPECT_GT(expected.front(), expected.back()); // both sides of the wrap survived

    // 17 positions 131072 apart: k = 18 × 32768 / 131072 = 4, the fourth newest.
    EXPECT_EQ(s->getV1StartPosition(), preset + 16u * 8192u);

    // A reader exactly a ring behind is not overrun and gets the newest ring of bytes, across the wrap.
    bool overrun = false;
    // The total is 98304 here, so the subtraction itself wraps, to 2^32 - 32768. A distance of
    // exactly one ring still counts as readable; the next test goes one byte further.
    const bytes got = drain(s, false, s->getV1Total() - 131072u, &overrun);
    EXPECT_FALSE(overrun);
    EXPECT_EQ(got, bytes(all.end() - 131072, all.end()));
}

TEST_F(ringTest, OverrunReaderRestartsAtStartPosition) {
    streamData *s = makeStream(131072);
    for (unsigned i = 0; i < 20; ++i) {
        const bytes chunk = pattern(8192, i);
        s->writeV1SourceData(chunk.data(), static_cast<int>(chunk.size()));
    }
    // The total is 163840, so this is position 32767, whose byte has just been overwritten.
    uint32_t position = s->getV1Total() - 131073u; // one byte too far behind
    bytes out;
    bool overrun = false;
    const size_t got = s->copyV1Span(position, SIZE_MAX, out, overrun);
    EXPECT_TRUE(overrun);
    // The call has rewritten the caller's position. A caller must add the returned length to this
    // new value, not to the one it passed in.
    EXPECT_EQ(position, s->getV1StartPosition());
    EXPECT_EQ(position, 16u * 8192u);
    // An assertion that stops the test, because the next line reads 8192 bytes from the output and
    // needs them to be there.
    ASSERT_EQ(got, 4u * 8192u); // everything from there to the newest byte, one contiguous span
    EXPECT_EQ(bytes(out.begin(), out.begin() + 8192), pattern(8192, 16));
}

TEST_F(ringTest, WriteLongerThanTheRingKeepsItsLastBytesAndStrandsNoReader) {
    streamData *s = makeStream(131072);
    const bytes big = pattern(300000);
    s->writeV1SourceData(big.data(), static_cast<int>(big.size()));
    // The counter advances by the full length of the write, although just the last 131072 bytes
    // can still be read.
    EXPECT_EQ(s->getV1Total(), 300000u);
    EXPECT_EQ(drain(s, false, 300000u - 131072u), bytes(big.end() - 131072, big.end()));

    // The write's own start is no longer in the ring: an overrun reader skips to the newest byte.
    uint32_t position = 1;
    bytes out;
    bool overrun = false;
    // The single recorded start is 0, itself 300000 bytes behind. Sending the reader there would
    // overrun it again on its next call, so it gets the current total and no bytes instead.
    EXPECT_EQ(s->copyV1Span(position, SIZE_MAX, out, overrun), 0u);
    EXPECT_TRUE(overrun);
    EXPECT_EQ(position, 300000u);

    // The next recorded write drops the stale start.
    const bytes small = pattern(10);
    // This write starts at 300000, more than a ring after 0, so trimming removes the old start and
    // new readers get a usable position again.
    s->writeV1SourceData(small.data(), static_cast<int>(small.size()));
    EXPECT_EQ(T::v1Positions(s), std::deque<uint32_t>{300000u});
}

TEST_F(ringTest, ReaderSpanStopsAtTheStorageEndAndAtItsLimit) {
    streamData *s = makeStream(131072);
    // Puts the first byte 96 bytes before the end of the storage, so the 200 bytes are stored in
    // two pieces of 96 and 104.
    T::presetTotals(s, 131072 - 96);
    const bytes data = pattern(200);
    s->writeV1SourceData(data.data(), static_cast<int>(data.size()));
    uint32_t position = 131072 - 96;
    bytes out;
    bool overrun = false;
    EXPECT_EQ(s->copyV1Span(position, SIZE_MAX, out, overrun), 96u); // up to the end of storage
    // Here the limit of 50 ends the span, not the storage, as 104 bytes are left. Output is
    // appended, which is why the buffer holds 96 + 50 = 146 bytes afterwards.
    EXPECT_EQ(s->copyV1Span(position += 96, 50, out, overrun), 50u);
    EXPECT_EQ(out, bytes(data.begin(), data.begin() + 146));
}

// ---- v2 framing and packets ------------------------------------------------------------------------

TEST_F(ringTest, RawDataIsFramedAfterThePendingMetadata) {
    streamData *s = makeStream(131072);
    bytes pending;
    // Forms a complete message of 5 + 7 = 12 bytes; pending metadata is stored ready-framed and
    // copied into the ring as it is.
    formMessage(reinterpret_cast<const unsigned char *>("title"), 5, 0x3902, pending);
    T::setV2PendingMetadata(s, pending);

    const bytes data = pattern(40000);
    s->writeV1SourceData(data.data(), static_cast<int>(data.size()));

    const bytes ring = drain(s, true, 0);
    ASSERT_GE(ring.size(), pending.size());
    EXPECT_EQ(bytes(ring.begin(), ring.begin() + pending.size()), pending);
    // 40000 = 16377 + 16377 + 7246: full messages first, the remainder last.
    EXPECT_EQ(messageLengths(ring, pending.size()), (std::vector<size_t>{16377, 16377, 7246}));
    const uint32_t p0 = static_cast<uint32_t>(pending.size());
    // The v2 ring records the start of each audio message but not of the metadata, so new readers
    // begin on a frame boundary. The v1 ring has no frames and records one position per write.
    EXPECT_EQ(T::v2Positions(s), (std::deque<uint32_t>{p0, p0 + 16384, p0 + 2 * 16384}));
    EXPECT_EQ(T::v1Positions(s), std::deque<uint32_t>{0});
    EXPECT_EQ(drain(s, false, 0), data);

    // The pending messages went in once.
    s->writeV1SourceData(data.data(), 10);
    // 40000 bytes in three messages take 40021, and the 10 new bytes take 17. Had the metadata
    // been written again, the total would be 12 higher.
    EXPECT_EQ(s->getV2Total(), p0 + 40021u + 17u);
}

struct payloadCase {
    const char *name;
    int maxPayloadSize;
    size_t length;
    std::vector<size_t> messages;
};

// A limit of zero or less is treated as 1, since a loop taking nothing per message would never
// finish. A limit above 16377 is lowered to it, so 20000 bytes split into 16377 and 3623.
const payloadCase payloadCases[] = {
    {"SmallLimit", 1000, 2500, {1000, 1000, 500}},
    {"ZeroLimitStillAdvances", 0, 3, {1, 1, 1}},
    {"NegativeLimitStillAdvances", -5, 2, {1, 1}},
    {"LimitAboveFrameMaximum", 100000, 20000, {16377, 3623}},
};

class v2Framing : public ringTest, public ::testing::WithParamInterface<payloadCase> {};

TEST_P(v2Framing, EveryMessageCarriesAtMostTheLimit) {
    const payloadCase &c = GetParam();
    streamData *s = makeStream(65536, c.maxPayloadSize);
    const bytes data = pattern(c.length);
    s->writeV1SourceData(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(messageLengths(drain(s, true, 0)), c.messages);
    EXPECT_EQ(T::v2Positions(s).size(), c.messages.size());
}

INSTANTIATE_TEST_SUITE_P(all, v2Framing, ::testing::ValuesIn(payloadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Takes the declared and the real payload length separately so that a packet can lie about its
// size. The payload starts at offset 6 and one closing zero byte follows it.
bytes packetWithLength(size_t declared, size_t actualPayload) {
    bytes p = {framedMessage::syncByte,
               0,
               0x70,
               0x00,
               static_cast<unsigned char>(declared >> 8),
               static_cast<unsigned char>(declared & 0xFF)};
    const bytes payload = pattern(actualPayload, 3);
    p.insert(p.end(), payload.begin(), payload.end());
    p.push_back(0);
    return p;
}

struct packetCase {
    const char *name;
    bytes packet;
    bool passThrough;
    uint32_t v1Bytes; // payload bytes that reach the v1 ring
    bool v2Written;
};

// The v2 ring takes a non-empty packet byte for byte, even one whose length field is wrong or
// absent. The v1 ring gets the payload only if the declared length is above zero and fits in the
// bytes present; four header bytes end before the length field.
const packetCase packetCases[] = {
    {"AudioReachesBothRings", packetWithLength(10, 10), false, 10, true},
    {"LengthZeroSkipsV1", packetWithLength(0, 0), false, 0, true},
    {"LengthBeyondBytesSkipsV1", packetWithLength(100, 10), false, 0, true},
    {"HeaderOnlySkipsV1", bytes{framedMessage::syncByte, 0, 0x70, 0x00}, false, 0, true},
    {"EmptyWritesNothing", bytes{}, false, 0, false},
    {"PassThroughIsV2Only", packetWithLength(10, 10), true, 0, true},
};

class packetWrites : public ringTest, public ::testing::WithParamInterface<packetCase> {};

TEST_P(packetWrites, PacketsReachTheRingsTheyBelongTo) {
    const packetCase &c = GetParam();
    streamData *s = makeStream();
    streamData::wakeSignal_t v1Signal, v2Signal;
    // Both rings are empty and position 0 equals their totals, so the signals really wait and
    // become readable only through the write under test.
    s->scheduleV1Wakeup(&v1Signal, 0);
    s->scheduleV2Wakeup(&v2Signal, 0);

    if (c.passThrough)
        s->writeV2PassThroughPacket(c.packet);
    else
        s->writeV2SourceData(c.packet);

    EXPECT_EQ(s->getV1Total(), c.v1Bytes);
    if (c.v1Bytes) {
        EXPECT_EQ(drain(s, false, 0), bytes(c.packet.begin() + 6, c.packet.begin() + 6 + c.v1Bytes));
    }
    // A listener must not be woken for a ring that received nothing, so each signal is checked
    // against its own ring.
    EXPECT_EQ(readable(v1Signal.readEnd()), c.v1Bytes != 0);
    EXPECT_EQ(drain(s, true, 0), c.v2Written ? c.packet : bytes{});
    EXPECT_EQ(readable(v2Signal.readEnd()), c.v2Written);
    // The signals live on this function's stack while the stream keeps pointers to them, and the
    // stream lasts until TearDown. They have to be taken out before they go out of scope.
    s->cancelV1Wakeup(&v1Signal);
    s->cancelV2Wakeup(&v2Signal);
}

INSTANTIATE_TEST_SUITE_P(all, packetWrites, ::testing::ValuesIn(packetCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ringTest, PacketGoesInAfterPendingMetadataAndOnlyItIsRecorded) {
    streamData *s = makeStream();
    bytes pending;
    formMessage(reinterpret_cast<const unsigned char *>("abc"), 3, 0x3902, pending);
    T::setV2PendingMetadata(s, pending);
    const bytes packet = packetWithLength(20, 20);
    s->writeV2PassThroughPacket(packet);
    bytes expected = pending;
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(drain(s, true, 0), expected);
    // The metadata takes 3 + 7 = 10 bytes, so the recorded start is 10, and a new reader begins at
    // the packet.
    EXPECT_EQ(T::v2Positions(s), std::deque<uint32_t>{static_cast<uint32_t>(pending.size())});
    EXPECT_EQ(s->getV2StartPosition(), pending.size());
}

// ---- waking ----------------------------------------------------------------------------------------

class wakeUp : public ringTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter picks the ring, true meaning v2. A v2 write adds n + 7 bytes to its total and
    // a v1 write n, so tests take positions from total() rather than adding up lengths.
    void write(streamData *s, size_t n) {
        const bytes data = pattern(n);
        if (GetParam())
            s->writeV2PassThroughPacket(packetWithLength(n, n));
        else
            s->writeV1SourceData(data.data(), static_cast<int>(n));
    }
    void schedule(streamData *s, streamData::wakeSignal_t *sig, uint32_t pos) {
        GetParam() ? s->scheduleV2Wakeup(sig, pos) : s->scheduleV1Wakeup(sig, pos);
    }
    void cancel(streamData *s, streamData::wakeSignal_t *sig) {
        GetParam() ? s->cancelV2Wakeup(sig) : s->cancelV1Wakeup(sig);
    }
    uint32_t total(streamData *s) { return GetParam() ? s->getV2Total() : s->getV1Total(); }
    size_t waiting(streamData *s) { return GetParam() ? T::v2WaitingCount(s) : T::v1WaitingCount(s); }
};

TEST_P(wakeUp, WaiterAtTheCurrentPositionWakesOnceOnTheNextWrite) {
    streamData *s = makeStream();
    write(s, 100);
    streamData::wakeSignal_t sig;
    // Waiting at the exact total means nothing is unread, so the signal must stay unset and the
    // waiter joins the set.
    schedule(s, &sig, total(s));
    EXPECT_FALSE(readable(sig.readEnd()));
    EXPECT_EQ(waiting(s), 1u);

    write(s, 100);
    EXPECT_TRUE(readable(sig.readEnd()));
    write(s, 100);
    uint64_t count = 0;
    // The signal reads as an 8-byte counter of wake-ups, so a value of 1 after two writes shows
    // that the waiter was signalled once.
    ASSERT_EQ(::read(sig.readEnd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(count, 1u);      // the second write added no second wake-up
    EXPECT_EQ(waiting(s), 1u); // waking leaves it in the set

    cancel(s, &sig);
    EXPECT_EQ(waiting(s), 0u);
    cancel(s, &sig); // not there: nothing happens
}

TEST_P(wakeUp, WaiterBehindTheCounterIsSetAtOnceAndLeavesTheSet) {
    streamData *s = makeStream();
    streamData::wakeSignal_t sig;
    schedule(s, &sig, 0);
    EXPECT_EQ(waiting(s), 1u);
    write(s, 50);
    // Without this the wake-up from the write above would still be readable, and the check below
    // would pass whatever the second schedule did.
    sig.clear();
    // The total is already 50 or more, so waiting could miss data that is there. The signal is set
    // immediately and the waiter's earlier entry is removed.
    schedule(s, &sig, 10); // data arrived since position 10
    EXPECT_TRUE(readable(sig.readEnd()));
    EXPECT_EQ(waiting(s), 0u);
}

TEST_P(wakeUp, WaiterNumericallyAboveAWrappedCounterIsSetAtOnce) {
    streamData *s = makeStream();
    T::presetTotals(s, 0u - 100u);
    write(s, 200); // the counter wraps to a small number
    // Confirms that the counter did wrap; otherwise the test would not reach the case it is named
    // for.
    ASSERT_LT(total(s), 1000u);
    streamData::wakeSignal_t sig;
    // The waiter stands at 4294967246 and the v1 total is 100. A plain less-than would call the
    // waiter ahead and leave it asleep, although 150 bytes are waiting for it.
    schedule(s, &sig, 0u - 50u);
    EXPECT_TRUE(readable(sig.readEnd()));
    EXPECT_EQ(waiting(s), 0u);
}

INSTANTIATE_TEST_SUITE_P(rings, wakeUp, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "v2" : "v1"); });

// A listener that waits whenever it has caught up must receive every byte, in order, with no wake-up lost.
TEST_F(ringTest, ConcurrentListenerMissesNoWakeUp) {
    streamData *s = makeStream(1 << 20);
    constexpr unsigned writes = 2000;
    constexpr size_t chunk = 100; // 200000 bytes in all: the ring never overruns the listener

    std::atomic<bool> stalled{false};
    bytes received;
    std::thread listener([&] {
        streamData::wakeSignal_t sig;
        uint32_t position = 0;
        while (received.size() < writes * chunk) {
            bool overrun = false;
            // Appends at most 4096 bytes per call. Until the join, the received buffer is touched
            // by this thread alone, so it needs no lock.
            const size_t got = s->copyV1Span(position, 4096, received, overrun);
            if (got) {
                position += static_cast<uint32_t>(got);
                continue;
            }
            // The order matters. Clearing first means a write that comes after scheduling cannot
            // have its wake-up wiped. Scheduling with the position lets the stream notice a write
            // made between the empty read and this call and set the signal at once.
            sig.clear();
            s->scheduleV1Wakeup(&sig, position);
            pollfd p{sig.readEnd(), POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) { // a lost wake-up would hang here; the watchdog ends it
                stalled = true;
                break;
            }
        }
        // Reached after a normal end and after a stall alike; the signal is local to this thread
        // and must leave the waiting set before it is destroyed.
        s->cancelV1Wakeup(&sig);
    });
    bytes sent;
    for (unsigned i = 0; i < writes; ++i) {
        const bytes data = pattern(chunk, i);
        s->writeV1SourceData(data.data(), static_cast<int>(data.size()));
        sent.insert(sent.end(), data.begin(), data.end());
    }
    // The flag and the received bytes are read only after the join, when the listener can no
    // longer change them.
    listener.join();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(received, sent);
}

} // namespace

// A reader without a signal of its own: the write after it found nothing raises its worker once; one that
// holds bytes back raises it only when the total it asked for is reached; a restarted ring raises it anyway.
TEST_F(ringTest, WatchersRaiseTheirWorkerOnlyWhenAReaderWaits) {
    streamData *s = makeStream();
    workerSignal worker;
    // A watch raises the worker that is current when it starts; without one, watch() returns
    // false, as the end of the test shows.
    workerSignal::setCurrent(&worker);
    const bytes chunk = pattern(100);
    const auto write = [&] { s->writeV1SourceData(chunk.data(), static_cast<int>(chunk.size())); };
    {
        // The scope ends the watch while the stream and worker live on, which is what the write
        // after it relies on.
        ringWatch watch;
        EXPECT_TRUE(watch.watch(s, streamData::ringKind::v1));
        write();
        // clear() returns the reasons raised since the last call and resets them, so each check
        // starts from an unset worker.
        EXPECT_EQ(worker.clear(), unsigned(workerSignal::ringData)) << "first write after the reader waited";
        write();
        EXPECT_FALSE(worker.isSet()) << "nobody waits for this one";

        const uint32_t total = s->getV1Total();
        // The total is 200, so 350 is asked for: the next write reaches 300 and raises nothing,
        // the one after reaches 400 and does.
        EXPECT_TRUE(watch.watchUntil(total + 150));
        write();
        EXPECT_FALSE(worker.isSet()) << "50 bytes short";
        write();
        EXPECT_EQ(worker.clear(), unsigned(workerSignal::ringThreshold)) << "the total asked for is there";
        EXPECT_FALSE(watch.watchUntil(total + 150)) << "already there: no wait";

        // No wait is armed at this point, as the last watchUntil returned false, yet waking all
        // listeners still has to reach the worker.
        s->wakeAllListeners();
        EXPECT_TRUE(worker.isSet());
        worker.clear();
    }
    write();
    EXPECT_FALSE(worker.isSet()) << "a released watch raises nothing";
    // The worker is a local object, so the pointer to it is withdrawn before the function ends.
    workerSignal::setCurrent(nullptr);

    ringWatch offWorker;
    EXPECT_FALSE(offWorker.watch(s, streamData::ringKind::v1));
}
