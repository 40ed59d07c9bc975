// The framed relay reader against a fake framed upstream: what the response head leads to (a stream, a
// retried error or a NAK the upstream receives), how framed messages reach the stream however they are
// sliced, metadata reassembly with its restarts, skips and bound, and what a close, a failure and a returning
// source lead to.
#include "foundation/complaintLimiter.h"
#include "relays/framedUpstream.h"
#include "relays/relayTestKit.h"
#include "service/sliceBudget.h"
#include "streams/streamDataTestAccess.h"

#include "service/threadedRunner.h"

#include <algorithm>
#include <optional>

using namespace relayTestKit;
using testKit::framedMessage;
using testKit::framedReply;

namespace {

// The address is the one in the configured URL and serves as a label here: the reader gets its
// bytes through the socket pair of framedUpstream, not from port 8000.
const std::string relayPrefix = "[RELAY 127.0.0.1:8000 sid=1] ";
const std::string backupPrefix = "[BACKUP 127.0.0.1:8000 sid=1] ";
// Marks a header to be removed. It differs from "", which sends the header with an empty value;
// the MaxMsgMissing and MaxMsgEmpty cases need both.
const std::string absent = "<absent>";
// Logged and stored as "Artist - Title", with TPE1 in front of TIT2. It has to stay longer than 60
// bytes, because the slicing test cuts it at 30 and 60.
const std::string xmlTitle = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Title</TIT2>"
                             "<TPE1>Artist</TPE1></metadata>";

// The message is 7 bytes longer than its payload, so audio(100) makes 107 bytes. The tests use
// both figures: payload for one ring, whole message for the other.
std::string audio(std::size_t bytes, uint16_t type = 0x7000) {
    return framedMessage(type, std::string(bytes, 'a'));
}

class framedReaderTest : public relayTest {
protected:
    // Streams outlive a test unless they are dropped, so they are reset here before the base
    // fixture cleans up.
    void TearDown() override {
        streamDataTestAccess::reset();
        relayTest::TearDown();
    }
    // The extra text is appended as it is, so each option in it needs its own line end, as in
    // "relaydebug=1\n".
    void configureStream(const std::string &extra = "") {
        configure("streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:8000/\n" + extra);
    }
    static std::map<std::string, std::string>
    headWith(const std::vector<std::pair<std::string, std::string>> &c) {
        // Starts from the complete head and applies the changes in order, so a case lists just
        // what differs. Setting a header that is already there replaces its value.
        auto head = framedHead();
        for (const auto &[k, v] : c)
            if (v == absent)
                head.erase(k);
            else
                head[k] = v;
        return head;
    }
    // Reads stream 1 without holding it. The flag for a connected source is handed out through the
    // pointer when the caller passes one.
    static streamData::streamInfo info(bool *connected = nullptr) {
        streamData::streamInfo i;
        streamData::extraInfo e;
        streamData::getStreamInfo(1, i, e);
        if (connected)
            *connected = e.sourceConnected;
        return i;
    }
    // Totals of both rings of stream 1 (0 and 0 without one).
    static std::pair<uint32_t, uint32_t> totals() {
        // A stream obtained here has to be released again. A reference left behind would upset the
        // reference counts that the takeover test compares.
        streamData *s = streamData::accessStream(1);
        if (!s)
            return {0, 0};
        const std::pair<uint32_t, uint32_t> t{s->getV1Total(), s->getV2Total()};
        streamData::releaseStream("[test] ", s);
        return t;
    }
    // Returns the rest of each matching line, in log order, so that expectations can leave out the
    // common start.
    std::vector<std::string> linesStartingWith(const std::string &type, const std::string &start) {
        std::vector<std::string> out;
        for (const std::string &t : log.texts(type))
            if (t.rfind(start, 0) == 0)
                out.push_back(t.substr(start.size()));
        return out;
    }
};

// ---- the response head ----

enum class outcome { stream, retry, nak };

// One set of header changes and what it must lead to. The table fills the fields by position, so a
// new field belongs at the end or every row has to be adapted.
struct HeadCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> changes; // header name, value or absent
    std::string options{};
    outcome result = outcome::stream;
    std::string text{};   // the ERROR after the prefix (retry, nak)
    std::string nak{};    // the refusal the upstream receives
    std::string mime{};   // of the stream made
    int avg = 0, max = 0; // of the stream made
    // The default is also the largest Meridax-Max-Msg accepted; 16378 is refused below.
    int payload = 16377;  // of the stream made
    bool isBackup = false;
    // Zero here and an empty expectedType mean that there is no original source to match, so a
    // backup of another kind is accepted.
    int expectedBitrate = 0;
    std::string expectedType{};
};

