// Gzip helpers: the one-shot compressor keeps only shorter results; streamed pieces form one gzip stream that
// is readable after every piece and carries the archive header when asked.
#include "foundation/gzipUtil.h"

#include "gunzipForTests.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

namespace {

std::string s(const uniString::utf8 &u) { return u.toStdString(); }

// Text that compresses but not trivially: words drawn from a small vocabulary.
std::string wordy(size_t bytes, unsigned seed) {
    // The generator is seeded by the caller and its sequence is fixed by the standard, so the same
    // arguments give the same text on each run.
    static const char *words[] = {"stream ", "listener ", "source ", "relay ", "title ", "metadata\n"};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < bytes)
        out += words[rng() % 6];
    // The loop stops at or past the wanted size, so the last word is cut to make the length exact.
    out.resize(bytes);
    return out;
}

// Bytes deflate cannot shrink.
std::string noise(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(bytes, '\0');
    for (char &c : out)
        c = static_cast<char>(rng());
    return out;
}

// The flag shrinks is both the return value expected from gzipCompress and the sign that the data
// must have been replaced.
struct compressCase {
    const char *what;
    std::string input;
    bool shrinks;
};

TEST(GzipCompress, ReplacesDataOnlyWhenTheGzipFormIsShorter) {
    // A gzip member costs at least 18 bytes of header and trailer, so five bytes can never come
    // out shorter. The noise fails for another reason: it has no repetition to use.
    const compressCase cases[] = {
        {"empty", "", false},
        {"five bytes", "hello", false},
        {"incompressible", noise(4000, 7), false},
        {"10 KB of one byte", std::string(10240, 'a'), true},
        {"text", wordy(50000, 3), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uniString::utf8 data(c.input);
        EXPECT_EQ(gzipCompress(data), c.shrinks);
        // On false the caller still holds its original bytes and can send them as they are.
        if (!c.shrinks) {
            EXPECT_EQ(s(data), c.input);
            continue;
        }
        const std::string gz = s(data);
        // Checked with ASSERT because the lines below index the first three bytes.
        ASSERT_GE(gz.size(), 3u);
        EXPECT_LT(gz.size(), c.input.size());
        EXPECT_EQ((unsigned char)gz[0], 0x1f);
        EXPECT_EQ((unsigned char)gz[1], 0x8b);
        EXPECT_EQ(gz[2], 8);
        EXPECT_EQ(gunzipForTests::gunzip(gz), c.input);
    }
}

// The stream is zeroed before use, and written collects the output of each call. TearDown ends the
// stream even when an ASSERT leaves a test early, so gzipStreamEnd must also accept a stream the
// test has already ended.
struct GzipStreamPieces : ::testing::Test {
    z_stream strm{};
    std::string written;
    void TearDown() override { gzipStreamEnd(&strm); }
};

TEST_F(GzipStreamPieces, ArchiveOfThreePiecesInflatesToTheirJoinWithTheArchiveHeader) {
    const std::string pieces[] = {"first line\n", wordy(40000, 1), "last piece, short\n"};
    // The header stores whole seconds, so the start time is taken before the stream begins and the
    // stamp must lie between it and the time at the end.
    const time_t before = time(nullptr);

    // Each call swaps the plain text in d for the gzip bytes it produced. That is why d is
    // appended to written after each call and refilled before the next.
    uniString::utf8 d(pieces[0]);
    ASSERT_TRUE(gzipStreamStart(d, &strm, true));
    written += s(d);
    for (int i = 1; i < 3; ++i) {
        d = uniString::utf8(pieces[i]);
        // The result is the compressed size of the whole stream so far, including what
        // gzipStreamStart gave, not the size of this piece.
        const unsigned long total = gzipStreamWrite(d, &strm);
        written += s(d);
        EXPECT_EQ(total, written.size());
        // Each call flushes: what was written so far already inflates to every piece given so far.
        std::string sofar;
        for (int k = 0; k <= i; ++k)
            sofar += pieces[k];
        EXPECT_EQ(gunzipForTests::inflatePrefix(written), sofar);
    }
    // At this point d still holds the last compressed piece, which has been appended already.
    // Finishing does not take it as input but replaces it with the closing bytes.
    gzipStreamFinish(d, &strm);
    written += s(d);
    EXPECT_TRUE(gzipStreamEnd(&strm));

    EXPECT_EQ(gunzipForTests::gunzip(written), pieces[0] + pieces[1] + pieces[2]);
    // The fourth byte holds the flags: 0x19 is 0x01 + 0x08 + 0x10, where 0x08 announces a name and
    // 0x10 a comment. The length is spelled out so that exactly four bytes are compared.
    EXPECT_EQ(written.substr(0, 4), std::string("\x1f\x8b\x08\x19", 4));
    auto h = gunzipForTests::parseHeader(written);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "qv_serv.log");
    EXPECT_EQ(h->comment, "qv_serv.log");
    EXPECT_EQ(h->extraFlags, 2u);
    EXPECT_EQ(h->os, 0u);
    EXPECT_GE(time_t(h->mtime), before);
    EXPECT_LE(time_t(h->mtime), time(nullptr));
}

