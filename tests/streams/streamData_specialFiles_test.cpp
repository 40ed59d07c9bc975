// Intro and backup files: file names per bitrate, the load's error lines, tag removal, the framed copy, and
// readers sharing one buffer across a replacement.
#include "streams/streamData.h"

#include "config/config.h"
#include "framing/framedMessage.h"
#include "streamDataTestAccess.h"
#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using testKit::capturedLog;
using uniString::utf8;
using T = streamDataTestAccess;
using bytes = std::vector<unsigned char>;
using holder = streamData::specialFileData;

namespace {

// Checks how an intro or backup file gets from disk into a stream: the name is expanded with the
// bitrate, the file is read within a size limit, tags are cut off, the frames are measured, and a
// raw and a framed copy are kept. Most tests write a made-up file to a temporary directory, load
// it into a holder and compare the buffers and log lines; others pass bytes straight to setData.
// The last test goes through a stream's own set-up, which needs its options and info first.
// Options are global, so the fixture clears them before and after each test.
void setOption(const std::string &key, const std::string &value) {
    globalConfig().setOption<utf8>(utf8(key), utf8(value));
}

// Values run from 0x80 to 0xCF. That leaves out the letters of the tag markers and also 0xFF, with
// which an MPEG or ADTS frame begins, so this data has no measurable bitrate.
bytes audio(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(0x80 | (i % 0x50)); // never spells a tag marker
    return b;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The four size bytes are passed in raw and apart from the real body length, so that a test can
// set the high bits or claim more than the file holds.
bytes id3v2(unsigned char b6, unsigned char b7, unsigned char b8, unsigned char b9, size_t body) {
    bytes h = {'I', 'D', '3', 4, 0, 0, b6, b7, b8, b9};
    bytes b(body, 0x11);
    return cat({h, b});
}

// An ID3v1 tag is a fixed 128 bytes at the very end of a file, recognised by its first three.
bytes id3v1() {
    bytes t = text("TAG");
    t.resize(128, ' ');
    return t;
}

// Header and footer share one 32-byte layout: the 8-byte marker, four little-endian numbers, and 8
// zero bytes. The size counts the items and the footer but not the header, so a tag with a header
// is 32 bytes longer than its size says.
bytes apeBlock(uint32_t size, uint32_t flags) {
    bytes b = text("APETAGEX");
    auto le = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    le(2000); // version
    le(size);
    le(1); // item count
    le(flags);
    b.resize(32, 0);
    return b;
}

class tempDir : public testKit::tempDir {
public:
    tempDir() : testKit::tempDir("qv_special") {}
    std::string file(const std::string &name, const bytes &content) const {
        // Built from the iterator pair, so zero bytes in the content do not cut it short.
        return write(name, std::string(content.begin(), content.end()));
    }
};

class specialFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        T::reset();
        globalConfig().clearAll();
        // File names are formed by appending to this path; if it were empty they would point into
        // the root directory, so the test stops here.
        ASSERT_FALSE(dir.path().empty());
    }
    void TearDown() override {
        T::reset();
        globalConfig().clearAll();
    }
    tempDir dir;
};

// Copies the buffer without checking the pointer. It is also used on empty holders, which
// therefore have to hand out an empty buffer and not a null one.
bytes raw(const holder &h) { return *h.getFileData(); }
bytes framed(const holder &h) { return *h.getFramedFileData(); }

// ---- names -------------------------------------------------------------------------------------------

struct nameCase {
    const char *name;
    int value;
    const char *expected;
};

// The name is treated as text, not as a printf format: a second %d stays as it is, a percent sign
// at the end is harmless, and a name without %d passes through unchanged.
const nameCase nameCases[] = {
    {"intro%d.mp3", 128, "intro128.mp3"},
    {"plain.mp3", 128, "plain.mp3"},
    {"a%d%d", 128, "a128%d"},
    {"%d", -1, "-1"},
    {"", 128, ""},
    {"x%", 64, "x%"},
};

TEST(specialFileName, OnlyTheFirstPercentDBecomesTheBitrate) {
    for (const nameCase &c : nameCases)
        EXPECT_EQ(holder::_expandSpecialFileName(c.name, c.value).toStdString(), c.expected) << c.name;
}

// ---- loading -----------------------------------------------------------------------------------------

