// The Ogg page reader over byte streams fed whole and a byte at a time: the pages it reads (start, size,
// fields), the faults it reports, and that it finds the next page after a bad checksum, lost sync, a false
// capture pattern or data that is not Ogg at all. One page is an encoder's own bytes.
#include "codecs/oggPageReader.h"

#include "testKit/oggPages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testKit::oggPage;

namespace {

struct recorder : oggPageReader::observer {
    std::vector<oggPageReader::pageInfo> pages;
    std::vector<std::string> bytes; // what wantBytes asked for, else empty
    std::vector<std::pair<oggPageReader::fault, uint32_t>> faults;
    std::vector<uint32_t> mayBegin;

    void pageMayBegin(uint32_t at) override { mayBegin.push_back(at); }
    bool wantBytes(const oggPageReader::pageInfo &page) override { return page.beginsStream(); }
    void pageEnded(const oggPageReader::pageInfo &page, const unsigned char *b) override {
        pages.push_back(page);
        bytes.push_back(b ? std::string(reinterpret_cast<const char *>(b), page.size) : std::string());
    }
    void faultFound(oggPageReader::fault what, uint32_t at) override { faults.emplace_back(what, at); }
};

std::string hexBytes(const char *hex) {
    std::string out;
    for (const char *p = hex; p[0] && p[1]; p += 2)
        out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    return out;
}

// The first page of an Ogg Opus file from a common encoder: OpusHead, serial 1001, checksum 0x3849827F.
const std::string encoderPage =
    hexBytes("4f67675300020000000000000000e9030000000000007f82493801134f707573486561"
             "640101380180bb0000000000");

const std::string pageA = oggPage(testKit::oggBegins, 0, 7, 0, "head-of-seven");
const std::string pageB = oggPage(0, 0, 7, 1, std::string(600, 'b'));   // lacing 255, 255, 90
const std::string pageC = oggPage(0, 960, 7, 2, std::string(255, 'c')); // lacing 255, 0
const std::string pageD = oggPage(testKit::oggEnds, -1, 7, 3, "");

std::string badChecksum(std::string page) {
    page[page.size() - 1] ^= 0x01;
    return page;
}

struct expectedPage {
    size_t start;
    size_t size;
};

struct readerCase {
    const char *name;
    std::string stream;
    uint32_t origin; // the first byte's position: wraps past 2^32 for some
    std::vector<expectedPage> pages;
    std::vector<std::pair<oggPageReader::fault, size_t>> faults;
};

std::vector<readerCase> readerCases() {
    using F = oggPageReader::fault;
    const std::string good = pageA + pageB + pageC + pageD;
    const size_t a = pageA.size(), b = pageB.size(), c = pageC.size();
    return {
        {"GoodPages", good, 0, {{0, a}, {a, b}, {a + b, c}, {a + b + c, pageD.size()}}, {}},
        {"PositionsWrap", good, 0xFFFFFF00u, {{0, a}, {a, b}, {a + b, c}, {a + b + c, pageD.size()}}, {}},
        {"BadChecksumSkipsOnePage",
         pageA + badChecksum(pageB) + pageC,
         0,
         {{0, a}, {a + b, c}},
         {{F::badChecksum, a}}},
        {"LostSyncFindsTheNextPage",
         pageA + "garbage OggX Og" + pageC,
         0,
         {{0, a}, {a + 15, c}},
         {{F::lostSync, a}}},
        // A capture pattern with a wrong version right before a page: the page inside the header is found.
        {"FalseCaptureBeforeAPage", pageA + "OggS\x01" + pageC, 0, {{0, a}, {a + 5, c}}, {{F::lostSync, a}}},
        {"CaptureInsideAFailedHeader",
         pageA + std::string("OggS\x00\x02", 6).substr(0, 4) + "\x01OggOggS" + pageC.substr(4),
         0,
         {{0, a}, {a + 8, c}},
         {{F::lostSync, a}}},
        {"NotOggAtAll", std::string(5000, 'x') + "OggMP3 data", 0, {}, {{F::lostSync, 0}}},
        {"EncoderPage", encoderPage, 0, {{0, 47}}, {}},
    };
}

class OggPageReaderCases : public ::testing::TestWithParam<readerCase> {};

void expectCase(const readerCase &c, const recorder &r) {
    ASSERT_EQ(r.pages.size(), c.pages.size());
    for (size_t i = 0; i < c.pages.size(); ++i) {
        EXPECT_EQ(r.pages[i].start, c.origin + static_cast<uint32_t>(c.pages[i].start)) << i;
        EXPECT_EQ(r.pages[i].size, c.pages[i].size) << i;
    }
    ASSERT_EQ(r.faults.size(), c.faults.size());
    for (size_t i = 0; i < c.faults.size(); ++i) {
        EXPECT_EQ(r.faults[i].first, c.faults[i].first) << i;
        EXPECT_EQ(r.faults[i].second, c.origin + static_cast<uint32_t>(c.faults[i].second)) << i;
    }
}

} // namespace