// The rows also pin down the order of the checks. Class 7000, 8001, 8003 and 8004 decide the type,
// other values fall back on the content type, and the number is read as hex with or without 0x. A
// backup's type is compared before Meridax-Max-Msg is read. Headers that are missing or out of
// range are retried, while a wrong type or bitrate gets a NAK. Limits include their own value:
// with maxbitrate=128000, 128000 passes and 128001 does not.
const HeadCase headCases[] = {
    {"Class7000IsMpegWhateverTheType",
     {{"content-type", "audio/aacp"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/mpeg",
     128000,
     128000},
    {"Class8001IsAacp",
     {{"meridax-class-type", "8001"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/aacp",
     128000,
     128000},
    {"Class8003IsAacp",
     {{"meridax-class-type", "0x8003"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/aacp",
     128000,
     128000},
    {"Class8004IsOgg",
     {{"meridax-class-type", "8004"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/ogg",
     128000,
     128000},
    {"OtherClassTakesTheContentType",
     {{"meridax-class-type", "9000"}},
     "",
     outcome::stream,
     "",
     "",
     "misc/meridax",
     128000,
     128000},
    {"ClassThatIsNoNumberTakesTheContentType",
     {{"meridax-class-type", "zz"}, {"content-type", "audio/x-example"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/x-example",
     128000,
     128000},
    {"NoClassNoContentType",
     {{"meridax-class-type", absent}, {"content-type", absent}},
     "",
     outcome::retry,
     "No mime-type specified."},
    // The stream keeps its own floor for what it frames; the reader takes the upstream's figure.
    {"MaxMsgSmallest",
     {{"meridax-max-msg", "1"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/mpeg",
     128000,
     128000,
     256},
    {"MaxMsgZero", {{"meridax-max-msg", "0"}}, "", outcome::retry, "Bad Meridax-Max-Msg value 0"},
    {"MaxMsgOneTooMany",
     {{"meridax-max-msg", "16378"}},
     "",
     outcome::retry,
     "Bad Meridax-Max-Msg value 16378"},
    {"MaxMsgMissing", {{"meridax-max-msg", absent}}, "", outcome::retry, "Missing Meridax-Max-Msg header"},
    {"MaxMsgEmpty", {{"meridax-max-msg", ""}}, "", outcome::retry, "Missing Meridax-Max-Msg header"},
    {"BitrateOverridesAvgAndMax",
     {{"meridax-bitrate", "96000"}, {"meridax-avg-bitrate", "1"}, {"meridax-max-bitrate", "2"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/mpeg",
     96000,
     96000},
    {"AvgAndMaxWithoutBitrate",
     {{"meridax-bitrate", absent}, {"meridax-avg-bitrate", "64000"}, {"meridax-max-bitrate", "128000"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/mpeg",
     64000,
     128000},
    {"AvgZero",
     {{"meridax-bitrate", "0"}, {"meridax-max-bitrate", "64000"}},
     "",
     outcome::retry,
     "Bad avg bitrate specified (0)"},
    {"MaxMissing",
     {{"meridax-bitrate", absent}, {"meridax-avg-bitrate", "64000"}},
     "",
     outcome::retry,
     "Bad max bitrate specified (0)"},
    {"LimitExact", {}, "maxbitrate=128000\n", outcome::stream, "", "", "audio/mpeg", 128000, 128000},
    {"LimitOneOver",
     {{"meridax-bitrate", "128001"}},
     "maxbitrate=128000\n",
     outcome::nak,
     "Relay source rejected. Only bitrates up to 128000bps are allowed - detected 128001bps.",
     "NAK:Bit Rate Error"},
    {"StreamLimitBeforeGlobal",
     {},
     "maxbitrate=256000\nstreammaxbitrate_1=64000\n",
     outcome::nak,
     "Relay source rejected. Only bitrates up to 64000bps are allowed - detected 128000bps.",
     "NAK:Bit Rate Error"},
    {"BackupOfAnotherType",
     {},
     "",
     outcome::nak,
     "Backup source rejected. The content type does not match the original stream source - detected "
     "`audio/mpeg' instead of `audio/aacp'.",
     "NAK:Unsupported mime type",
     "",
     0,
     0,
     16377,
     true,
     0,
     "audio/aacp"},
    {"BackupOfAnotherTypeBeforeMaxMsgIsRead",
     {{"meridax-max-msg", absent}},
     "",
     outcome::nak,
     "Backup source rejected. The content type does not match the original stream source - detected "
     "`audio/mpeg' instead of `audio/aacp'.",
     "NAK:Unsupported mime type",
     "",
     0,
     0,
     16377,
     true,
     0,
     "audio/aacp"},
    {"BackupOfAnotherBitrate",
     {},
     "",
     outcome::nak,
     "Backup source rejected. The bitrate does not match the original stream source - detected 128000bps "
     "instead of 64000bps.",
     "NAK:Bit Rate Error",
     "",
     0,
     0,
     16377,
     true,
     64000,
     "audio/mpeg"},
    {"BackupOverTheLimit",
     {},
     "maxbitrate=64000\n",
     outcome::nak,
     "Backup source rejected. Only bitrates up to 64000bps are allowed - detected 128000bps.",
     "NAK:Bit Rate Error",
     "",
     0,
     0,
     16377,
     true},
    {"BackupThatMatches",
     {},
     "",
     outcome::stream,
     "",
     "",
     "audio/mpeg",
     128000,
     128000,
     16377,
     true,
     128000,
     "audio/mpeg"},
    {"BackupWithNothingToMatch",
     {{"meridax-class-type", "8003"}},
     "",
     outcome::stream,
     "",
     "",
     "audio/aacp",
     128000,
     128000,
     16377,
     true},
    {"BackupHeaderErrorIsRetried",
     {{"meridax-max-msg", "0"}},
     "",
     outcome::retry,
     "Bad Meridax-Max-Msg value 0",
     "",
     "",
     0,
     0,
     16377,
     true,
     128000,
     "audio/mpeg"},
};

// GoogleTest finds this by argument type and prints the name of a failing case instead of the raw
// bytes of the struct.
void PrintTo(const HeadCase &c, std::ostream *os) { *os << c.name; }

class framedReaderHead : public framedReaderTest, public ::testing::WithParamInterface<HeadCase> {};

// Each outcome is checked from four sides: the log, the stream, the bytes sent back to the
// upstream, and what is started next. The last one tells the two failures apart, as a retry starts
// a new connector or backup and a NAK starts nothing.
TEST_P(framedReaderHead, HeadMakesAStreamARetryOrANak) {
    const HeadCase &c = GetParam();
    // relaydebug shows each relay connector made ("protocol_relay"); a backup needs its URL.
    configureStream("relaydebug=1\n" + c.options +
                    (c.isBackup ? "streambackupurl_1=http://backup.example.org:8002/\n" : ""));
    // With relaydebug on, counting this line counts the relay connectors that were made.
    const std::string relayMade = relayPrefix + "protocol_relay";
    framedUpstream up(record(1), headWith(c.changes), c.expectedBitrate, c.expectedType, c.isBackup);
    const std::string prefix = c.isBackup ? backupPrefix : relayPrefix;
    const std::string role = c.isBackup ? "backup" : "relay";
    bool connected = false;

    switch (c.result) {
    case outcome::stream: {
        EXPECT_FALSE(up.reader->done);
        EXPECT_TRUE(log.texts("ERROR").empty());
        EXPECT_EQ(log.count(prefix + "Connected to Quorvane 2 source " + role + "."), 1);
        const streamData::streamInfo i = info(&connected);
        EXPECT_TRUE(connected);
        EXPECT_EQ(protocolTestKit::plain(i.contentType), c.mime);
        EXPECT_EQ(i.avgBitrate, c.avg);
        EXPECT_EQ(i.maxBitrate, c.max);
        EXPECT_EQ(i.maxPayloadSize, c.payload);
        EXPECT_EQ(protocolTestKit::plain(i.streamName), "Example Radio");
        EXPECT_EQ(protocolTestKit::plain(i.sourceUserAgent), "Quorvane vTest/linux");
        EXPECT_EQ(streamData::isBackupStream(1), c.isBackup);
        // A backup of a relayed stream starts the relay again beside it.
        EXPECT_EQ(log.count(relayMade), c.isBackup ? 1 : 0);
        // An accepted upstream is sent nothing.
        EXPECT_EQ(up.received(), "");
        break;
    }
    case outcome::retry:
        // Compares the whole list, so a second ERROR would fail the case too.
        EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{prefix + c.text});
        EXPECT_TRUE(up.waitingToFail());
        EXPECT_EQ(streamData::accessStream(1), nullptr);
        // The reader does not end when the error is found. It waits first, and this pass ends it
        // and starts its successor.
        up.nextPass();
        EXPECT_TRUE(up.reader->done);
        if (c.isBackup) {
            // A backup that fails is followed by another backup, not by a relay connector.
            ASSERT_EQ(backupsStarted().size(), 1u);
            EXPECT_EQ(backupsStarted()[0].bitrate, 0); // nothing was read yet
            EXPECT_EQ(log.count(relayMade), 0);
        } else {
            EXPECT_TRUE(backupsStarted().empty());
            EXPECT_EQ(log.count(relayMade), 1); // the next relay connector
        }
        EXPECT_EQ(up.received(), "");
        break;
    case outcome::nak: {
        // The refusal goes out as a framed message of type 0x1002, and the expected bytes are
        // built the same way.
        const std::string nak = framedReply(0x1002, c.nak);
        EXPECT_EQ(up.received(nak.size()), nak);
        EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{prefix + c.text});
        // Done at once, with no wait: the same source would be refused again for the same reason.
        EXPECT_TRUE(up.reader->done);
        EXPECT_TRUE(backupsStarted().empty());
        EXPECT_EQ(log.count(relayMade), 0);
        EXPECT_EQ(streamData::accessStream(1), nullptr);
        break;
    }
    }
}

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Heads, framedReaderHead, ::testing::ValuesIn(headCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Checks the refusal byte by byte instead of through framedReply, so a mistake in that helper
// could not hide one in the reader.
TEST_F(framedReaderTest, MimeNakCarriesTheWholeTextAndItsZeroByte) {
    configureStream();
    framedUpstream up(record(1), headWith({{"meridax-max-msg", absent}}), 0, "audio/aacp", true);
    // 33 bytes are 6 of header, 26 of payload and 1 at the end. The payload is the 25 characters
    // of the text and its zero byte, hence 0x1A in the length field.
    const std::string got = up.received(33);
    ASSERT_EQ(got.size(), 33u);
    // The lengths are given because both strings contain zero bytes; without them the first would
    // end after one byte.
    EXPECT_EQ(got.substr(0, 6), std::string("\x5A\x00\x10\x02\x00\x1A", 6)); // type 0x1002, 26 bytes
    EXPECT_EQ(got.substr(6, 26), std::string("NAK:Unsupported mime type\0", 26));
}

// A missing genre becomes "Misc" and a missing title stays empty. From the server header the
// leading "Meridax/2.1 " and everything from "<BR>" on are cut, which leaves "Example Upstream",
// and icy-notice2 does not replace it.
TEST_F(framedReaderTest, RecordTakesDefaultsAndTheUserAgentWithoutItsLead) {
    configureStream("streamallowpublicrelay_1=0\n");
    framedUpstream up(record(1), headWith({{"meridax-genre", absent},
                                           {"meridax-title", absent},
                                           {"server", "Meridax/2.1 Example Upstream<BR>more"},
                                           {"icy-notice2", "Notice Agent"}}));
    const streamData::streamInfo i = info();
    EXPECT_EQ(protocolTestKit::plain(i.streamGenre), "Misc");
    EXPECT_EQ(protocolTestKit::plain(i.streamName), "");
    EXPECT_EQ(protocolTestKit::plain(i.streamURL), "http://example.org/");
    EXPECT_FALSE(i.streamPublic);
    EXPECT_EQ(protocolTestKit::plain(i.sourceUserAgent), "Example Upstream");
    EXPECT_EQ(protocolTestKit::plain(i.relayURL), "http://127.0.0.1:8000/");
}

// The lead is cut only at the start of the header; the same text further back is part of the
// agent.
TEST_F(framedReaderTest, ServerHeaderWithoutTheLeadIsKeptWhole) {
    configureStream();
    framedUpstream up(record(1), headWith({{"server", "Example Upstream Meridax/2.1"}}));
    EXPECT_EQ(protocolTestKit::plain(info().sourceUserAgent), "Example Upstream Meridax/2.1");
}

// ---- framed messages ----

TEST_F(framedReaderTest, AudioMessageReachesTheStreamWhole) {
    configureStream();
    framedUpstream up(record(1), framedHead());
    // The totals are compared as differences, so whatever the rings counted before the message
    // does not matter.
    const auto before = totals();
    up.send(audio(100));
    const auto after = totals();
    EXPECT_EQ(after.first - before.first, 100u);   // the payload for v1 listeners
    EXPECT_EQ(after.second - before.second, 107u); // the whole message for v2 listeners
    EXPECT_TRUE(log.texts("ERROR").empty());
}

// A reader that searched all the stray bytes in one go would hold up the other work on its thread.
// It has to stop after its share, ask to run again, and still find the message when the rest has
// been skipped.
TEST_F(framedReaderTest, BytesOutOfStepAreScannedAShareAtATimeAndTheMessageBehindThemIsKept) {
    configureStream();
    framedUpstream up(record(1), framedHead());
    const auto before = totals();
    // More stray bytes than one slice may take, then a message right behind them.
    up.pair.writeFar(std::string(sliceBudget::bytesPerSlice + 4099, '\0') + audio(100));
    // Waits until the bytes can be read, for at most ten seconds, so that the single step below
    // has data to work on.
    pollfd p{up.readerSocket, POLLIN, 0};
    ::poll(&p, 1, 10000);
    up.reader->waitAndStep();
    // The share is used up with bytes left over, so the reader asks for another pass soon.
    EXPECT_TRUE(up.reader->last.runSoon);
    up.pump();
    EXPECT_EQ(totals().first - before.first, 100u);
    EXPECT_FALSE(up.reader->done) << up.reader->error;
}

// The types 0x5001 and 0x6FFF are passed on as they came, so v1 listeners get nothing. The framed
// ring grows by the whole messages: "pass" is 4 + 7 = 11 bytes and "x" is 1 + 7 = 8.
TEST_F(framedReaderTest, PassThroughMessagesGoToTheFramedRingOnly) {
    configureStream();
    framedUpstream up(record(1), framedHead());
    const auto before = totals();
    up.send(framedMessage(0x5001, "pass") + framedMessage(0x6FFF, "x"));
    const auto after = totals();
    EXPECT_EQ(after.first, before.first);
    EXPECT_EQ(after.second - before.second, 11u + 8u);
}

// A limit of 100 applies to the payload, so a message may have 107 bytes with its framing. The
// reader fails on the bytes that have arrived, not on the length announced, which is why byte 107
// is still accepted and byte 108 is not.
TEST_F(framedReaderTest, TooLongMessageFailsOneBytePastTheLargestAllowed) {
    configureStream();
    framedUpstream up(record(1), headWith({{"meridax-max-msg", "100"}}));
    // The length field asks for 200 bytes; 107 bytes are still a message that may fit.
    const std::string message = audio(200);
    // The first 107 bytes of a message of 207.
    up.send(message.substr(0, 107));
    EXPECT_TRUE(log.texts("ERROR").empty());
    EXPECT_FALSE(up.waitingToFail());
    up.send(message.substr(107, 1));
    EXPECT_EQ(
        log.texts("ERROR"),
        std::vector<std::string>{relayPrefix + "MRDX packet is too large [got: 108 bytes, max: 107 bytes]"});
    EXPECT_TRUE(up.waitingToFail());
}

// An unknown type is no reason to end the connection: it is logged, and the audio behind it still
// arrives. The log shows types in decimal, so 0x1050 appears as 4176 and 0x2FFF as 12287.
TEST_F(framedReaderTest, UnknownTypesAreLoggedAndOnlyControlTypesNaked) {
    configureStream();
    framedUpstream up(record(1), framedHead());
    const auto before = totals();
    up.send(framedMessage(0x1050, "intro:3") + framedMessage(0x1051, "abc") + framedMessage(0x2000, "") +
            framedMessage(0x2FFF, "") + audio(10));
    const std::string nak = framedReply(0x1050, "NAK:Unsupported packet type");
    // The reply repeats the type of the message it refuses, here 0x1050.
    EXPECT_EQ(up.received(nak.size()), nak);
    EXPECT_EQ(log.texts("ERROR"), (std::vector<std::string>{
                                      relayPrefix + "Unknown or out of sequence packet 4176",
                                      relayPrefix + "Unknown or out of sequence packet 4177",
                                      relayPrefix + "Unknown or out of sequence packet 8192",
                                      relayPrefix + "Unknown or out of sequence packet 12287",
                                  }));
    EXPECT_EQ(totals().first - before.first, 10u); // reading went on
    EXPECT_FALSE(up.reader->done);
}

// 2000 messages lead to 5 full lines and one summary that counts the other 1995. Without the
// limit, an upstream could fill the log at the speed of its connection.
TEST_F(framedReaderTest, AFloodOfUnknownMessagesIsLoggedAFewTimesThenCounted) {
    configureStream();
    {
        // Lives in its own block because the summary is written when the reader goes.
        framedUpstream up(record(1), framedHead());
        std::string flood;
        for (int i = 0; i < 2000; ++i)
            flood += framedMessage(0x2000, "");
        up.send(flood + audio(10));
        EXPECT_EQ(log.texts("ERROR"),
                  std::vector<std::string>(complaintLimiter::shownPerWindow,
                                           relayPrefix + "Unknown or out of sequence packet 8192"));
        EXPECT_FALSE(up.reader->done);
    }
    // The reader's end sums up the rest.
    const std::vector<std::string> errors = log.texts("ERROR");
    // Guards the call to back() below, which must not be made on an empty list.
    ASSERT_FALSE(errors.empty());
    // Only the start of the line is compared; what follows the count is left open.
    EXPECT_EQ(errors.back().rfind(
                  relayPrefix + "Unknown or out of sequence packet - 1995 more like this left out", 0),
              0u)
        << errors.back();
}

// What one slicing of the same bytes leads to.
struct observed {
    // Bytes added to each ring during the run, not the totals.
    uint32_t v1 = 0, v2 = 0;
    std::vector<std::string> lines;
    std::string sent;
    // Compares all the members, so two runs are equal only if rings, log lines and replies agree.
    bool operator==(const observed &) const = default;
};

// Message borders and write borders are unrelated, so the reader has to keep partial messages
// between passes. The same bytes are sent one at a time, seven at a time and all at once, and each
// way must give the same result.
TEST_F(framedReaderTest, OneBytePerWriteAndManyMessagesPerWriteGiveTheSameResult) {
    // The mix covers stray bytes in front and between messages, fragments that arrive as 3, 1, 2,
    // a passed-on message, two unknown types and three audio messages. None of the stray bytes is
    // 0x5A, which starts a message. The length 4 is needed because the first string contains a
    // zero byte.
    const std::string bytes = std::string("\x01\x02\x00\x5B", 4) + audio(100) +
                              framedFragment(0x3902, 1, 3, 3, xmlTitle.substr(60)) + "junk" +
                              framedFragment(0x3902, 1, 3, 1, xmlTitle.substr(0, 30)) +
                              framedFragment(0x3902, 1, 3, 2, xmlTitle.substr(30, 30)) +
                              framedMessage(0x5000, "pass") + framedMessage(0x1003, "x") + audio(50) +
                              framedMessage(0x1051, "y") + audio(1);
    std::vector<observed> runs;
    // The last run, with chunk 0, sends everything at once and serves as the reference for the
    // other two.
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(0)}) {
        configureStream();
        log.take();
        observed o;
        {
            framedUpstream up(record(1), framedHead());
            const auto before = totals();
            up.send(bytes, chunk);
            o.sent = up.received(28);
            const auto after = totals();
            o.v1 = after.first - before.first;
            o.v2 = after.second - before.second;
            // The connect line comes from the head, not from the bytes under test, so it is left
            // out.
            for (const std::string &t : log.texts())
                if (t.find("Connected to") == std::string::npos)
                    o.lines.push_back(t);
            EXPECT_FALSE(up.reader->done) << chunk;
        }
        runs.push_back(o);
        // Drops the stream, so that the next run starts with a new one.
        streamDataTestAccess::reset();
    }
    EXPECT_EQ(runs[0], runs[2]);
    EXPECT_EQ(runs[1], runs[2]);
    // The payloads of the three audio messages: 100 + 50 + 1.
    EXPECT_EQ(runs[2].v1, 151u);
    EXPECT_EQ(runs[2].sent, framedReply(0x1003, "NAK:Unsupported packet type"));
    EXPECT_EQ(runs[2].lines, (std::vector<std::string>{
                                 relayPrefix + "Title update [Artist - Title]",
                                 relayPrefix + "Unknown or out of sequence packet 4099",
                                 relayPrefix + "Unknown or out of sequence packet 4177",
                             }));
}

// ---- metadata reassembly ----

struct ReassemblyCase {
    const char *name;
    // The messages in the order they are sent. The numbers given to framedFragment are type, id,
    // span and index, with the index counting from 1.
    std::vector<std::string> fragments;
    std::vector<std::string> delivered; // the completion lines after the prefix and "type=0x"
    std::vector<std::string> errors{};  // after the prefix
};

// A fragment that contradicts the open record replaces it: after "a" as 1 of 3, "Y" as 2 of 2
// starts over, and with "X" the result is "XY". The same goes for an index that comes twice.
// Malformed fragments are skipped without touching the record, so "a" and "b" still make "ab" with
// five bad ones between them. Errors give the type in decimal, 12288 being 0x3000.
const ReassemblyCase reassemblyCases[] = {
    {"OutOfOrderJoinedInIndexOrder",
     {framedFragment(0x3000, 1, 3, 3, "ef"), framedFragment(0x3000, 1, 3, 1, "ab"),
      framedFragment(0x3000, 1, 3, 2, "cd")},
     {"3000 [6 bytes] id=1 span=3 content=\nabcdef"}},
    {"CountChangeRestartsWithTheNewFragment",
     {framedFragment(0x3000, 1, 3, 1, "a"), framedFragment(0x3000, 1, 2, 2, "Y"),
      framedFragment(0x3000, 1, 2, 1, "X")},
     {"3000 [2 bytes] id=1 span=2 content=\nXY"}},
    {"RepeatedIndexRestartsWithTheNewFragment",
     {framedFragment(0x3000, 1, 3, 1, "a"), framedFragment(0x3000, 1, 3, 2, "b"),
      framedFragment(0x3000, 1, 3, 2, "Y"), framedFragment(0x3000, 1, 3, 1, "X"),
      framedFragment(0x3000, 1, 3, 3, "Z")},
     {"3000 [3 bytes] id=1 span=3 content=\nXYZ"}},
    {"BadFragmentsAreSkipped",
     {framedFragment(0x3000, 1, 2, 1, "a"), framedFragment(0x3000, 1, 33, 1, "z"),
      framedFragment(0x3000, 1, 0, 1, "z"), framedFragment(0x3000, 1, 2, 0, "z"),
      framedFragment(0x3000, 1, 2, 3, "z"), framedMessage(0x3000, std::string("\0\1\0\2\0", 5)),
      framedFragment(0x3000, 1, 2, 2, "b")},
     {"3000 [2 bytes] id=1 span=2 content=\nab"},
     {"Badly formed metadata packet type=12288 id=1 span=33 index=1",
      "Badly formed metadata packet type=12288 id=1 span=0 index=1",
      "Badly formed metadata packet type=12288 id=1 span=2 index=0",
      "Badly formed metadata packet type=12288 id=1 span=2 index=3",
      "Badly formed metadata packet type=12288 content of packet is too small payloadsize=5"}},
    {"IdsOfOneTypeAreSeparateMessages",
     {framedFragment(0x3000, 1, 2, 1, "a"), framedFragment(0x3000, 2, 2, 1, "x"),
      framedFragment(0x3000, 1, 2, 2, "b"), framedFragment(0x3000, 2, 2, 2, "y")},
     {"3000 [2 bytes] id=1 span=2 content=\nab", "3000 [2 bytes] id=2 span=2 content=\nxy"}},
    {"EmptyFragmentData", {framedFragment(0x3001, 9, 1, 1, "")}, {"3001 [0 bytes] id=9 span=1 content=\n"}},
    {"ArtworkHasNoContentLine",
     {framedFragment(0x4001, 1, 2, 2, "ng"), framedFragment(0x4001, 1, 2, 1, "p")},
     {"4001 [3 bytes] id=1 span=2"}},
};

// Shows the case by its name, since the fragments are binary and would be unreadable in a failure
// message.
void PrintTo(const ReassemblyCase &c, std::ostream *os) { *os << c.name; }

class framedReaderReassembly : public framedReaderTest,
                               public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(framedReaderReassembly, FragmentsBecomeOneMessage) {
    const ReassemblyCase &c = GetParam();
    // The debug option is needed for the completion lines, which are what the test compares.
    configureStream("relaymrdxdebug=1\n");
    framedUpstream up(record(1), framedHead());
    std::string all;
    for (const std::string &f : c.fragments)
        all += f;
    up.send(all);
    // The order counts as well: messages are reported as they complete.
    EXPECT_EQ(linesStartingWith("INFO", relayPrefix + "Got complete metadata message type=0x"), c.delivered);
    EXPECT_EQ(linesStartingWith("ERROR", relayPrefix), c.errors);
    // Bad metadata never ends the connection in these cases.
    EXPECT_FALSE(up.reader->done);
}

INSTANTIATE_TEST_SUITE_P(Fragments, framedReaderReassembly, ::testing::ValuesIn(reassemblyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Both messages complete, but only the one of type 0x3902 carries a title; the artwork type 0x4001
// must neither log one nor change the current song.
TEST_F(framedReaderTest, TitleUpdateIsLoggedForTextMetadataOnly) {
    configureStream();
    framedUpstream up(record(1), framedHead());
    up.send(framedFragment(0x3902, 1, 1, 1, xmlTitle) + framedFragment(0x4001, 1, 1, 1, "png!"));
    EXPECT_EQ(linesStartingWith("INFO", relayPrefix + "Title update ["),
              std::vector<std::string>{"Artist - Title]"});
    EXPECT_EQ(protocolTestKit::plain(info().currentSong), "Artist - Title");
}

// Titles are limited in the same way as errors, although each of them is a valid message. The 2000
// updates give 5 full lines and a summary of 1995.
TEST_F(framedReaderTest, AFloodOfTitlesIsLoggedAFewTimesThenCounted) {
    configureStream();
    {
        framedUpstream up(record(1), framedHead());
        std::string flood;
        // A new id each time makes every fragment a complete message of its own.
        for (uint16_t id = 1; id <= 2000; ++id)
            flood += framedFragment(0x3902, id, 1, 1, xmlTitle);
        up.send(flood + audio(10));
        EXPECT_EQ(linesStartingWith("INFO", relayPrefix + "Title update ["),
                  std::vector<std::string>(complaintLimiter::shownPerWindow, "Artist - Title]"));
        EXPECT_FALSE(up.reader->done);
    }
    EXPECT_EQ(linesStartingWith("INFO", relayPrefix + "Title update - 1995 more like this left out").size(),
              1u)
        << ::testing::PrintToString(log.texts("INFO"));
}

// Records that never complete would pile up without a bound. Here 200 are opened, each with one of
// two fragments, and the count of 64 is passed long before the bound on bytes. All the drops
// together give a single warning.
TEST_F(framedReaderTest, FloodOfOpenRecordsDropsTheOldestWithOneWarning) {
    configureStream("relaymrdxdebug=1\n");
    framedUpstream up(record(1), framedHead());
    std::string flood;
    for (uint16_t id = 1; id <= 200; ++id)
        flood += framedFragment(0x3000, id, 2, 1, "a");
    up.send(flood);
    EXPECT_EQ(log.texts("WARN"),
              std::vector<std::string>{relayPrefix + "Too much incomplete metadata (over 64 messages or "
                                                     "4194304 bytes): oldest dropped"});
    // The oldest records are gone; the newest still complete.
    up.send(framedFragment(0x3000, 1, 2, 2, "b") + framedFragment(0x3000, 200, 2, 2, "b"));
    // The second fragment for id 1 finds its record dropped and cannot complete anything, while id
    // 200 is still open and becomes "ab".
    EXPECT_EQ(linesStartingWith("INFO", relayPrefix + "Got complete metadata message type=0x"),
              std::vector<std::string>{"3000 [2 bytes] id=200 span=2 content=\nab"});
}

// ---- close, failure, takeover ----

TEST_F(framedReaderTest, CloseWithoutBackupRetriesTheRelayWithTheRestoringWording) {
    // A real listener, because the connector started after the wait does connect to the relay URL.
    fakeUpstream relayUpstream;
    configure("streamid_1=1\nstreamrelayurl_1=" + relayUpstream.url() + "\nrelayreconnecttime=7\n");
    framedUpstream up(record(1), framedHead());
    up.send(audio(10));
    up.close();
    EXPECT_TRUE(log.texts("ERROR").empty()); // a closed upstream says nothing without debugging
    ASSERT_TRUE(up.waitingToFail());
    // The wait is the configured reconnect time.
    EXPECT_EQ(up.reader->last.timeoutSeconds, 7);

    // The loss is logged and the stream given back at once; only the next connector waits.
    EXPECT_EQ(log.count(relayPrefix + "Disconnected from Quorvane 2 source relay."), 1);
    // Starts with the opposite of what is expected, so the check fails if info() does not set it.
    bool connectedMeanwhile = true;
    info(&connectedMeanwhile);
    EXPECT_FALSE(connectedMeanwhile);
    up.nextPass(); // early: still waiting
    ASSERT_TRUE(up.waitingToFail());

    // The new connector needs a running thread to make its connection, so the runner is started
    // before the pass that creates it.
    auto *worker = new threadedRunner;
    worker->start();
    // The change takes effect in the middle of the wait, which shows that the option is read again
    // on each pass.
    globalConfig().setOption("relayreconnecttime", "0"); // the wait is over
    up.nextPass();
    EXPECT_TRUE(up.reader->done);
    up.reader->end();
    const int fd = relayUpstream.acceptNext();
    // Not an ASSERT, because leaving the test here would skip stopping and deleting the runner
    // below.
    EXPECT_GE(fd, 0);
    // The new connector logs the listener's port, so its lines cannot be confused with those of
    // the old reader.
    const std::string newRelay = prefixOf(relayUpstream, "/", 1);
    EXPECT_EQ(log.count(newRelay + "Trying to restore connection to source relay..."), 1);
    // The runner is stopped, then joined, then deleted: its thread must be finished before the
    // object goes.
    worker->stop(true);
    worker->join();
    delete worker;
    if (fd >= 0)
        ::close(fd);

    // Still one: the loss was logged at the close, and the end of the reader does not repeat it.
    EXPECT_EQ(log.count(relayPrefix + "Disconnected from Quorvane 2 source relay."), 1);
    bool connected = true;
    info(&connected);
    EXPECT_FALSE(connected);
}

// With a backup URL there is no wait. The same pass that finds the close starts the backup, and
// the reader is done.
TEST_F(framedReaderTest, CloseWithBackupHandsOverOnceAfterTheBufferedMessages) {
    configureStream("streambackupurl_1=http://backup.example.org:8002/\n");
    framedUpstream up(record(1), framedHead());
    const auto before = totals();
    // The last message and the close arrive together: the message is taken first.
    up.pair.writeFar(audio(100));
    // Closed before the reader runs, so it finds the message and the end of the connection in one
    // go.
    up.close();
    up.pump();
    EXPECT_EQ(totals().first - before.first, 100u);
    EXPECT_TRUE(up.reader->done);
    EXPECT_EQ(log.count(relayPrefix + "Quorvane 2 source relay disconnected - trying source backup."), 1);
    ASSERT_EQ(backupsStarted().size(), 1u);
    EXPECT_EQ(backupsStarted()[0].backupURL, "http://backup.example.org:8002/");
    // The backup is given the bitrate and type read from the relay's head, so it can be held to
    // the same format.
    EXPECT_EQ(backupsStarted()[0].bitrate, 128000);
    EXPECT_EQ(backupsStarted()[0].contentType, "audio/mpeg");

    // The stream is given back when the reader goes, without the disconnect line.
    bool connected = false;
    info(&connected);
    EXPECT_TRUE(connected);
    up.reader->end();
    info(&connected);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(linesStartingWith("INFO", relayPrefix + "Disconnected").empty());
}

// The reader was started with nothing to match, yet the next backup is told to expect 64000 and
// audio/aacp, the values from the head it did read. Unlike the head errors above, this failure
// comes after a stream was made.
TEST_F(framedReaderTest, FailedBackupReaderStartsTheBackupAgainWithWhatItRead) {
    configureStream("streambackupurl_1=http://backup.example.org:8002/\nrelaymrdxdebug=1\n");
    framedUpstream up(record(1), headWith({{"meridax-class-type", "8003"}, {"meridax-bitrate", "64000"}}), 0,
                      "", true);
    up.close();
    EXPECT_EQ(log.texts("ERROR"),
              std::vector<std::string>{backupPrefix + "Remote socket closed while waiting for data."});
    ASSERT_TRUE(up.waitingToFail());
    // The new backup starts with this pass, after the wait, not at the close.
    up.nextPass();
    EXPECT_TRUE(up.reader->done);
    ASSERT_EQ(backupsStarted().size(), 1u);
    EXPECT_EQ(backupsStarted()[0].bitrate, 64000);
    EXPECT_EQ(backupsStarted()[0].contentType, "audio/aacp");
    up.reader->end();
    EXPECT_EQ(log.count(backupPrefix + "Disconnected from Quorvane 2 source backup."), 1);
}

// When the live source returns, the backup reader has to let go of the stream without ending it,
// since both hold the same object. The reference counts follow this: 1 for the reader, 2 after the
// takeover, 1 for the live source.
TEST_F(framedReaderTest, ReturningSourceEndsTheBackupReaderWithAPlainRelease) {
    configureStream("streambackupurl_1=http://backup.example.org:8002/\n");
    framedUpstream up(record(1), framedHead(), 128000, "audio/mpeg", true);
    streamData *backupStream = streamData::accessStream(1);
    ASSERT_NE(backupStream, nullptr);
    // Given back at once, so that the count below is the reader's reference alone. The pointer
    // stays valid as long as the reader holds the stream.
    streamData::releaseStream("[test] ", backupStream);
    EXPECT_EQ(streamDataTestAccess::refCount(backupStream), 1);

    // The live source comes back and takes the stream.
    streamData::mrdxConfigData_t description;
    description.mimeType = "audio/mpeg";
    description.maxPayloadSize = 16377;
    description.avgBitrate = description.maxBitrate = 128000;
    streamData *live = streamData::createStreamV2("[SRC test] ", 1, "", "", description, "127.0.0.1", 40000,
                                                  urlUtils::urlBuilder(), "",
                                                  "http://backup.example.org:8002/", 0, 0, true, false);
    // The live source gets the existing stream, not a second one, so listeners stay where they
    // are.
    ASSERT_EQ(live, backupStream);
    // Stays at 2 until the reader has given way, and is 0 again after its end.
    EXPECT_EQ(live->getSourceTakeover(), 2);
    EXPECT_EQ(streamDataTestAccess::refCount(live), 2);

    // The reader notices the takeover on its next pass; nothing has to arrive from the upstream.
    up.nextPass();
    EXPECT_TRUE(up.reader->done);
    up.reader->end();
    EXPECT_EQ(
        log.count(backupPrefix + "Disconnected from Quorvane 2 source backup - original source connected."),
        1);
    EXPECT_EQ(live->getSourceTakeover(), 0);
    EXPECT_EQ(streamDataTestAccess::refCount(live), 1); // the live source's own
    EXPECT_TRUE(streamData::isSourceConnected(1));
    // The stream has its source again, so a further backup would compete with it.
    EXPECT_TRUE(backupsStarted().empty());
    // The test created the live source, so it has to give that reference back itself.
    streamData::streamSourceLost("[SRC test] ", live);
}

// A stream killed from outside ends its reader on the next pass, although the upstream is still
// connected and has sent nothing wrong.
TEST_F(framedReaderTest, DeadStreamEndsTheReader) {
    configureStream();
    framedUpstream up(record(1), framedHead());
    streamData::killSource(1);
    up.nextPass();
    EXPECT_TRUE(up.reader->done);
}

} // namespace
