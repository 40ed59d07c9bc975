// The framed source's data phase over loopback against a real stream: intro and backup transfers with their
// replies and log lines, audio and pass-through messages into the rings and the content type they imply,
// other types, flush and terminate; metadata reassembled from fragments, what is logged on delivery, and
// the bounds on what one connection may hold while reassembling.
#include "sources/protocol_mrdx2Source.h"

#include "sources/mrdx2SourceTestKit.h"
#include "streams/streamData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace mrdx2SourceTestKit;

namespace {

std::string plain(const utf8 &t) { return std::string(t.begin(), t.end()); }
// Dereferences the buffer without a check, so a holder that is cleared or was never filled must
// still hand out a buffer, an empty one.
std::string text(const streamData::specialFileData::buffer_t &b) { return std::string(b->begin(), b->end()); }

// Stream 1 held for the test's checks, given back at the end.
struct heldStream {
    // The tests build this after standBy(), when stream 1 has its source, and assert that s is not
    // null before using it. Declared after the encoder, it is also released before the encoder
    // goes.
    heldStream() : s(streamData::accessStream(1)) {}
    ~heldStream() {
        if (s)
            streamData::releaseStream(utf8("test "), s);
    }
    streamData *s;
};

// A metadata fragment: id, span and index (big-endian) in front of its piece.
std::string fragment(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string &data) {
    // Six header bytes go before the data: id 1, span 3, index 2 and "cd" give 00 01 00 03 00 02
    // and then cd, eight bytes in all. Nothing is checked here, so the cases can also build spans
    // and indexes the source refuses.
    std::string h;
    for (uint16_t v : {id, span, index}) {
        h += static_cast<char>(v >> 8);
        h += static_cast<char>(v & 0xFF);
    }
    return framedMessage(type, h + data);
}

// 0x1050 opens or clears a transfer and is answered; 0x1051 carries file bytes and is not.
// Expected replies therefore count the starts alone.
std::string start(const std::string &payload) { return framedMessage(0x1050, payload); }
std::string piece(const std::string &payload) { return framedMessage(0x1051, payload); }
// Without an argument this is the answer to start(); the content type (0x1040) and flush (0x1006)
// messages get the same text under their own type.
std::string ack(uint16_t type = 0x1050) { return framedReply(type, "ACK"); }

// The case tables hold bare texts; this puts the sid=1 prefix on them so they compare with whole
// log lines.
std::vector<std::string> withPrefix(const std::vector<std::string> &texts) {
    std::vector<std::string> out;
    for (const std::string &t : texts)
        out.push_back(prefix1 + t);
    return out;
}

class mrdx2SourceData : public mrdx2SourceTest {
protected:
    // This source's lines of a type (the stream logs its own, without the prefix).
    std::vector<std::string> sourceTexts(const std::string &type) {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start, so a line that merely
        // contains the prefix further on is left out.
        for (const std::string &t : log.texts(type))
            if (t.rfind(prefix1, 0) == 0)
                out.push_back(t);
        return out;
    }
    // Lines of a type whose text (after the prefix) begins with begin.
    std::vector<std::string> linesStarting(const std::string &type, const std::string &begin) {
        // Unlike sourceTexts(), this cuts the prefix off, so the result compares directly with the
        // bare texts of a table.
        std::vector<std::string> out;
        for (const std::string &t : log.texts(type))
            if (t.rfind(prefix1 + begin, 0) == 0)
                out.push_back(t.substr(prefix1.size()));
        return out;
    }
};

// ---- intro and backup files ------------------------------------------------------------------------------

struct FileCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> messages;
    // The answers joined in the order of the messages. A refused start adds its NAK here just as
    // an accepted one adds its ACK.
    std::string replies;
    std::string intro, backup;       // what the holders keep at the end
    // Errors and warnings are compared as whole lists in order, so an unexpected line fails the
    // case as well as a missing one.
    std::vector<std::string> errors; // after the prefix
    std::vector<std::string> warnings;
    std::vector<std::string> infos; // among the INFO lines
};

const std::string kilobyte = std::string(512, 'a') + std::string(512, 'b');