TEST_P(OggPageReaderCases, ReadsTheSamePagesWholeAndByteByByte) {
    const readerCase &c = GetParam();
    const auto *bytes = reinterpret_cast<const unsigned char *>(c.stream.data());
    {
        recorder r;
        oggPageReader reader;
        reader.restart(c.origin);
        reader.feed(bytes, c.stream.size(), r);
        expectCase(c, r);
        EXPECT_EQ(reader.position(), c.origin + static_cast<uint32_t>(c.stream.size()));
    }
    recorder r;
    oggPageReader reader;
    reader.restart(c.origin);
    for (size_t i = 0; i < c.stream.size(); ++i)
        reader.feed(bytes + i, 1, r);
    expectCase(c, r);
}

INSTANTIATE_TEST_SUITE_P(Streams, OggPageReaderCases, ::testing::ValuesIn(readerCases()),
                         [](const ::testing::TestParamInfo<readerCase> &info) { return info.param.name; });

TEST(OggPageReader, GivesFieldsAndTheWantedBytesOfEachPage) {
    recorder r;
    oggPageReader reader;
    reader.restart(100);
    const std::string stream = pageA + pageB + pageC + pageD;
    reader.feed(reinterpret_cast<const unsigned char *>(stream.data()), stream.size(), r);
    ASSERT_EQ(r.pages.size(), 4u);
    EXPECT_TRUE(r.pages[0].beginsStream());
    EXPECT_EQ(r.bytes[0], pageA); // wanted: the whole page, as it came
    EXPECT_EQ(r.bytes[1], "");    // not wanted
    EXPECT_EQ(r.pages[2].granule, 960);
    EXPECT_EQ(r.pages[2].serial, 7u);
    EXPECT_EQ(r.pages[2].sequence, 2u);
    EXPECT_EQ(r.pages[3].granule, -1);
    EXPECT_TRUE(r.pages[3].endsStream());
    // Every page end is a place where the next page may begin.
    const std::vector<uint32_t> ends{
        100 + uint32_t(pageA.size()), 100 + uint32_t(pageA.size() + pageB.size()),
        100 + uint32_t(pageA.size() + pageB.size() + pageC.size()), 100 + uint32_t(stream.size())};
    EXPECT_EQ(r.mayBegin, ends);
}

TEST(OggPageReader, ChecksumIsTheFormatsOwn) {
    const std::string page = oggPage(0, 5, 9, 1, "payload");
    std::string zeroed = encoderPage;
    testKit::putLE(zeroed, 22, 0, 4);
    EXPECT_EQ(oggPageReader::checksum(reinterpret_cast<const unsigned char *>(zeroed.data()), zeroed.size()),
              0x3849827Fu);
    std::string z2 = page;
    testKit::putLE(z2, 22, 0, 4);
    EXPECT_EQ(oggPageReader::checksum(reinterpret_cast<const unsigned char *>(z2.data()), z2.size()),
              testKit::oggChecksum(z2));
}
