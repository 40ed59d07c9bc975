// The kept header pages of an Ogg stream and where listeners join it: single and chained streams, several
// logical streams in one chain, a chain whose headers are too large, bad pages and data that is not Ogg.
// Bytes go in as a writer gives them (in chunks of several sizes), with the framed ring's message starts at
// twice the raw positions.
#include "streams/oggChainHeaders.h"

#include "testKit/oggPages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testKit::oggBegins;
using testKit::oggEnds;
using testKit::oggPage;

namespace {

// Feeds a byte stream through the keeper and remembers where each page of it begins.
struct feeder {
    oggChainHeaders keeper;
    std::string stream;
    uint32_t at = 0;
    uint32_t ringSize = 1u << 20; // pages of a few KiB are all indexed

    feeder() { keeper.restart(0); }

    // Appends the page and returns its start.
    uint32_t add(const std::string &page) {
        const uint32_t start = static_cast<uint32_t>(stream.size());
        stream += page;
        return start;
    }
    void feed(size_t chunk) {
        std::vector<size_t> cuts;
        while (at < stream.size()) {
            const size_t n = std::min<size_t>(chunk, stream.size() - at);
            keeper.take(reinterpret_cast<const unsigned char *>(stream.data()) + at, n, at, 0x8004, 1000,
                        cuts);
            size_t from = 0;
            for (size_t k = 0; k <= cuts.size(); ++k) {
                keeper.noteMessageStart(at + static_cast<uint32_t>(from),
                                        2 * (at + static_cast<uint32_t>(from)));
                from = k < cuts.size() ? cuts[k] : n;
            }
            at += static_cast<uint32_t>(n);
            keeper.settle(at, ringSize, 2 * at, 2 * ringSize);
        }
    }
    oggChainHeaders::join_t join(uint32_t start) const { return keeper.joinV1(start, at, ringSize); }
};

std::string headersOf(const oggChainHeaders::join_t &j) {
    return j.headers ? std::string(j.headers->raw.begin(), j.headers->raw.end()) : std::string("(none)");
}

// The data payloads of framed messages, each checked for its type.
std::string framedPayloads(const std::vector<unsigned char> &framed) {
    std::string out;
    size_t at = 0;
    while (framed.size() - at >= 7) {
        EXPECT_EQ(framed[at], 0x5A);
        EXPECT_EQ((framed[at + 2] << 8) | framed[at + 3], 0x8004);
        const size_t length = (static_cast<size_t>(framed[at + 4]) << 8) | framed[at + 5];
        EXPECT_LE(length, 1000u);
        out.append(reinterpret_cast<const char *>(framed.data()) + at + 6, length);
        at += length + 7;
    }
    EXPECT_EQ(at, framed.size());
    return out;
}

const std::string head1 = oggPage(oggBegins, 0, 11, 0, "OpusHead-one");
const std::string tags1 = oggPage(0, 0, 11, 1, "OpusTags-one" + std::string(700, 't'));
const std::string head2 = oggPage(oggBegins, 0, 22, 0, "OpusHead-two");
const std::string tags2 = oggPage(0, 0, 22, 1, "OpusTags-two");

std::string audio(uint32_t serial, uint32_t sequence, char fill) {
    return oggPage(0, 960 * sequence, serial, sequence, std::string(2000, fill));
}

class OggChainChunks : public ::testing::TestWithParam<size_t> {};

} // namespace

TEST_P(OggChainChunks, LateJoinerGetsTheChainHeadersThenAWholePage) {
    feeder f;
    f.add(head1);
    const uint32_t tags = f.add(tags1);
    const uint32_t a1 = f.add(audio(11, 2, 'a'));
    const uint32_t a2 = f.add(audio(11, 3, 'b'));
    f.add(audio(11, 4, 'c'));
    f.feed(GetParam());
    ASSERT_TRUE(f.keeper.currentHeaders());

    EXPECT_EQ(f.join(a2).position, a2);
    EXPECT_EQ(headersOf(f.join(a2)), head1 + tags1);
    // Inside a page: on to the next one.
    EXPECT_EQ(f.join(a1 + 5).position, a2);
    EXPECT_EQ(headersOf(f.join(a1 + 5)), head1 + tags1);
    // The chain's first page, or one of its header pages while the first is still in the ring: from the
    // first page, with nothing before it.
    EXPECT_EQ(f.join(0).position, 0u);
    EXPECT_EQ(headersOf(f.join(0)), "(none)");
    EXPECT_EQ(f.join(tags).position, 0u);
    EXPECT_EQ(headersOf(f.join(tags)), "(none)");
    // Past the last header page: that is the first data page, after the headers.
    EXPECT_EQ(f.join(tags + 3).position, a1);
    EXPECT_EQ(headersOf(f.join(tags + 3)), head1 + tags1);
    // The same in the framed ring, as data messages of the stream's type.
    const oggChainHeaders::join_t framed = f.keeper.joinV2(2 * a1 + 10, 2 * f.at, 2 * f.ringSize);
    EXPECT_EQ(framed.position, 2 * a2);
    ASSERT_TRUE(framed.headers);
    EXPECT_EQ(framedPayloads(framed.headers->framed), head1 + tags1);
}