// Sizes are tried on both sides of the limit: 30000000 is accepted and 30000001 refused, or 100
// and 101 when configured. "-1" and "99999999999" both end up as 4294967295, the largest 32-bit
// value, and so fail the same size check. In "intro:2\0:9" the explicit length 10 keeps the zero
// byte in the message; the digits end there, the size is 2, and the later "cd" finds no transfer
// running. A size refusal drops the "ab" already collected, while a refused word or form leaves
// "abc" waiting for "def".
const FileCase fileCases[] = {
    {"WordIsLowerCasedAndPiecesJoin",
     {},
     {start("Intro:512"), piece(kilobyte.substr(0, 200)), piece(kilobyte.substr(200, 200)),
      piece(kilobyte.substr(400, 112))},
     ack(),
     kilobyte.substr(0, 512),
     "",
     {},
     {},
     {"Beginning intro file transfer of size 512 bytes.", "Intro file transfer complete."}},
    {"ZeroOrNoDigitsClear",
     {},
     {start("intro:3"), piece("abc"), start("intro:0"), start("backup:2"), piece("xy"), start("backup:")},
     ack() + ack() + ack() + ack(),
     "",
     "",
     {},
     {},
     {"Intro file transfer complete.", "Clearing intro file.", "Backup file transfer complete.",
      "Clearing backup file."}},
    {"SizeLimitAndNegativeOrHugeCounts",
     {},
     {start("backup:30000000"), start("backup:30000001"), start("intro:-1"), start("intro:99999999999")},
     ack() + framedReply(0x1050, "NAK:Size Error") + framedReply(0x1050, "NAK:Size Error") +
         framedReply(0x1050, "NAK:Size Error"),
     "",
     "",
     {"Bad special file size 30000001. Parse error.", "Bad special file size 4294967295. Parse error.",
      "Bad special file size 4294967295. Parse error."},
     {},
     {"Beginning backup file transfer of size 30000000 bytes."}},
    {"ConfiguredSizeLimit",
     {{"maxspecialfilesize", "100"}},
     {start("intro:101"), start(" +100"), start("intro: +100")},
     framedReply(0x1050, "NAK:Size Error") + framedReply(0x1050, "NAK:Parse Error") + ack(),
     "",
     "",
     {"Bad special file size 101. Parse error.", "Bad mrdx packet 4176. Parse error."},
     {},
     {"Beginning intro file transfer of size 100 bytes."}},
    {"RefusedWordOrFormLeavesTheTransferRunning",
     {},
     {start("intro:6"), piece("abc"), start("video:5"), start("intro5"), piece("def")},
     ack() + framedReply(0x1050, "NAK:Type Error") + framedReply(0x1050, "NAK:Parse Error"),
     "abcdef",
     "",
     {"Bad mrdx packet 4176 Special file type (video) is not supported",
      "Bad mrdx packet 4176. Parse error."},
     {},
     {"Intro file transfer complete."}},
    {"PiecesWhileIdleAreDropped",
     {},
     {piece("xyz"), start(std::string("intro:2\0:9", 10)), piece("ab"), piece("cd")},
     ack(),
     "ab",
     "",
     {},
     {},
     {"Beginning intro file transfer of size 2 bytes."}},
    {"SurplusIsCut",
     {},
     {start("backup:3"), piece("abcdef")},
     ack(),
     "",
     "abc",
     {},
     {"Received too many bytes during special file transfer for backup. Data will be truncated"},
     {"Backup file transfer complete."}},
    {"SizeRefusalAbandonsTheTransfer",
     {},
     {start("intro:4"), piece("ab"), start("intro:30000001"), piece("cd")},
     ack() + framedReply(0x1050, "NAK:Size Error"),
     "",
     "",
     {"Bad special file size 30000001. Parse error."},
     {},
     {}},
    {"NewStartBeginsAgain",
     {},
     {start("intro:4"), piece("ab"), start("backup:2"), piece("xy")},
     ack() + ack(),
     "",
     "xy",
     {},
     {},
     {"Backup file transfer complete."}},
};

// googletest finds this by argument type and prints the case's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class mrdx2SourceFiles : public mrdx2SourceData, public ::testing::WithParamInterface<FileCase> {};