TEST_F(specialFileTest, BitrateNamedFileLoadsWithItsInfoLine) {
    const bytes content = audio(5000);
    const std::string path = dir.file("intro128.mp3", content);
    holder h("intro");
    capturedLog log;
    // The holder gets the pattern and the bitrate 128, while the log line names the expanded path,
    // so the message shows which file was really opened.
    h.loadFile(utf8(dir.path() + "/intro%d.mp3"), 128, 16377, 0x7000, "[SRC x] ");
    EXPECT_EQ(raw(h), content);
    EXPECT_TRUE(h.hasData());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"INFO [SRC x] intro file " + path + " loaded. 5000 bytes."});
}

struct failCase {
    const char *name;
    size_t fileSize;   // SIZE_MAX: no file
    const char *limit; // maxspecialfilesize, nullptr for the default
    // A function rather than a fixed text, because the path contains the temporary directory,
    // which is known only when the test runs.
    std::string (*line)(const std::string &path);
};

// The limit is inclusive: 101 bytes against 100 fails, while the next test loads exactly 100.
const failCase failCases[] = {
    {"MissingFile", SIZE_MAX, nullptr,
     [](const std::string &p) { return "ERROR [p] Could not open backup file " + p; }},
    {"EmptyFile", 0, nullptr,
     [](const std::string &p) { return "ERROR [p] backup " + p + " has bad size (0)."; }},
    {"OneAboveTheLimit", 101, "100",
     [](const std::string &p) { return "ERROR [p] backup " + p + " has bad size (101)."; }},
};

TEST_F(specialFileTest, FailedLoadsLogOneErrorAndLeaveTheHolderEmpty) {
    for (const failCase &c : failCases) {
        SCOPED_TRACE(c.name);
        // Removes the limit set by a previous row, so that rows can be reordered without affecting
        // each other.
        globalConfig().clearAll();
        if (c.limit)
            setOption("maxspecialfilesize", c.limit);
        std::string path = dir.path() + "/" + c.name;
        if (c.fileSize != SIZE_MAX)
            dir.file(c.name, audio(c.fileSize));
        holder h("backup");
        h.setData(audio(10), 16377, 0x7000); // a failed load empties what was there
        std::vector<std::string> lines;
        {
            capturedLog log;
            h.loadFile(utf8(path), 128, 16377, 0x7000, "[p] ");
            lines = log.lines();
        }
        // Comparing the whole list also proves that no loaded line and no bitrate warning follows
        // the error.
        EXPECT_EQ(lines, std::vector<std::string>{c.line(path)});
        EXPECT_TRUE(raw(h).empty());
        EXPECT_TRUE(framed(h).empty());
        EXPECT_FALSE(h.hasData());
    }
}

TEST_F(specialFileTest, FileOfExactlyTheLimitLoads) {
    setOption("maxspecialfilesize", "100");
    const std::string path = dir.file("b.mp3", audio(100));
    holder h("backup");
    h.loadFile(utf8(path), 128, 16377, 0x7000, "");
    EXPECT_EQ(raw(h).size(), 100u);
}

TEST_F(specialFileTest, EmptyNameLoadsNothingSilently) {
    holder h("intro");
    capturedLog log;
    // An empty name means that no file is wanted, so unlike a missing file it is not an error.
    h.loadFile("", 128, 16377, 0x7000, "[p] ");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(h.hasData());
}

// ---- the rate a backup file plays at ---------------------------------------------------------------