INSTANTIATE_TEST_SUITE_P(WriteSizes, OggChainChunks, ::testing::Values(1, 7, 300, 4096, 1 << 20));

TEST(OggChainHeaders, FirstPageGoneFromTheRingStillGivesHeadersAndTheFirstPageAfterThem) {
    feeder f;
    f.add(head1);
    const uint32_t tags = f.add(tags1);
    const uint32_t a1 = f.add(audio(11, 2, 'a'));
    f.add(audio(11, 3, 'b'));
    f.ringSize = f.stream.size() - tags - 10; // the first page and the start of the second have left
    f.feed(512);
    const oggChainHeaders::join_t j = f.join(tags + 20);
    EXPECT_EQ(j.position, a1);
    EXPECT_EQ(headersOf(j), head1 + tags1);
}

TEST(OggChainHeaders, ChainTwoReplacesChainOnesHeaders) {
    feeder f;
    f.add(head1);
    f.add(tags1);
    const uint32_t a1 = f.add(audio(11, 2, 'a'));
    f.add(oggPage(oggEnds, 960 * 3, 11, 3, std::string(100, 'e')));
    const uint32_t h2 = f.add(head2);
    f.add(tags2);
    const uint32_t b1 = f.add(audio(22, 2, 'x'));
    const uint32_t b2 = f.add(audio(22, 3, 'y'));
    f.feed(1000);
    EXPECT_EQ(headersOf(f.join(b1 + 1)), head2 + tags2);
    EXPECT_EQ(f.join(b1 + 1).position, b2);
    // A listener whose start lies in chain one goes to chain two's first page: never chain one's headers
    // before chain two's data, nor chain two's before chain one's.
    EXPECT_EQ(f.join(a1).position, h2);
    EXPECT_EQ(headersOf(f.join(a1)), "(none)");
}

TEST(OggChainHeaders, ChainStillCollectingHeadersIsJoinedAtItsFirstPage) {
    feeder f;
    f.add(head1);
    f.add(tags1);
    const uint32_t a1 = f.add(audio(11, 2, 'a'));
    const uint32_t h2 = f.add(head2);
    f.add(tags2); // chain two's first data page has not come yet
    f.feed(333);
    EXPECT_FALSE(f.keeper.currentHeaders());
    EXPECT_EQ(f.join(a1 + 1).position, h2);
    EXPECT_EQ(headersOf(f.join(a1 + 1)), "(none)");
}

TEST(OggChainHeaders, EveryLogicalStreamOfAChainKeepsItsHeaders) {
    feeder f;
    const std::string skeletonHead = oggPage(oggBegins, 0, 9, 0, "fishead");
    const std::string vorbisId = oggPage(oggBegins, 0, 5, 0, "\x01vorbis-id");
    const std::string skeletonEnd = oggPage(oggEnds, 0, 9, 1, "");
    const std::string vorbisComment = oggPage(0, -1, 5, 1, "\x03vorbis-comment"); // no packet ends here
    const std::string vorbisSetup = oggPage(0, 0, 5, 2, "\x05vorbis-setup");
    f.add(skeletonHead);
    f.add(vorbisId);
    f.add(skeletonEnd);
    f.add(vorbisComment);
    f.add(vorbisSetup);
    f.add(audio(5, 3, 'v'));
    const uint32_t v2 = f.add(audio(5, 4, 'w'));
    f.feed(100);
    EXPECT_EQ(headersOf(f.join(v2)), skeletonHead + vorbisId + skeletonEnd + vorbisComment + vorbisSetup);
}

TEST(OggChainHeaders, ListenerBackBeforeANewSourcesFirstPageGetsTheHeadersAndWaitsForIt) {
    feeder f;
    f.add(head1);
    f.add(tags1);
    f.add(audio(11, 2, 'a'));
    f.feed(4096);
    f.keeper.restart(f.at); // the source came back and has sent nothing yet
    const oggChainHeaders::join_t j = f.join(f.at);
    EXPECT_EQ(j.position, f.at);
    EXPECT_EQ(headersOf(j), head1 + tags1);
}

