// The framed source over loopback: the cipher exchange, every login refusal in its order with its exact reply
// and ERROR line, the packet reader's resync, size limit and time-out, each configuration message, the NAK
// limit, standby with its stream, flush and refusals, and the hand-over to a backup source.
#include "sources/protocol_mrdx2Source.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "service/loopbackPair.h"
#include "service/sliceBudget.h"
#include "sources/backupSourceStarter.h"
#include "sources/mrdx2SourceTestKit.h"
#include "sources/protocolTestKit.h"
#include "streams/streamData.h"
#include "testKit/framedPeer.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

using namespace protocolTestKit;
using namespace mrdx2SourceTestKit;
using testKit::framedCipherRequest;
using testKit::framedLogin;
using testKit::framedMessage;
using testKit::framedReply;
using uniString::utf8;

namespace {

using options_t = std::vector<std::pair<std::string, std::string>>;

// One login exchange as data. The test below sets the options, plays both encoder messages and
// compares replies, ERROR lines and final state exactly, so a new refusal needs only a new entry.
struct LoginCase {
    const char *name;
    options_t options;
    // Goes to the source as initial data instead of being read from the socket.
    std::string first; // handed over by the sniffer
    // Left empty when the first message already ends the exchange; the test then sends nothing
    // more.
    std::string then;  // sent after the first reply
    // All replies joined in the order they are sent, framing included, so a wrong order fails just
    // like a wrong text.
    std::string replies;
    // Compared as a whole list: an extra, missing or reordered ERROR line fails the case.
    std::vector<std::string> errors; // ERROR texts after the prefix
    // True when the source is still running after the exchange. It also decides whether a
    // disconnect line is expected at the end.
    bool accepted;
};

// One 16-digit cipher block, the shortest non-empty field length that passes the format check.
// Dropping a digit gives 15 and adding ":x" gives 18; neither is a multiple of 16, so both are
// refused before any password comparison. It has to stay above the table, because objects in one
// source file are initialised from top to bottom.
const std::string hex16 = "0123456789abcdef";

// A refused cipher request does not end the exchange: after "NAK:Version Error" a login enciphered
// with the usual key is still accepted. A refused login does end it. A stream ID that is not a
// number is read as 0, so "x" gives the same ERROR text as "0". A password set for the stream
// replaces the general one instead of adding to it, so "secret" fails once stream 1 has "own".
const LoginCase loginCases[] = {
    {"Accepted", {}, framedCipherRequest(), framedLogin("1", "dj", "secret"), keyAck + allow, {}, true},
    {"WrongFirstType",
     {},
     framedMessage(0x1001, "2.1"),
     "",
     framedReply(0x1001, "NAK:2.1:Sequence Error"),
     {"Out of sequence mrdx packet. Got 4097 but expected 4105"},
     false},
    {"BadVersionThenValidLogin",
     {},
     framedCipherRequest("2.0"),
     framedLogin("1", "dj", "secret"),
     framedReply(0x1009, "NAK:Version Error") + allow,
     {"Cipher request has bad version (2.0)"},
     true},
    {"ControlBytesInVersionsAreMasked",
     {},
     framedCipherRequest("2.0\r\n"),
     framedMessage(0x1001, "\x1b"
                           "2:1:"),
     framedReply(0x1009, "NAK:Version Error") + framedReply(0x1001, "NAK:2.1:Version Error"),
     {"Cipher request has bad version (2.0?"
      "?)",
      "Mrdx version of type ?2 is not accepted. Expecting 2.1"},
     false},
    {"NonZeroTrailerOfCipherRequest",
     {},
     framedCipherRequest().substr(0, 9) + "\x01",
     framedLogin("1", "dj", "secret"),
     framedReply(0x1009, "NAK:Version Error") + allow,
     {"Cipher request has bad version (2.1)"},
     true},
    {"NonZeroTrailerOfLoginIsNotRead",
     {},
     framedCipherRequest(),
     [] {
         // Spoils just the last byte of a valid login. The login still passes, while the same
         // damage to a cipher request is answered with a version error.
         std::string m = framedLogin("1", "dj", "secret");
         m.back() = 'x';
         return m;
     }(),
     keyAck + allow,
     {},
     true},
    {"StrayByteFirst",
     {},
     framedCipherRequest(),
     std::string("\xFF") + std::string(6, 'j') + framedLogin("1", "dj", "secret"),
     keyAck + allow,
     {},
     true},
    {"WrongSecondType",
     {},
     framedCipherRequest(),
     framedMessage(0x1002, "128:128"),
     keyAck + framedReply(0x1002, "NAK:2.1:Sequence Error"),
     {"Out of sequence mrdx packet. Got 4098 but expected 4097"},
     false},
    {"NoVersionField",
     {},
     framedCipherRequest(),
     framedMessage(0x1001, "2.1"),
     keyAck + framedReply(0x1001, "NAK:2.1:Parse Error"),
     {"Bad mrdx packet 4097. No version field."},
     false},
    {"OtherVersion",
     {},
     framedCipherRequest(),
     framedMessage(0x1001, "2.0:1:" + hex16 + ":" + hex16),
     keyAck + framedReply(0x1001, "NAK:2.1:Version Error"),
     {"Mrdx version of type 2.0 is not accepted. Expecting 2.1"},
     false},
    {"VersionWithSpacesPasses",
     {},
     framedCipherRequest(),
     framedMessage(0x1001, " 2.1 :1:" + testKit::xteaEncipherHex("dj", "plomek") + ":" +
                               testKit::xteaEncipherHex("secret", "plomek")),
     keyAck + allow,
     {},
     true},
    {"NoSIDField",
     {},
     framedCipherRequest(),
     framedMessage(0x1001, "2.1:1"),
     keyAck + framedReply(0x1001, "NAK:2.1:Parse Error"),
     {"Bad mrdx packet 4097. No SID field."},
     false},
    {"SIDZero",
     {},
     framedCipherRequest(),
     framedLogin("0", "dj", "secret"),
     keyAck + framedReply(0x1001, "NAK:2.1:Stream ID Error"),
     {"Bad Stream ID (0). Stream ID cannot be below 1 or above 2147483647."},
     false},
    {"SIDNotANumber",
     {},
     framedCipherRequest(),
     framedLogin("x", "dj", "secret"),
     keyAck + framedReply(0x1001, "NAK:2.1:Stream ID Error"),
     {"Bad Stream ID (0). Stream ID cannot be below 1 or above 2147483647."},
     false},
    {"SIDNegative",
     {},
     framedCipherRequest(),
     framedLogin("-3", "dj", "secret"),
     keyAck + framedReply(0x1001, "NAK:2.1:Stream ID Error"),
     {"Bad Stream ID (-3). Stream ID cannot be below 1 or above 2147483647."},
     false},
    {"Moved",
     {{"streammovedurl_1", "http://elsewhere.example.org/"}},
     framedCipherRequest(),
     framedLogin("1", "dj", "secret"),
     keyAck + framedReply(0x1001, "NAK:2.1:Deny"),
     {"Source rejected. Stream is configured as having moved."},
     false},
    {"StreamMustBeConfigured",
     {{"requirestreamconfigs", "1"}},
     framedCipherRequest(),
     framedLogin("2", "dj", "secret"),
     keyAck + framedReply(0x1001, "NAK:2.1:Stream ID Error"),
     {"Source rejected. Stream 2 must be defined in config file."},
     false},
    {"ConfiguredStreamPasses",
     {{"requirestreamconfigs", "1"}, {"streamid_2", "2"}},
     framedCipherRequest(),
     framedLogin("2", "dj", "secret"),
     keyAck + allow,
     {},
     true},
    {"NoUIDField",
     {},
     framedCipherRequest(),
     framedMessage(0x1001, "2.1:1:" + hex16),
     keyAck + framedReply(0x1001, "NAK:2.1:Parse Error"),
     {"Bad mrdx packet 4097. No UID field."},
     false},
    {"UIDOf15Characters",
     {},
     framedCipherRequest(),
     framedMessage(0x1001, "2.1:1:" + hex16.substr(1) + ":" + hex16),
     keyAck + framedReply(0x1001, "NAK:2.1:Parse Error"),
     {"Bad username format. Field length is not a whole number of 16-digit cipher blocks."},
     false},
    {"ColonInPasswordFieldBelongsToIt",
     {},
     framedCipherRequest(),
     framedMessage(0x1001, "2.1:1:" + hex16 + ":" + hex16 + ":x"),
     keyAck + framedReply(0x1001, "NAK:2.1:Parse Error"),
     {"Bad password format. Field length is not a whole number of 16-digit cipher blocks."},
     false},
    {"EmptyPassword",
     {},
     framedCipherRequest(),
     framedLogin("1", "dj", ""),
     keyAck + framedReply(0x1001, "NAK:2.1:Deny"),
     {"Quorvane 2 source connection denied for user (dj) on stream #1. Empty password not allowed."},
     false},
    {"WrongPasswordWithoutUser",
     {},
     framedCipherRequest(),
     framedLogin("1", "", "nope"),
     keyAck + framedReply(0x1001, "NAK:2.1:Deny"),
     {"Quorvane 2 source connection denied on stream #1. Bad password."},
     false},
    {"ControlBytesInUserAreMasked",
     {},
     framedCipherRequest(),
     framedLogin("1", "d\x1bj\r", "nope"),
     keyAck + framedReply(0x1001, "NAK:2.1:Deny"),
     {"Quorvane 2 source connection denied for user (d?j?) on stream #1. Bad password."},
     false},
    {"EmptyExpectedMatchesNothing",
     {{"password", ""}},
     framedCipherRequest(),
     framedLogin("1", "dj", "anything"),
     keyAck + framedReply(0x1001, "NAK:2.1:Deny"),
     {"Quorvane 2 source connection denied for user (dj) on stream #1. Bad password."},
     false},
    {"StreamPasswordWins",
     {{"streampassword_1", "own"}},
     framedCipherRequest(),
     framedLogin("1", "dj", "secret"),
     keyAck + framedReply(0x1001, "NAK:2.1:Deny"),
     {"Quorvane 2 source connection denied for user (dj) on stream #1. Bad password."},
     false},
    {"StreamPasswordAccepted",
     {{"streampassword_1", "own"}},
     framedCipherRequest(),
     framedLogin("1", "dj", "own"),
     keyAck + allow,
     {},
     true},
    {"ConfiguredKey",
     {{"mrdxcipherkey", "other"}},
     framedCipherRequest(),
     framedLogin("1", "dj", "secret", "other"),
     framedReply(0x1009, "ACK:other") + allow,
     {},
     true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoginCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one the fixture already has.
class mrdx2SourceLogin : public mrdx2SourceTest, public ::testing::WithParamInterface<LoginCase> {};

// Plays one table entry from the connection to the end of the source, checking the bytes on the
// wire, the traffic counter and the log.
TEST_P(mrdx2SourceLogin, RepliesAndLogsExactly) {
    const LoginCase &c = GetParam();
    // The options are set before the encoder exists, so the whole exchange runs under them.
    for (const auto &[k, v] : c.options)
        set(k, v);
    // Only the growth of the counter is checked, so what it held before this case does not matter.
    const uint64_t sentBefore = bandWidth::getAmount(bandWidth::SOURCE_V2_SENT);
    encoder e(c.first);
    if (!c.then.empty())
        e.send(c.then);
    EXPECT_EQ(e.received(c.replies.size()), c.replies);
    // Refusals count as sent traffic as well: the growth must equal the length of all replies,
    // framing included.
    EXPECT_EQ(bandWidth::getAmount(bandWidth::SOURCE_V2_SENT) - sentBefore, c.replies.size());

    std::vector<std::string> errors;
    for (const std::string &t : c.errors)
        errors.push_back(prefix + t);
    EXPECT_EQ(log.texts("ERROR"), errors);
    // A refusal ends the source in an orderly way: done is set but failed is not. Time-outs and
    // oversized messages, tested further down, set failed.
    EXPECT_EQ(e.src->done, !c.accepted) << e.src->error;
    EXPECT_FALSE(e.src->failed) << e.src->error;
    // The disconnect line may come as late as the end of the source, so the INFO lines are counted
    // after this call.
    e.src->end();
    EXPECT_EQ(log.count(prefix + "Quorvane 2 source connection starting."), 1);
    int disconnects = 0;
    // Searched as a part of the line, because the prefix of an accepted source carries its stream
    // number, which is 1 or 2 depending on the case.
    for (const std::string &t : log.texts("INFO"))
        disconnects += t.find("Quorvane 2 source disconnected.") != std::string::npos;
    EXPECT_EQ(disconnects, c.accepted ? 1 : 0);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Logins, mrdx2SourceLogin, ::testing::ValuesIn(loginCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(mrdx2SourceTest, OversizedFirstMessageIsRefusedInTheConstructor) {
    loopbackPair pair;
    // One byte above the largest message of 16384 bytes.
    const std::string first(16385, 'x');
    try {
        protocol_mrdx2Source s(pair.near, utf8("host"), utf8("127.0.0.1"), 40000,
                               reinterpret_cast<const unsigned char *>(first.data()), first.size());
        FAIL() << "constructed";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), prefix + "Initial data packet too large (16385)");
    }
    // The number may be reused for another descriptor at any time, so the pair must not keep it.
    pair.near = -1; // closed by the failed construction
    char byte;
    // A result of 0 means an orderly close by the other side; an error would give -1.
    EXPECT_EQ(::recv(pair.far, &byte, 1, 0), 0); // the encoder sees the close
    // A source whose construction failed never counted as connected, so it logs no disconnect
    // either.
    EXPECT_EQ(log.count(prefix + "Quorvane 2 source disconnected."), 0);
}

// The limit applies to the whole message, which is 7 bytes longer than its payload. By default
// 16378 + 7 = 16385 exceeds 16384. After the encoder has agreed on 256, the limit is 256 + 7 =
// 263, and a payload of 257 makes 264.
TEST_F(mrdx2SourceTest, MessageAboveTheMaximumEndsTheConnection) {
    struct Case {
        std::string maxPayload; // sent before, empty: the default
        std::size_t payload;
        std::string error;
    } cases[] = {
        {"", 16378, "Mrdx packet is too large [got: 16385 bytes, max: 16384 bytes]"},
        {"256:100", 257, "Mrdx packet is too large [got: 264 bytes, max: 263 bytes]"},
    };
    for (const Case &c : cases) {
        encoder e;
        ASSERT_EQ(e.logIn(), keyAck + allow);
        if (!c.maxPayload.empty()) {
            e.send(framedMessage(0x1008, c.maxPayload));
            // The acknowledgement shows that the smaller limit is in force before the large
            // message goes out.
            ASSERT_EQ(e.received(14), framedReply(0x1008, "ACK:256"));
        }
        e.send(framedMessage(0x1101, std::string(c.payload, 'g')));
        e.src->runToEnd(); // should the socket hand the message over in pieces
        EXPECT_TRUE(e.src->failed);
        EXPECT_EQ(e.src->error, prefix1 + c.error);
        // Unlike a refused message, an oversized one gets no NAK; the connection just ends.
        EXPECT_EQ(e.received(), "");
    }
    // Both encoders are out of scope here, so a disconnect line written while they were torn down
    // would be counted too.
    EXPECT_EQ(log.count(prefix1 + "Quorvane 2 source disconnected."), 0);
}

TEST_F(mrdx2SourceTest, BytesOutOfStepAreScannedAShareAtATimeAndTheMessageBehindThemIsKept) {
    encoder e;
    ASSERT_EQ(e.received(keyAck.size()), keyAck);
    // More stray bytes than one slice may take, the login right behind them.
    const std::string stray(sliceBudget::bytesPerSlice + 4099, '\0');
    e.pair.writeFar(stray + framedLogin("1", "dj", "secret"));
    // An int because FIONREAD stores its result in one, hence the cast of the slice size in the
    // loop.
    int unread = 0;
    // Waits until more than one slice is unread in the socket. With less, a single step could run
    // out of input before it used up its share, and the check on runSoon would prove nothing. The
    // number of rounds is bounded so that a stuck socket fails the test instead of hanging it.
    for (int waits = 0; waits < 3000 && unread <= static_cast<int>(sliceBudget::bytesPerSlice); ++waits) {
        pollfd p{e.sourceSocket, POLLIN, 0};
        ::poll(&p, 1, 10);
        ::ioctl(e.sourceSocket, FIONREAD, &unread);
    }
    // Exactly one step: it may scan its share of the stray bytes but cannot reach the login behind
    // them.
    e.src->waitAndStep();
    // The worker got its turn back with the rest still to scan.
    EXPECT_TRUE(e.src->last.runSoon);
    e.pump();
    // The login was written in one go with the stray bytes, so this reply proves that the scan
    // stopped at its first byte and lost nothing.
    EXPECT_EQ(e.received(allow.size()), allow);
    EXPECT_FALSE(e.src->done) << e.src->error;
}

TEST_F(mrdx2SourceTest, SilentEncoderIsTimedOut) {
    set("autodumptime", "1");
    set("mrdx2sourcedebug", "1");
    encoder e;
    ASSERT_EQ(e.received(keyAck.size()), keyAck);
    // The last step reports how long the source is willing to wait; here that is the configured
    // single second.
    EXPECT_EQ(e.src->last.timeoutSeconds, 1);
    e.src->runToEnd();
    EXPECT_TRUE(e.src->failed);
    // rfind with position 0 tests for a beginning, which leaves the text after the bracket open.
    EXPECT_EQ(e.src->error.rfind(prefix + "Timeout waiting for data (", 0), 0u) << e.src->error;
    EXPECT_EQ(log.count(prefix + "Quorvane 2 source disconnected."), 1);
}

// Before standby a time-out of 0 does not mean waiting forever: the wait falls back to 30 seconds,
// both for the login and for the first configuration message after it.
TEST_F(mrdx2SourceTest, WithTheTimeOutOffTheWaitsBeforeStandbyStillEnd) {
    set("autodumptime", "0");
    encoder e;
    ASSERT_EQ(e.received(keyAck.size()), keyAck);
    EXPECT_EQ(e.src->last.timeoutSeconds, 30);
    ASSERT_EQ(e.logIn(), allow);
    EXPECT_EQ(e.src->last.timeoutSeconds, 30);
}

TEST_F(mrdx2SourceTest, PeerClosingDuringTheLoginEndsQuietly) {
    set("mrdx2sourcedebug", "1");
    encoder e;
    ASSERT_EQ(e.received(keyAck.size()), keyAck);
    // The key reply has been read by now, so this is an orderly close and not a reset.
    e.pair.closeFar();
    e.src->runToEnd();
    EXPECT_EQ(e.src->error, prefix + "Remote socket closed while waiting for data.");
    EXPECT_EQ(log.count(prefix + "Quorvane 2 source disconnected."), 1);
}

// Messages sent after a successful login to stream 1, with the answers and log lines they must
// produce.
struct ConfigCase {
    const char *name;
    options_t options;
    // Type and payload, sent in this order over one connection, so a later message meets the state
    // an earlier one left.
    std::vector<std::pair<uint16_t, std::string>> messages;
    std::string replies;
    std::vector<std::string> errors; // after the prefix
    // Whether the messages themselves end the source. In the table a bitrate above the limit and
    // the terminate message do; parse, payload size and sequence errors leave it running.
    bool closed;
    // The check is for presence only, since other DEBUG lines may stand between these. The default
    // lets entries leave the list out.
    std::vector<std::string> debug{}; // DEBUG texts after the prefix that must be among the lines
};

// The max payload message uses the larger of its two numbers: "256:100" gives 256. They are read
// as unsigned, so in "-1:300" the -1 becomes 4294967295, wins over 300 and is refused. 16378 is
// refused because framing brings it to 16385 bytes. Formats replace the first %s and nothing else:
// "X %s Y %s" with "Live" gives "X Live Y %s", and the %d in the URL format stays. The MIME type
// mapping is case-sensitive: audio/mp3 becomes audio/mpeg, AUDIO/MP3 stays as sent.
const ConfigCase configCases[] = {
    {"BitrateAtTheLimit",
     {{"maxbitrate", "128000"}},
     {{0x1002, "128000:128000"}},
     framedReply(0x1002, "ACK"),
     {},
     false,
     {"avg bitrate=128000 max bitrate=128000"}},
    {"BitrateAboveTheLimit",
     {{"maxbitrate", "128000"}},
     {{0x1002, "96000:128001"}},
     framedReply(0x1002, "NAK:Bit Rate Error"),
     {"Source rejected. Only bitrates up to 128000bps are allowed - detected 128001bps."},
     true},
    {"StreamLimitBeforeGlobal",
     {{"maxbitrate", "128000"}, {"streammaxbitrate_1", "64000"}},
     {{0x1002, "96000:96000"}},
     framedReply(0x1002, "NAK:Bit Rate Error"),
     {"Source rejected. Only bitrates up to 64000bps are allowed - detected 96000bps."},
     true},
    {"NegativeBitrate",
     {{"maxbitrate", "128000"}},
     {{0x1002, "-5:-1"}},
     framedReply(0x1002, "ACK"),
     {},
     false},
    {"BitrateWithoutColon",
     {},
     {{0x1002, "128000"}},
     framedReply(0x1002, "NAK:Parse Error"),
     {"Bad mrdx packet 4098. No avg bitrate field."},
     false},
    {"BufferSizes",
     {},
     {{0x1003, "5000:2000"}, {0x1003, "5000"}},
     framedReply(0x1003, "ACK:5000") + framedReply(0x1003, "NAK:Parse Error"),
     {"Bad mrdx packet 4099. No desired buffer size field."},
     false,
     {"desired buffer size=5000 min buffer size=2000"}},
    {"MaxPayloadTakesTheLarger",
     {},
     {{0x1008, "5000:2000"}, {0x1008, "256:100"}},
     framedReply(0x1008, "ACK:5000") + framedReply(0x1008, "ACK:256"),
     {},
     false},
    {"MaxPayloadOutOfRange",
     {},
     {{0x1008, "16378:1"}, {0x1008, "0:0"}, {0x1008, "-1:300"}, {0x1008, "4096"}},
     framedReply(0x1008, "NAK:Payload Size Error") + framedReply(0x1008, "NAK:Payload Size Error") +
         framedReply(0x1008, "NAK:Payload Size Error") + framedReply(0x1008, "NAK:Parse Error"),
     {"Bad max payload size of 16378", "Bad max payload size of 0", "Bad max payload size of 4294967295",
      "Bad mrdx packet 4104. Parse error."},
     false},
    {"MimeTypes",
     {},
     {{0x1040, "audio/mp3"}, {0x1040, "AUDIO/MP3"}, {0x1040, "mp3"}, {0x1040, "audio/aac"}},
     framedReply(0x1040, "ACK") + framedReply(0x1040, "ACK") + framedReply(0x1040, "ACK") +
         framedReply(0x1040, "ACK"),
     {},
     false,
     {"mime type=audio/mpeg", "mime type=AUDIO/MP3", "original mime type=mp3", "mime type=audio/aacp"}},
    // The type is judged whole later on: only the zero byte that ends the text goes.
    {"MimeTypeKeepsItsInnerZeroBytes",
     {},
     {{0x1040, std::string("mp3\0", 4)}, {0x1040, std::string("application/xht\0ml+x\0ml\0", 24)}},
     framedReply(0x1040, "ACK") + framedReply(0x1040, "ACK"),
     {},
     false,
     {"mime type=audio/mpeg", "mime type=application/xht?ml+x?ml"}},
    {"NameAndUrlFormats",
     {{"titleformat", "X %s Y %s"}, {"urlformat", "100%d http://%s"}},
     {{0x1100, "Live"}, {0x1102, "example.org"}, {0x1101, "Jazz"}, {0x1103, "1"}},
     framedReply(0x1100, "ACK") + framedReply(0x1102, "ACK") + framedReply(0x1101, "ACK") +
         framedReply(0x1103, "ACK"),
     {},
     false,
     {"icy-name=X Live Y %s", "icy-url=100%d http://example.org", "icy-genre=Jazz", "icy-pub=1"}},
    {"TextEndsAtItsZeroByte",
     {},
     {{0x1101, std::string("Jazz\0junk", 9)}},
     framedReply(0x1101, "ACK"),
     {},
     false,
     {"icy-genre=Jazz"}},
    {"ListenerAuthIsAcknowledged", {}, {{0x1007, ""}}, framedReply(0x1007, "ACK"), {}, false},
    {"UnknownAndLoginTypes",
     {},
     {{0x2000, ""}, {0x1001, "2.1:1"}},
     framedReply(0x2000, "NAK:Sequence Error") + framedReply(0x1001, "NAK:Sequence Error"),
     {"Unknown or out of sequence packet 8192", "Unknown or out of sequence packet 4097"},
     false},
    {"TerminateSendsNothing", {}, {{0x1005, ""}}, "", {}, true},
    {"FlushIsAcknowledged",
     {},
     {{0x1006, ""}},
     framedReply(0x1006, "ACK"),
     {},
     false,
     {"Flush cached metadata"}},
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

class mrdx2SourceConfiguration : public mrdx2SourceTest, public ::testing::WithParamInterface<ConfigCase> {};

// Sends all messages of the case before reading any reply, so the source must also answer a queue
// of messages in order.
TEST_P(mrdx2SourceConfiguration, AnswersEachMessage) {
    const ConfigCase &c = GetParam();
    set("mrdx2sourcedebug", "1");
    for (const auto &[k, v] : c.options)
        set(k, v);
    encoder e;
    ASSERT_EQ(e.logIn(), keyAck + allow);
    for (const auto &[type, payload] : c.messages)
        e.send(framedMessage(type, payload));
    EXPECT_EQ(e.received(c.replies.size()), c.replies);
    EXPECT_EQ(e.src->done, c.closed);
    EXPECT_FALSE(e.src->failed) << e.src->error;

    std::vector<std::string> errors;
    for (const std::string &t : c.errors)
        errors.push_back(prefix1 + t);
    EXPECT_EQ(log.texts("ERROR"), errors);
    const std::vector<std::string> debug = log.texts("DEBUG");
    // Each expected text is looked up separately, so neither order nor repetition of the DEBUG
    // lines is checked.
    for (const std::string &t : c.debug)
        EXPECT_NE(std::find(debug.begin(), debug.end(), prefix1 + t), debug.end()) << t;
    e.src->end();
    // The line is missing only for a source closed by a refusal. Terminate closes without an error
    // and logs it, and a source still running logs it when ended here.
    EXPECT_EQ(log.count(prefix1 + "Quorvane 2 source disconnected."), errors.empty() || !c.closed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, mrdx2SourceConfiguration, ::testing::ValuesIn(configCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The limit acts one message late: the hundredth refusal leaves the connection open, and the next
// message is refused whatever it is.
TEST_F(mrdx2SourceTest, HundredCountedRefusalsThenTheNextMessageCloses) {
    encoder e;
    ASSERT_EQ(e.logIn(), keyAck + allow);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        // An acknowledged message among them does not count.
        if (i == 50) {
            e.send(framedMessage(0x1101, "Jazz"));
            expected += framedReply(0x1101, "ACK");
        }
        e.send(framedMessage(0x2001, ""));
        expected += framedReply(0x2001, "NAK:Sequence Error");
    }
    // 101 replies in all: 100 refusals and the one acknowledgement in the middle.
    ASSERT_EQ(e.received(expected.size()), expected);
    ASSERT_FALSE(e.src->done);

    e.send(framedMessage(0x1101, "Jazz"));
    // The same genre message was acknowledged inside the loop; now it is refused under its own
    // type because the limit is used up.
    EXPECT_EQ(e.received(26), framedReply(0x1101, "NAK:Sequence Error"));
    EXPECT_TRUE(e.src->done);
    EXPECT_EQ(log.count(prefix1 + "NAK limit reached."), 1);
    e.src->end();
    EXPECT_EQ(log.count(prefix1 + "Quorvane 2 source disconnected."), 0);
}

// Checks that what the encoder described before standby arrives in the stream, and that the path
// is "/" for stream 1, "/stream/2/" for stream 2 and the configured one for stream 3.
TEST_F(mrdx2SourceTest, StandbyCreatesTheStreamFromTheDescription) {
    set("streamid_3", "3");
    set("streampath_3", "/radio");
    struct Case {
        std::string sid, path;
    } cases[] = {{"1", "/"}, {"2", "/stream/2/"}, {"3", "/radio"}};
    for (const Case &c : cases) {
        encoder e;
        ASSERT_EQ(e.logIn(c.sid), keyAck + allow);
        // Six messages in a single send, so the source has to cut them apart itself. Standby comes
        // last because it creates the stream from what was described before it.
        e.send(framedMessage(0x1040, "audio/mp3") + framedMessage(0x1002, "128000:96000") +
               framedMessage(0x1100, "Station") + framedMessage(0x1101, "Jazz") + framedMessage(0x1103, "1") +
               framedMessage(0x1004, ""));
        const std::string ack = framedReply(0x1040, "ACK") + framedReply(0x1002, "ACK") +
                                framedReply(0x1100, "ACK") + framedReply(0x1101, "ACK") +
                                framedReply(0x1103, "ACK");
        const std::string replies = ack + framedReply(0x1004, "ACK:Data transfer mode");
        EXPECT_EQ(e.received(replies.size()), replies);
        const unsigned long sid = std::stoul(c.sid);
        ASSERT_TRUE(streamData::isSourceConnected(sid)) << c.sid;

        streamData::streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(sid, info, extra);
        EXPECT_EQ(plain(info.streamName), "Station");
        EXPECT_EQ(plain(info.streamGenre), "Jazz");
        EXPECT_EQ(plain(info.contentType), "audio/mpeg");
        EXPECT_EQ(plain(info.djName), "dj");
        // The first number is the average and the second the maximum. Both are kept as sent, even
        // with the average above the maximum.
        EXPECT_EQ(info.avgBitrate, 128000);
        EXPECT_EQ(info.maxBitrate, 96000);
        EXPECT_EQ(info.sourceType, streamData::FRAMED_SOURCE);
        EXPECT_EQ(plain(info.publicURL.path), c.path);

        // A second source for the same stream is refused at its standby.
        encoder second;
        // The login itself still succeeds while the stream is taken; only standby claims the
        // stream.
        ASSERT_EQ(second.logIn(c.sid), keyAck + allow);
        second.send(framedMessage(0x1004, ""));
        EXPECT_EQ(second.received(24), framedReply(0x1004, "NAK:Stream In Use"));
        EXPECT_TRUE(second.src->done);

        e.src->end();
        // Ending the first source frees the stream. The refused second one must not have changed
        // that.
        EXPECT_FALSE(streamData::isSourceConnected(sid));
    }
    // Each of the three rounds has such a refusal, but only the round for stream 1 logs it under
    // this prefix.
    EXPECT_EQ(log.count(prefix1 + "Source rejected. A source is already connected."), 1);
}

TEST_F(mrdx2SourceTest, MessageAfterStandbyNeverCreatesASecondStream) {
    encoder e;
    ASSERT_EQ(e.logIn(), keyAck + allow);
    e.send(framedMessage(0x1004, ""));
    ASSERT_EQ(e.received(30), framedReply(0x1004, "ACK:Data transfer mode"));
    e.send(framedMessage(0x1004, ""));
    // Fixes only that standby is not granted twice; what comes instead is left open.
    EXPECT_NE(e.received(), framedReply(0x1004, "ACK:Data transfer mode"));
    EXPECT_EQ(streamData::totalStreams(), 1u);
}

TEST_F(mrdx2SourceTest, FlushBeforeStandbyClearsTheStreamsCachedMetadata) {
    // A first source puts the stream on air with a title, then leaves; the stream stays for its return.
    set("autodumpusers", "0");
    // Held over both cases below, so the same stream is looked at before and after each return of
    // the source.
    streamData *s = nullptr;
    {
        encoder first;
        ASSERT_EQ(first.logIn(), keyAck + allow);
        first.send(framedMessage(0x1004, ""));
        bool connected = false;
        s = streamData::accessStreamWithStatus(1, connected);
        ASSERT_NE(s, nullptr);
        s->addV1Metadata(utf8("Song"), utf8());
        // Without a title in place, finding the metadata empty later would prove nothing.
        ASSERT_FALSE(s->getV1Metadata(4294967295u).metadataText.empty());
    }
    struct Case {
        bool standby;
        bool cleared;
    } cases[] = {{false, false}, {true, true}};
    for (const Case &c : cases) {
        encoder back;
        ASSERT_EQ(back.logIn(), keyAck + allow);
        back.send(framedMessage(0x1006, "") + (c.standby ? framedMessage(0x1004, "") : std::string()));
        const std::string replies =
            framedReply(0x1006, "ACK") + (c.standby ? framedReply(0x1004, "ACK:Data transfer mode") : "");
        EXPECT_EQ(back.received(replies.size()), replies);
        EXPECT_EQ(s->getV1Metadata(4294967295u).metadataText.empty(), c.cleared);
    }
    // Gives back the stream obtained from accessStreamWithStatus; s must not be used after this.
    streamData::releaseStream(utf8("test "), s);
}

// What one start of a backup was given, copied into plain values so it can be checked after the
// source is gone.
struct backupCall {
    unsigned long streamID;
    std::string url;
    int bitsPerSecond;
    std::string type;
};
// At file scope because the starter is given a plain function, which has no other place to store
// its calls.
std::vector<backupCall> backupCalls;

void recordBackup(const config::streamConfig &r, int bps, const utf8 &type) {
    backupCalls.push_back({r.streamID, plain(r.backupURL.url), bps, plain(type)});
}

// Only stream 2 has a backup URL. Losing its encoder starts the backup whether or not standby was
// reached, while stream 1 just disconnects.
TEST_F(mrdx2SourceTest, EncoderLeavingHandsTheStreamToItsBackup) {
    set("streamid_2", "2");
    set("streambackupurl_2", "http://backup.example.org:8000/live");
    backupSourceStarter::install(&recordBackup);
    // The list outlives a single test run, so it is emptied before counting.
    backupCalls.clear();
    const std::string prefix2 = "[SRC 127.0.0.1 sid=2] ";

    struct Case {
        std::string sid;
        bool standby;
        // Total calls so far, not calls of this case: 0, then 1, then 2.
        std::size_t calls;
    } cases[] = {{"1", true, 0}, {"2", false, 1}, {"2", true, 2}};
    for (const Case &c : cases) {
        encoder e;
        ASSERT_EQ(e.logIn(c.sid), keyAck + allow);
        e.send(framedMessage(0x1040, "audio/aac") + framedMessage(0x1002, "96000:128000") +
               (c.standby ? framedMessage(0x1004, "") : std::string()));
        // Every reply read first, or the close would be a reset.
        e.received(2 * framedReply(0x1040, "ACK").size() + (c.standby ? 30 : 0));
        e.pair.closeFar();
        e.src->runToEnd();
        EXPECT_TRUE(e.src->failed);
        EXPECT_FALSE(streamData::isSourceConnected(std::stoul(c.sid)));
        ASSERT_EQ(backupCalls.size(), c.calls);
    }
    for (const backupCall &b : backupCalls) {
        EXPECT_EQ(b.streamID, 2u);
        EXPECT_EQ(b.url, "http://backup.example.org:8000/live");
        // The backup gets the maximum of "96000:128000", not the average, and the type in its
        // mapped form: audio/aac was sent, audio/aacp arrives.
        EXPECT_EQ(b.bitsPerSecond, 128000);
        EXPECT_EQ(b.type, "audio/aacp");
    }
    EXPECT_EQ(log.count(prefix2 + "Quorvane 2 source disconnected - trying source backup."), 2);
    // The hand-over line replaces the plain disconnect line, so a source with a backup never logs
    // both.
    EXPECT_EQ(log.count(prefix2 + "Quorvane 2 source disconnected."), 0);
    EXPECT_EQ(log.count(prefix1 + "Quorvane 2 source disconnected."), 1);
}

TEST_F(mrdx2SourceTest, StreamFlaggedDeadEndsTheConnectionOnTheNextPass) {
    encoder e;
    ASSERT_EQ(e.logIn(), keyAck + allow);
    e.send(framedMessage(0x1004, ""));
    ASSERT_FALSE(e.src->done);
    streamData::killSource(1);
    // One pass is enough to notice the flag, with no new data from the encoder.
    e.src->step();
    EXPECT_TRUE(e.src->done);
    // Being ended through the stream is an orderly end, not a failure like a lost connection.
    EXPECT_FALSE(e.src->failed);
}

} // namespace