// MPEG-1 layer III frames at 48 kHz of the bitrate index (9: 128 kbit/s, 5: 64), `count` of them.
bytes mpegFrames(unsigned char rateIndex, unsigned kbps, int count) {
    bytes out;
    for (int i = 0; i < count; ++i) {
        // A layer III frame has 144 × bitrate / sample rate bytes, here 384 at 128 kbit/s and 192
        // at 64. The length must match the header exactly, because a parser looks for the next
        // frame where this one ends.
        bytes frame = audio(144 * kbps / 48);
        frame[0] = 0xFF;
        frame[1] = 0xFB;
        // The upper four bits hold the bitrate index and the next two the sample rate index, 1 for
        // 48 kHz. The padding bit stays 0, so all frames are equally long.
        frame[2] = static_cast<unsigned char>((rateIndex << 4) | (1 << 2));
        frame[3] = 0;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

TEST_F(specialFileTest, PlaybackBitrateIsTheStreamsElseTheFilesFramesElseTheFallback) {
    struct rateCase {
        const char *what;
        bytes file;
        int streamKbps;
        unsigned fileKbps;
        unsigned played;
    };
    // In the first row the two rates differ on purpose: the file still measures as 64, but 128 is
    // played because the stream's own bitrate comes first.
    const rateCase cases[] = {
        {"stream named, frames differ", mpegFrames(5, 64, 50), 128, 64, 128},
        {"no stream bitrate: the frames", mpegFrames(5, 64, 50), 0, 64, 64},
        {"no frames either: the fallback", audio(20000), 0, 0, holder::fallbackBitrate},
        {"empty holder", bytes(), 0, 0, holder::fallbackBitrate},
    };
    for (const rateCase &c : cases) {
        SCOPED_TRACE(c.what);
        holder set("backup");
        set.setData(c.file, 16377, 0x7000);
        EXPECT_EQ(set.getFileBitrate(), c.fileKbps);
        EXPECT_EQ(set.playbackBitrate(c.streamKbps), c.played);
        // An empty file cannot be loaded, it is refused for its size, so that row is tested
        // through setData only.
        if (c.file.empty())
            continue;
        // Loaded from a file: measured the same way, once.
        holder loaded("backup");
        capturedLog log;
        loaded.loadFile(utf8(dir.file("rate.mp3", c.file)), c.streamKbps, 16377, 0x7000, "");
        EXPECT_EQ(loaded.getFileBitrate(), c.fileKbps);
        EXPECT_EQ(loaded.playbackBitrate(c.streamKbps), c.played);
    }
    // Replaced by bytes without frames: the old file's rate goes with it.
    holder h("backup");
    h.setData(mpegFrames(9, 128, 20), 16377, 0x7000);
    EXPECT_EQ(h.getFileBitrate(), 128u);
    // If the measured rate were kept, a backup file without frames would go on playing at the rate
    // of the file before it.
    h.setData(audio(1000), 16377, 0x7000);
    EXPECT_EQ(h.getFileBitrate(), 0u);
}

TEST_F(specialFileTest, BackupWithoutFramesOnAStreamWithoutBitrateWarnsOfTheFallback) {
    const std::string path = dir.file("b.ogg", audio(5000));
    const std::string warning = "WARN [p] backup file " + path +
                                " has no MPEG or ADTS frames to measure; while the stream names no bitrate it "
                                "plays at 128 kbit/s.";
    struct warnCase {
        const char *kind;
        int streamKbps;
        bool warns;
    };
    // The warning needs a backup file and a stream without a bitrate. A named bitrate makes the
    // fallback unnecessary, and an intro never gives this warning.
    for (const warnCase &c : {warnCase{"backup", 0, true}, warnCase{"backup", 128, false},
                              warnCase{"intro", 0, false}}) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.streamKbps));
        holder h{utf8(c.kind)};
        capturedLog log;
        h.loadFile(utf8(path), c.streamKbps, 16377, 0x7000, "[p] ");
        const std::vector<std::string> lines = log.lines();
        // Counted instead of comparing all lines, since a successful load also logs its own line.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warns ? 1 : 0);
    }
}

// ---- tags ------------------------------------------------------------------------------------------

struct tagCase {
    const char *name;
    bytes file;
    bytes kept;
};

// Has to be defined above the table: objects in one source file are initialised in order, and the
// rows copy this one.
const bytes body = audio(3000);