TEST(OggChainHeaders, HeadersLargerThanTheBoundPlayAsAnyStreamWithOneWarning) {
    feeder f;
    f.add(head1);
    for (uint32_t s = 1; s <= 5; ++s)
        f.add(oggPage(0, 0, 11, s, std::string(60000, 'h')));
    f.add(audio(11, 6, 'a'));
    const uint32_t a2 = f.add(audio(11, 7, 'b'));
    f.feed(4096);
    EXPECT_FALSE(f.keeper.currentHeaders());
    const uniString::utf8 warning = f.keeper.takeWarning();
    EXPECT_NE(warning.find("262144"), uniString::utf8::npos) << warning;
    EXPECT_TRUE(f.keeper.takeWarning().empty());
    EXPECT_EQ(f.join(a2 - 7).position, a2 - 7); // where any other stream would start
    EXPECT_EQ(headersOf(f.join(a2 - 7)), "(none)");
}

TEST(OggChainHeaders, BadPagesAreNoBoundariesAndWarnOnce) {
    feeder f;
    f.add(head1);
    f.add(tags1);
    const uint32_t a1 = f.add(audio(11, 2, 'a'));
    std::string bad = audio(11, 3, 'b');
    bad[100] ^= 0x20;
    f.add(bad);
    f.add(std::string(3000, 'g')); // and a stretch that is no page at all
    const uint32_t a4 = f.add(audio(11, 4, 'c'));
    std::string bad2 = audio(11, 5, 'd');
    bad2[200] ^= 0x20;
    f.add(bad2);
    f.add(audio(11, 6, 'e'));
    f.feed(1500);
    EXPECT_EQ(f.join(a1 + 1).position, a4);
    EXPECT_EQ(headersOf(f.join(a1 + 1)), head1 + tags1);
    // One line per kind of fault, however many there were.
    const uniString::utf8 first = f.keeper.takeWarning();
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(f.keeper.takeWarning().empty());
    EXPECT_LE(f.keeper.pagesKnown(), 6u);
}

TEST(OggChainHeaders, DataThatIsNotOggJoinsWhereAnyStreamWould) {
    feeder f;
    f.add(std::string(20000, 'm') + "OggMP3");
    f.feed(2048);
    EXPECT_EQ(f.keeper.pagesKnown(), 0u);
    EXPECT_EQ(f.join(5000).position, 5000u);
    EXPECT_EQ(headersOf(f.join(5000)), "(none)");
    EXPECT_NE(f.keeper.takeWarning().find("does not begin with an Ogg page"), uniString::utf8::npos);
    // Known not to be Ogg, then a new source that has sent nothing yet: where any stream would start too.
    f.keeper.clear();
    f.keeper.restart(f.at);
    EXPECT_EQ(f.join(5000).position, 5000u);
}

TEST(OggChainHeaders, TinyPagesInALargeRingKeepTheIndexSmall) {
    feeder f;
    f.ringSize = 1u << 24;
    f.add(head1);
    f.add(tags1);
    const uint32_t first = f.add(oggPage(0, 1, 11, 2, ""));
    for (uint32_t s = 3; s < 100000; ++s)
        f.add(oggPage(0, s, 11, s, ""));
    f.feed(65536);
    EXPECT_LE(f.keeper.pagesKnown(), 4200u);
    // The chain's own pages are there still: a join inside its headers goes to its first page, one after
    // them gets them and the first page after them.
    EXPECT_EQ(f.join(static_cast<uint32_t>(head1.size())).position, 0u);
    EXPECT_EQ(f.join(first - 1).position, first);
    EXPECT_EQ(headersOf(f.join(first - 1)), head1 + tags1);
    const oggChainHeaders::join_t late = f.join(f.at - 100000);
    EXPECT_EQ((late.position - first) % 28, 0u) << "not at a page";
    EXPECT_EQ(headersOf(late), head1 + tags1);
}

TEST(OggChainHeaders, PagesThatLeftTheRingAreForgotten) {
    feeder f;
    f.ringSize = 8192;
    f.add(head1);
    f.add(tags1);
    for (uint32_t s = 2; s < 200; ++s)
        f.add(audio(11, s, 'a'));
    f.feed(4096);
    EXPECT_LE(f.keeper.pagesKnown(), 5u); // 2 KiB pages in an 8 KiB ring
    EXPECT_EQ(headersOf(f.join(f.at - 5000)), head1 + tags1);
}