TEST_P(mrdx2SourceFiles, TransfersAnswersAndStores) {
    const FileCase &c = GetParam();
    // Options must be loaded before the encoder is built, because its constructor already steps
    // the source.
    for (const auto &[k, v] : c.options)
        set(k, v);
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    heldStream held;
    ASSERT_NE(held.s, nullptr);
    // send() returns once the source has read the bytes and finished its replies, so the messages
    // take effect one after the other.
    for (const std::string &m : c.messages)
        e.send(m);
    // Waits for the expected number of bytes and then takes whatever else is there, so a surplus
    // reply makes the comparison fail too.
    EXPECT_EQ(e.received(c.replies.size()), c.replies);
    EXPECT_FALSE(e.src->done);

    // Both holders are checked in each case, so bytes that reach the wrong one, or a partial file
    // stored too early, show up here.
    EXPECT_EQ(text(held.s->getIntroFile().getFileData()), c.intro);
    EXPECT_EQ(text(held.s->getBackupFile().getFileData()), c.backup);
    EXPECT_EQ(sourceTexts("ERROR"), withPrefix(c.errors));
    EXPECT_EQ(sourceTexts("WARN"), withPrefix(c.warnings));
    // INFO lines are only searched for, not compared as a list, since the connection logs others
    // besides those named in the case.
    const std::vector<std::string> infos = log.texts("INFO");
    for (const std::string &t : c.infos)
        EXPECT_NE(std::find(infos.begin(), infos.end(), prefix1 + t), infos.end()) << t;
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, mrdx2SourceFiles, ::testing::ValuesIn(fileCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(mrdx2SourceData, FileIsStoredWhenCompleteAndKeptWhenTheSourceLeavesMidTransfer) {
    encoder e;
    // The content type is sent before standby so that the stream's audio type is known when the
    // file is framed: audio/ogg leads to type 0x8004 below.
    ASSERT_EQ(e.standBy(framedMessage(0x1040, "audio/ogg"), ack(0x1040).size()),
              keyAck + allow + ack(0x1040) + dataMode);
    heldStream held;
    ASSERT_NE(held.s, nullptr);
    // Two of the four announced bytes: they are kept aside, and the holder stays empty until the
    // other two arrive.
    e.send(start("intro:4") + piece("ab"));
    EXPECT_EQ(text(held.s->getIntroFile().getFileData()), "");
    e.send(piece("cd"));
    EXPECT_EQ(text(held.s->getIntroFile().getFileData()), "abcd");
    // Framed as the stream's audio for v2 listeners.
    EXPECT_EQ(text(held.s->getIntroFile().getFramedFileData()), framedMessage(0x8004, "abcd"));

    // A second transfer is left half done, with "abcd" from the first one already in the holder.
    e.send(start("intro:4") + piece("wx"));
    // Takes the ACKs of both starts before closing. Closing a TCP socket with unread bytes makes
    // Linux reset the connection, and the source would then see an error instead of an orderly
    // end.
    e.received(2 * ack().size());
    e.pair.closeFar();
    e.src->runToEnd();
    EXPECT_FALSE(streamData::isSourceConnected(1));
    // The unfinished "wx" neither replaces nor clears the stored file; the held stream lets this
    // be checked after its source has gone.
    EXPECT_EQ(text(held.s->getIntroFile().getFileData()), "abcd");
}

// ---- audio, pass-through, other types, flush, terminate
// ----------------------------------------------------

TEST_F(mrdx2SourceData, FirstAudioTypeNamesTheContentTypeOfASourceThatSentNone) {
    struct Case {
        std::string mime; // sent before standby, empty: none
        // Sent in this order on one connection. The first type that implies a content type
        // decides: 0x8000 implies none, so in the third case 0x8004 sets audio/ogg and the later
        // 0x7000 does not change it.
        std::vector<uint16_t> types;
        std::string contentType;
    } cases[] = {
        {"", {0x7000, 0x8004}, "audio/mpeg"},
        {"", {0x8000}, ""},
        {"", {0x8000, 0x8004, 0x7000}, "audio/ogg"},
        {"", {0x8001}, "audio/aacp"},
        {"", {0x8003}, "audio/aacp"},
        {"audio/aac", {0x7000}, "audio/aacp"},
    };
    // Each case has its own connection to stream 1. The second expects no content type although
    // the first ended with audio/mpeg, so the type must not carry over from one source to the
    // next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mime + " " + std::to_string(c.types.front()));
        encoder e;
        if (c.mime.empty())
            ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
        else
            ASSERT_EQ(e.standBy(framedMessage(0x1040, c.mime), ack(0x1040).size()),
                      keyAck + allow + ack(0x1040) + dataMode);
        for (uint16_t t : c.types)
            e.send(framedMessage(t, "audio"));
        EXPECT_EQ(plain(streamData::getStreamContentType(1)), c.contentType);
        EXPECT_EQ(e.received(), "");
    }
}

TEST_F(mrdx2SourceData, AudioFeedsBothRingsAndPassThroughOnlyTheFramedOne) {
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    heldStream held;
    ASSERT_NE(held.s, nullptr);
    struct Case {
        uint16_t type;
        std::string payload;
        // The v1 ring takes the bare payload and the v2 ring the whole framed message.
        // Pass-through types, tried here with 0x5000 and 0x6FFF, must leave v1 unchanged, hence
        // the empty string.
        std::string v1, v2; // what each ring gains
    } cases[] = {
        {0x7000, "first audio", "first audio", framedMessage(0x7000, "first audio")},
        {0x5000, "pass", "", framedMessage(0x5000, "pass")},
        {0x6FFF, "thru", "", framedMessage(0x6FFF, "thru")},
        {0x8000, "other audio", "other audio", framedMessage(0x8000, "other audio")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The totals serve as read positions. Taken before the send, they make the copies below
        // return only what this message added.
        uint32_t v1 = held.s->getV1Total(), v2 = held.s->getV2Total();
        e.send(framedMessage(c.type, c.payload));
        std::vector<unsigned char> got1, got2;
        bool overrun = false;
        // Moves the position on by the bytes received and ends when nothing more is there; for a
        // pass-through message the v1 loop ends at the first call.
        while (held.s->copyV1Span(v1, 1 << 20, got1, overrun) > 0)
            v1 += static_cast<uint32_t>(got1.size());
        while (held.s->copyV2Span(v2, 1 << 20, got2, overrun) > 0)
            v2 += static_cast<uint32_t>(got2.size());
        EXPECT_EQ(std::string(got1.begin(), got1.end()), c.v1);
        EXPECT_EQ(std::string(got2.begin(), got2.end()), c.v2);
    }
    EXPECT_EQ(e.received(), "");
}

TEST_F(mrdx2SourceData, OtherTypesAreRefusedOrDroppedAndTheSourceStays) {
    set("mrdx2sourcedebug", "1");
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    // 0x1004 was valid during setup but is out of sequence in the data phase. 0x2000 and 0x2FFF
    // are dropped: they are logged as errors like the others but get no reply.
    for (uint16_t t : {0x1002, 0x1004, 0x2000, 0x2FFF, 0x0001})
        e.send(framedMessage(t, "x"));
    const std::string replies = framedReply(0x1002, "NAK:Unsupported packet type") +
                                framedReply(0x1004, "NAK:Unsupported packet type") +
                                framedReply(0x0001, "NAK:Unsupported packet type");
    EXPECT_EQ(e.received(replies.size()), replies);
    // The log gives the types in decimal: 4098 is 0x1002, 8192 is 0x2000 and 12287 is 0x2FFF.
    EXPECT_EQ(sourceTexts("ERROR"),
              withPrefix({"Unknown or out of sequence packet 4098", "Unknown or out of sequence packet 4100",
                          "Unknown or out of sequence packet 8192", "Unknown or out of sequence packet 12287",
                          "Unknown or out of sequence packet 1"}));
    // Five refused messages in a row must not cost the source its connection or its stream.
    EXPECT_FALSE(e.src->done);
    EXPECT_EQ(streamData::totalStreams(), 1u);
    // Pass-through logs its trace under the debug option.
    e.send(framedMessage(0x5000, "p"));
    EXPECT_EQ(log.count(prefix1 + "Pass thru metadata"), 1);
}

TEST_F(mrdx2SourceData, DataPhaseWaitsWithStreamOnesTimeOutAndWithoutOneWhenItIsOff) {
    struct Case {
        const char *autodumptime;
        int timeout;
    } cases[] = {{"7", 7}, {"0", 0}};
    // set() appends to the same configuration text, so in the second pass the file holds
    // autodumptime=7 and then autodumptime=0, and the later line has to win.
    for (const Case &c : cases) {
        set("autodumptime", c.autodumptime);
        encoder e;
        ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
        e.send(framedMessage(0x7000, "audio"));
        // Looks at the slice result left after the audio was read. Zero means that the source asks
        // for no time-out and is woken by its socket alone.
        EXPECT_EQ(e.src->last.timeoutSeconds, c.timeout) << c.autodumptime;
        EXPECT_EQ(e.src->last.readSockets.size(), 1u);
    }
}

TEST_F(mrdx2SourceData, TerminateEndsWithoutAReply) {
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    e.send(framedMessage(0x1005, ""));
    // Terminate is an ordinary end: the handler reports done and throws nothing, so failed stays
    // false.
    EXPECT_TRUE(e.src->done);
    EXPECT_FALSE(e.src->failed);
    // The driver keeps a finished handler until end(). Deleting it here runs its destructor before
    // the connection state and the closing log lines are checked.
    e.src->end();
    EXPECT_EQ(e.received(), "");
    EXPECT_FALSE(streamData::isSourceConnected(1));
    EXPECT_EQ(log.count(prefix1 + "Terminate"), 1);
    EXPECT_EQ(log.count(prefix1 + "Quorvane 2 source disconnected."), 1);
}

TEST_F(mrdx2SourceData, FlushEmptiesTheStreamsMetadataAndThePartialMessages) {
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    heldStream held;
    ASSERT_NE(held.s, nullptr);
    // The title is put on the stream directly, so the flush must also empty metadata that did not
    // come through this source's messages.
    held.s->addV1Metadata(utf8("Song"), utf8());
    // The first message has span 1 and is cached at once. The second is half of a span of 2 and
    // stays in its reassembly slot.
    e.send(fragment(0x4000, 1, 1, 1, "img") + fragment(0x4001, 1, 2, 1, "pn"));
    std::vector<unsigned char> art;
    ASSERT_EQ(held.s->getCachedArtwork(0, art), 0);
    ASSERT_EQ(std::string(art.begin(), art.end()), "img");

    e.send(framedMessage(0x1006, ""));
    EXPECT_EQ(e.received(ack().size()), ack(0x1006));
    EXPECT_EQ(log.count(prefix1 + "Flush cached metadata"), 1);
    // The vector still holds "img" from the check above, so it is empty afterwards only if the
    // call replaces its contents.
    held.s->getCachedArtwork(0, art);
    EXPECT_TRUE(art.empty());
    EXPECT_TRUE(held.s->getV1Metadata(4294967295u).metadataText.empty());

    // The half before the flush is gone: the message needs both fragments again.
    e.send(fragment(0x4001, 1, 2, 2, "g"));
    // Fragment 2 is alone in its slot now. Had "pn" survived the flush, this would have completed
    // "png".
    held.s->getCachedArtwork(0, art);
    EXPECT_TRUE(art.empty());
    // Fragment 1 joins the "g" still waiting and gives "png". Its id is 2 and not 1, which does
    // not matter, as slots go by type.
    e.send(fragment(0x4001, 2, 2, 1, "pn"));
    held.s->getCachedArtwork(0, art);
    EXPECT_EQ(std::string(art.begin(), art.end()), "png");
}

// ---- metadata reassembly ---------------------------------------------------------------------------------

struct ReassemblyCase {
    const char *name;
    std::vector<std::string> fragments;
    // Compared as a whole list, so an empty list means that nothing may be completed.
    std::vector<std::string> delivered; // the completion lines, after the prefix
    std::vector<std::string> errors;
    // Only searched for among the DEBUG lines; the default lets a case leave it out.
    std::vector<std::string> debug{}; // among the DEBUG lines
};

// This completion line comes with the debug option on. The type follows in hexadecimal, and the
// content begins on a new line after "content=".
const std::string got = "Got complete metadata message type=0x";

// Spans run from 1 to 32 and indexes from 1 to the span; 0, 33 and index 3 of 2 are refused
// without touching the "a" already held. Six header bytes with no data make a valid empty message,
// five bytes do not. In SameTypeInterleavedResetEachOther the spans go 2, 3, 2, 3, so each
// fragment after the first restarts the slot and nothing completes. In RepeatedIndexStartsAgain
// the second index 1 discards "a" and "b", leaving XYZ.
const ReassemblyCase reassemblyCases[] = {
    {"InOrder",
     {fragment(0x3000, 1, 3, 1, "ab"), fragment(0x3000, 1, 3, 2, "cd"), fragment(0x3000, 1, 3, 3, "ef")},
     {got + "3000 [6 bytes] id=1 span=3 content=\nabcdef"},
     {},
     {"Cacheable metadata received type=0x3000", "Cacheable metadata reset due to span change [3,0]"}},
    {"OutOfOrder",
     {fragment(0x3000, 1, 3, 3, "ef"), fragment(0x3000, 1, 3, 1, "ab"), fragment(0x3000, 1, 3, 2, "cd")},
     {got + "3000 [6 bytes] id=1 span=3 content=\nabcdef"},
     {}},
    {"SpanOne", {fragment(0x3abc, 9, 1, 1, "x")}, {got + "3abc [1 bytes] id=9 span=1 content=\nx"}, {}},
    {"BadHeadersTouchNoSlot",
     {fragment(0x3000, 1, 2, 1, "a"), fragment(0x3000, 1, 0, 1, "z"), fragment(0x3000, 1, 33, 1, "z"),
      fragment(0x3000, 1, 2, 0, "z"), fragment(0x3000, 1, 2, 3, "z"), fragment(0x3000, 1, 2, 2, "b")},
     {got + "3000 [2 bytes] id=1 span=2 content=\nab"},
     {"Badly formed metadata packet type=0x3000 id=1 span=0 index=1",
      "Badly formed metadata packet type=0x3000 id=1 span=33 index=1",
      "Badly formed metadata packet type=0x3000 id=1 span=2 index=0",
      "Badly formed metadata packet type=0x3000 id=1 span=2 index=3"}},
    {"PayloadOfFiveAndOfSix",
     {framedMessage(0x3000, std::string("\0\1\0\1\0", 5)),
      framedMessage(0x3000, std::string("\0\1\0\1\0\1", 6))},
     {got + "3000 [0 bytes] id=1 span=1 content=\n"},
     {"Badly formed metadata packet type=0x3000 content of packet is too small payloadsize=5"}},
    {"RepeatedIndexStartsAgain",
     {fragment(0x3000, 1, 3, 1, "a"), fragment(0x3000, 1, 3, 2, "b"), fragment(0x3000, 2, 3, 1, "X"),
      fragment(0x3000, 2, 3, 2, "Y"), fragment(0x3000, 2, 3, 3, "Z")},
     {got + "3000 [3 bytes] id=2 span=3 content=\nXYZ"},
     {},
     {"Cacheable metadata reset due to duplicate fragment"}},
    {"SpanChangeStartsAgain",
     {fragment(0x3000, 1, 3, 1, "a"), fragment(0x3000, 2, 2, 1, "X"), fragment(0x3000, 2, 2, 2, "Y")},
     {got + "3000 [2 bytes] id=2 span=2 content=\nXY"},
     {},
     {"Cacheable metadata reset due to span change [2,3]"}},
    {"IdSelectsNoSlot",
     {fragment(0x3000, 7, 2, 1, "a"), fragment(0x3000, 8, 2, 2, "b")},
     {got + "3000 [2 bytes] id=8 span=2 content=\nab"},
     {}},
    {"TypesInterleave",
     {fragment(0x3000, 1, 2, 1, "a"), fragment(0x3001, 1, 2, 1, "x"), fragment(0x3000, 1, 2, 2, "b"),
      fragment(0x3001, 1, 2, 2, "y")},
     {got + "3000 [2 bytes] id=1 span=2 content=\nab", got + "3001 [2 bytes] id=1 span=2 content=\nxy"},
     {}},
    {"SameTypeInterleavedResetEachOther",
     {fragment(0x3000, 1, 2, 1, "a"), fragment(0x3000, 2, 3, 1, "x"), fragment(0x3000, 1, 2, 2, "b"),
      fragment(0x3000, 2, 3, 2, "y")},
     {},
     {}},
    {"ArtworkCompletionLineHasNoContent",
     {fragment(0x4101, 1, 2, 2, "ng"), fragment(0x4101, 1, 2, 1, "p")},
     {got + "4101 [3 bytes] id=1 span=2"},
     {}},
    {"ControlBytesOfTheContentAreMasked",
     {fragment(0x3000, 1, 1, 1, "a\r\nb")},
     {got + "3000 [4 bytes] id=1 span=1 content=\na??b"},
     {}},
};

// Prints the name, since the fragments hold binary headers that would be unreadable in a failure
// message.
void PrintTo(const ReassemblyCase &c, std::ostream *os) { *os << c.name; }

class mrdx2SourceReassembly : public mrdx2SourceData, public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(mrdx2SourceReassembly, DeliversCompleteMessagesOnce) {
    const ReassemblyCase &c = GetParam();
    set("mrdx2sourcedebug", "1");
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    // Each fragment goes out on its own, so the source has dealt with one before the next arrives
    // and the order in the table is the order of arrival.
    for (const std::string &f : c.fragments)
        e.send(f);
    EXPECT_EQ(linesStarting("INFO", "Got complete metadata message"), c.delivered);
    // Refused fragments are errors; restarts of a slot are only debug lines, so cases with resets
    // expect an empty list here.
    EXPECT_EQ(sourceTexts("ERROR"), withPrefix(c.errors));
    const std::vector<std::string> debug = log.texts("DEBUG");
    for (const std::string &t : c.debug)
        EXPECT_NE(std::find(debug.begin(), debug.end(), prefix1 + t), debug.end()) << t;
    EXPECT_EQ(e.received(), ""); // never answered
    EXPECT_FALSE(e.src->done);
}

INSTANTIATE_TEST_SUITE_P(Cases, mrdx2SourceReassembly, ::testing::ValuesIn(reassemblyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(mrdx2SourceData, DeliveryLinesAndArtworkWithTheDebugOptionOff) {
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    heldStream held;
    ASSERT_NE(held.s, nullptr);
    // TPE1 and TIT2 are joined as artist, dash, title in the log line of the first case.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Title</TIT2>"
                            "<TPE1>Artist</TPE1></metadata>";
    struct Case {
        std::string message;
        std::string line;
        // Types 0x40xx fill image 0, the stream artwork, and types 0x41xx image 1, the playing
        // artwork.
        int which;         // cached image to look at, -1 none
        std::string image; // what it holds after
        // The code is the low byte of the message type: 0x4107 gives 7 even though its mime type
        // is unknown. A cleared image reports 0.
        int code;          // its type code
    } cases[] = {
        {fragment(0x3902, 1, 1, 1, xml), "Title update [Artist - Title]", -1, "", 0},
        {fragment(0x4001, 1, 1, 1, "png!"), "Stream artwork update [mime=image/png, 4 bytes]", 0, "png!", 1},
        {fragment(0x4003, 1, 1, 1, "gif"), "Stream artwork update [mime=image/gif, 3 bytes]", 0, "gif", 3},
        {fragment(0x4107, 1, 1, 1, "odd"), "Playing artwork update [mime=unknown, 3 bytes]", 1, "odd", 7},
        {fragment(0x4100, 1, 1, 1, "jpg"), "Playing artwork update [mime=image/jpeg, 3 bytes]", 1, "jpg", 0},
        {fragment(0x4100, 1, 1, 1, ""), "Playing artwork cleared", 1, "", 0},
        {fragment(0x4000, 1, 1, 1, ""), "Stream artwork cleared", 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Empties the capture so that the comparison below sees the lines of this message alone.
        log.take();
        e.send(c.message);
        // Exactly one INFO line per message: with the debug option off the general completion line
        // must not appear.
        EXPECT_EQ(sourceTexts("INFO"), withPrefix({c.line}));
        if (c.which >= 0) {
            std::vector<unsigned char> image;
            EXPECT_EQ(held.s->getCachedArtwork(c.which, image), c.code);
            EXPECT_EQ(std::string(image.begin(), image.end()), c.image);
        }
    }
    // The last two cases were empty messages, so the framed copies for v2 listeners must be gone
    // along with the cached images. Moving those cases up would break this check.
    EXPECT_TRUE(held.s->getV2PlayingArtMetadata(4294967295u).empty());
    EXPECT_TRUE(held.s->getV2StreamArtMetadata(4294967295u).empty());
}

TEST_F(mrdx2SourceData, EmptyPlayingArtworkClearsItWithTheDebugOptionOnToo) {
    set("mrdx2sourcedebug", "1");
    encoder e;
    ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
    heldStream held;
    ASSERT_NE(held.s, nullptr);
    e.send(fragment(0x4100, 1, 1, 1, "jpg"));
    // Shows that there is something to clear; otherwise the check for emptiness at the end would
    // prove nothing.
    ASSERT_FALSE(held.s->getV2PlayingArtMetadata(4294967295u).empty());
    // Both fragments are empty and arrive in reverse order. The artwork is cleared when the
    // message is complete, with 0 bytes in total.
    e.send(fragment(0x4100, 1, 2, 2, "") + fragment(0x4100, 1, 2, 1, ""));
    std::vector<unsigned char> image;
    held.s->getCachedArtwork(1, image);
    EXPECT_TRUE(image.empty());
    EXPECT_TRUE(held.s->getV2PlayingArtMetadata(4294967295u).empty());
    EXPECT_EQ(log.count(prefix1 + got + "4100 [0 bytes] id=1 span=2"), 1);
}

TEST_F(mrdx2SourceData, PartialMessagesStayBoundedAndTheOldestGoFirst) {
    const std::string big(16000, 'q');
    struct Case {
        const char *name;
        // The types are partial messages with separate slots. With 65 of them, the last goes over
        // the limit of 64 and the slot of 0x4000 is given up.
        int types;     // partial messages opened, of types 0x4000 on
        int fragments; // fragments of `bytes` each per type
        // In the second case a type holds 30 * 16000 = 480000 bytes. Eight types make 3840000, and
        // the 23rd fragment of the ninth passes 4194304, so the oldest goes; the tenth type forces
        // out another.
        std::size_t bytes;
        // Larger than the number of fragments sent at first, so the messages stay incomplete until
        // the loop further down sends the rest.
        int span;
    } cases[] = {
        {"SixtyFivePartialTypes", 65, 1, 1, 2},
        {"ThreeHundredLargeFragments", 10, 30, big.size(), 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        encoder e;
        ASSERT_EQ(e.standBy(), keyAck + allow + dataMode);
        for (int t = 0; t < c.types; ++t)
            for (int f = 1; f <= c.fragments; ++f)
                e.send(fragment(static_cast<uint16_t>(0x4000 + t), 1, static_cast<uint16_t>(c.span),
                                static_cast<uint16_t>(f), big.substr(0, c.bytes)));
        // One warning is expected although the second case drops slots more than once: the
        // overflow is reported once per connection.
        const auto warnings = sourceTexts("WARN");
        EXPECT_EQ(
            warnings,
            withPrefix({"Too much incomplete metadata (over 64 messages or 4194304 bytes): oldest dropped"}));
        // The first type's collection was given up; the last one's completes.
        for (uint16_t type : {uint16_t(0x4000), static_cast<uint16_t>(0x4000 + c.types - 1)})
            for (int f = c.fragments + 1; f <= c.span; ++f)
                e.send(fragment(type, 1, static_cast<uint16_t>(c.span), static_cast<uint16_t>(f), "z"));
        // The missing fragments alone cannot complete 0x4000, whose earlier ones were dropped, so
        // the single update comes from the last type.
        const auto updates = linesStarting("INFO", "Stream artwork update");
        ASSERT_EQ(updates.size(), 1u);
        // First case: 1 * 1 + (2 - 1) = 2 bytes. Second case: 16000 * 30 + (32 - 30) = 480002
        // bytes, the added ones being the "z" fragments.
        const std::size_t joined =
            c.bytes * static_cast<std::size_t>(c.fragments) + static_cast<std::size_t>(c.span - c.fragments);
        EXPECT_EQ(updates[0], "Stream artwork update [mime=unknown, " + std::to_string(joined) + " bytes]");
        // Deletes the handler before the log is emptied, so that neither its closing lines nor
        // this case's warning are counted in the next case.
        e.src->end();
        log.take();
    }
}

} // namespace