// ID3v2 sizes shift 7 bits per byte: 7 × 128 + 0x68 = 1000, plus 10 for the header. 0x81 counts in
// full as 129 × 128 = 16512; masked to 7 bits it would be 128. An APE size of 200 covers 168 bytes
// of items and the 32-byte footer, and the header makes it 232. A tag that claims more than the
// file holds, or is cut short, is left in place, so damaged sizes never cost audio. With several
// tags at the end, each becomes visible only once the one behind it is gone.
const tagCase tagCases[] = {
    {"NoTags", body, body},
    {"Id3v2Size1000Drops1010", cat({id3v2(0, 0, 7, 0x68, 1000), body}), body},
    {"Id3v2SizeBytesAreNotMasked", cat({id3v2(0, 0, 0x81, 0, 16512), body}), body},
    {"Id3v2BeyondTheFileKeepsItWhole", cat({id3v2(0, 1, 0, 0, 100), body}),
     cat({id3v2(0, 1, 0, 0, 100), body})},
    {"Id3v2HeaderCutShortKeepsIt", bytes{'I', 'D', '3', 4, 0}, bytes{'I', 'D', '3', 4, 0}},
    {"Id3v1Dropped", cat({body, id3v1()}), body},
    {"Lyrics3BeforeId3v1", cat({body, text("LYRICSBEGININD0000211000026LYRICS200"), id3v1()}), body},
    {"Lyrics3WithoutBeginKeepsIt", cat({body, text("000026LYRICS200")}),
     cat({body, text("000026LYRICS200")})},
    {"ApeFooterWithHeaderDrops232",
     cat({body, apeBlock(200, (1u << 31) | (1u << 29)), bytes(168, 0x22), apeBlock(200, 1u << 31)}), body},
    {"ApeFooterAloneDropsItsSize", cat({body, bytes(68, 0x22), apeBlock(100, 0)}), body},
    {"ApeSizeBeyondTheDataKeepsIt", cat({body, apeBlock(100000, 0)}), cat({body, apeBlock(100000, 0)})},
    {"ApeMarkerTooNearTheEndKeepsIt", cat({body, text("APETAGEX1234")}), cat({body, text("APETAGEX1234")})},
    {"AllFourTogether",
     cat({id3v2(0, 0, 0, 20, 20), body, bytes(68, 0x22), apeBlock(100, 0),
          text("LYRICSBEGININD0000211000026LYRICS200"), id3v1()}),
     body},
    {"TwentyBytesStartingWithTag", cat({text("TAG"), audio(17)}), cat({text("TAG"), audio(17)})},
};

class tagRemoval : public specialFileTest, public ::testing::WithParamInterface<tagCase> {};