TEST_F(GzipStreamPieces, PlainStreamOfIncompressibleBytesRoundTrips) {
    // Input that cannot shrink makes the output longer than the 70000 bytes given, so the stream
    // calls must cope with a result larger than their input.
    const std::string big = noise(70000, 11);
    uniString::utf8 d(big);
    ASSERT_TRUE(gzipStreamStart(d, &strm, false));
    written += s(d);
    // Parsed from the first call's output alone, which shows that the header is complete before
    // anything else is written.
    const auto h = gunzipForTests::parseHeader(written);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags & 0x18, 0u); // no name or comment outside archives
    gzipStreamFinish(d, &strm);
    written += s(d);
    EXPECT_TRUE(gzipStreamEnd(&strm));
    EXPECT_EQ(gunzipForTests::gunzip(written), big);
}

TEST_F(GzipStreamPieces, EmptyWriteAfterAFlushLeavesDataAlone) {
    uniString::utf8 d("abc");
    ASSERT_TRUE(gzipStreamStart(d, &strm, false));
    written += s(d);
    uniString::utf8 empty;
    // With no new input the total stays where it was and no bytes come out, so the stream can
    // still be finished normally afterwards.
    EXPECT_EQ(gzipStreamWrite(empty, &strm), written.size());
    EXPECT_TRUE(empty.empty());
    gzipStreamFinish(d, &strm);
    written += s(d);
    EXPECT_EQ(gunzipForTests::gunzip(written), "abc");
}

TEST(GzipStream, NullStreamsAreRefusedAndNeverStartedStreamsAreHarmless) {
    uniString::utf8 d("unchanged");
    EXPECT_FALSE(gzipStreamStart(d, nullptr, true));
    EXPECT_EQ(s(d), "unchanged");
    EXPECT_EQ(gzipStreamWrite(d, nullptr), 0u);
    gzipStreamFinish(d, nullptr);
    EXPECT_EQ(s(d), "unchanged");
    EXPECT_FALSE(gzipStreamEnd(nullptr));

    // A zeroed stream that was never started: finishing gives nothing, ending reports false.
    z_stream strm{};
    gzipStreamFinish(d, &strm);
    // The old text is gone even though nothing was produced, so a caller that appends d adds no
    // stray bytes. With a null stream, above, d is left as it was.
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(gzipStreamEnd(&strm));
}

TEST_F(GzipStreamPieces, EndingAnUnfinishedStreamReportsFalse) {
    uniString::utf8 d("some bytes");
    ASSERT_TRUE(gzipStreamStart(d, &strm, false));
    // Ending without gzipStreamFinish leaves the gzip trailer unwritten, and false tells the
    // caller that the output is incomplete.
    EXPECT_FALSE(gzipStreamEnd(&strm));
}

} // namespace