TEST_P(tagRemoval, TagsAreStrippedFromTheLoadedFile) {
    const std::string path = dir.file("f.mp3", GetParam().file);
    holder h("intro");
    h.loadFile(utf8(path), 128, 16377, 0x7000, "");
    // The raw buffer must equal the kept bytes exactly, so one byte too many or too few at either
    // end fails.
    EXPECT_EQ(raw(h), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(all, tagRemoval, ::testing::ValuesIn(tagCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- framed copy and shared buffers ------------------------------------------------------------------

std::vector<size_t> messageLengths(const bytes &b, unsigned short type) {
    std::vector<size_t> out;
    size_t at = 0;
    // Stops when less than an empty message is left; the check after the loop then fails if bytes
    // remain over or a length ran past the end.
    while (at + framedMessage::overhead <= b.size()) {
        EXPECT_EQ(b[at], framedMessage::syncByte);
        EXPECT_EQ(((b[at + 2] << 8) | b[at + 3]), type);
        const size_t len = (size_t(b[at + 4]) << 8) | b[at + 5];
        out.push_back(len);
        at += len + framedMessage::overhead;
    }
    EXPECT_EQ(at, b.size());
    return out;
}

struct frameCase {
    const char *name;
    size_t length;
    unsigned maxPayload;
    std::vector<size_t> messages;
};

// 70000 does not fit in 16 bits and would turn into 4464 if cut to them, so the row shows that the
// limit is lowered to 16377 instead. A limit of 0 counts as 1, or framing would never advance.
const frameCase frameCases[] = {
    {"FortyThousandBytes", 40000, 16377, {16377, 16377, 7246}},
    {"LimitAboveFrameMaximum", 20000, 70000, {16377, 3623}},
    {"ZeroLimitStillAdvances", 3, 0, {1, 1, 1}},
};

class framedCopy : public ::testing::TestWithParam<frameCase> {};

TEST_P(framedCopy, FramedCopyCarriesAtMostTheLimitPerMessage) {
    const frameCase &c = GetParam();
    holder h("backup");
    const bytes data = audio(c.length);
    h.setData(data, c.maxPayload, 0x7000);
    const bytes f = framed(h);
    EXPECT_EQ(messageLengths(f, 0x7000), c.messages);
    // Each message adds 7 bytes, so 40000 bytes in three messages become 40021.
    EXPECT_EQ(f.size(), c.length + c.messages.size() * framedMessage::overhead);
    EXPECT_EQ(raw(h), data);
}

INSTANTIATE_TEST_SUITE_P(all, framedCopy, ::testing::ValuesIn(frameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(specialFileData, FramedCopyOfFortyThousandBytesIs40021) {
    holder h("intro");
    h.setData(audio(40000), 16377, 0x7000);
    EXPECT_EQ(h.getFramedFileData()->size(), 40021u);
}

TEST(specialFileData, ReadersShareOneBufferAndKeepTheOldFileAcrossSetData) {
    holder h("intro");
    const bytes first = audio(1000);
    h.setData(first, 16377, 0x7000);
    holder::buffer_t rawA, framedA, rawB, framedB;
    // Both buffers are fetched in one call, so that a reader gets a raw and a framed copy of the
    // same file.
    h.getData(rawA, framedA);
    h.getData(rawB, framedB);
    EXPECT_EQ(rawA.get(), rawB.get()); // one buffer, not a copy per reader
    EXPECT_EQ(framedA.get(), framedB.get());

    const bytes second = audio(10);
    // The holder switches to new buffers and does not write into the old ones, so a reader in the
    // middle of a file can finish it unchanged.
    h.setData(second, 16377, 0x7000);
    EXPECT_EQ(*rawA, first);
    EXPECT_EQ(framedA->size(), 1007u);
    EXPECT_EQ(raw(h), second);
    EXPECT_EQ(framed(h).size(), 17u);

    // Clearing is done with empty data; the buffers are then empty but can still be dereferenced.
    h.setData({}, 16377, 0x7000);
    EXPECT_TRUE(raw(h).empty());
    EXPECT_TRUE(framed(h).empty());
    EXPECT_FALSE(h.hasData());
    EXPECT_EQ(*rawB, first);
}

// ---- set-up of a stream ----------------------------------------------------------------------------

TEST_F(specialFileTest, StreamSetupLoadsItsOwnOrTheGlobalFiles) {
    // Three different lengths, so a mix-up between the files shows in the comparison.
    const bytes globalIntro = audio(100), ownIntro = audio(200), backup = audio(300);
    dir.file("global64.mp3", globalIntro);
    const std::string own = dir.file("own.mp3", ownIntro);
    const std::string backupPath = dir.file("backup.mp3", backup);
    // The pattern becomes global64.mp3 through the bitrate of 64 that the streams get below.
    setOption("introfile", dir.path() + "/global%d.mp3");
    // As the file loader stores per-stream values (nothing else touches the configuration here).
    globalConfig().assign_stream_introFile(3, utf8(own));
    globalConfig().assign_stream_introFile(5, ""); // set, even though empty: no intro for stream 5
    setOption("backupfile", backupPath);
    setOption("buffertype", "0");
    setOption("fixedbuffersize", "4096");

    struct expectation {
        unsigned long sid;
        bytes intro;
    };
    // Stream 3 has its own intro, stream 4 has none set and falls back to the global one, and
    // stream 5 has an empty one set, which must not fall back.
    for (const expectation &e : {expectation{3, ownIntro}, expectation{4, globalIntro}, expectation{5, {}}}) {
        SCOPED_TRACE(e.sid);
        streamData *s = T::makeUnregistered(e.sid);
        // Filled in before set-up, which takes the bitrate for the file name and the payload limit
        // and type for the framed copy.
        T::editInfo(s, [](streamData::streamInfo &i) {
            i.bitrate = 64;
            i.maxPayloadSize = 50;
            i.dataType = 0x7001;
        });
        T::setupBuffers(s);
        EXPECT_EQ(raw(s->getIntroFile()), e.intro);
        EXPECT_EQ(raw(s->getBackupFile()), backup);
        // 300 bytes at 50 per message make six messages. The parentheses matter: with braces the
        // vector would hold the two values 6 and 50.
        EXPECT_EQ(messageLengths(framed(s->getBackupFile()), 0x7001), std::vector<size_t>(6, 50));
        EXPECT_EQ(s->getIntroFile().getKind().toStdString(), "intro");
        EXPECT_EQ(s->getBackupFile().getKind().toStdString(), "backup");
        // This fixture keeps no list of streams, so each is destroyed in the round that made it.
        T::destroyUnregistered(s);
    }
}

} // namespace
