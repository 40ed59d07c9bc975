// The ICY source over loopback: password forms and replies, the stream chosen by the listening port, the
// header rules, limits and refusals with their exact texts, audio into the v1 ring, time-out, and the
// hand-over to a backup source when the encoder leaves.
#include "sources/protocol_quorvaneSource.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "service/loopbackPair.h"
#include "sources/backupSourceStarter.h"
#include "sources/protocolTestKit.h"
#include "streams/streamData.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace protocolTestKit;
using uniString::utf8;

namespace {

// Replies are compared whole, line ends included. The accepted reply closes with an empty line and
// is 20 bytes long; a refusal is a single line with no empty line after it.
const std::string ok2 = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string invalid = "Invalid Password\r\n";
const std::string moved = "Stream Moved\r\n";

// What the peer has received so far, without waiting for more.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    while (::poll(std::vector<pollfd>{{fd, POLLIN, 0}}.data(), 1, 0) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        // A peer that has closed keeps its socket readable while recv returns 0, so without this
        // break the loop would not end.
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One encoder connection: the loopback pair and the source driven as a worker would.
struct encoder {
    // No test binds a stream to the default port 9999, so an encoder made without a port lands on
    // stream 1.
    explicit encoder(const std::string &passwordLine, int listenPort = 9999) {
        src = std::make_unique<sliceDriver>(new protocol_quorvaneSource(
            pair.near, utf8("host"), utf8("127.0.0.1"), 40000, listenPort, utf8(passwordLine)));
        // The source has the descriptor from here on. Clearing the pair's copy keeps the pair from
        // touching a number that the source uses or has already closed.
        pair.near = -1;
    }
    // Runs until the source waits for the encoder (or ends).
    void settle() {
        // pump decides by the sockets in the last slice's result, so one slice must have run
        // before it.
        if (src->step())
            pump();
    }
    // An orderly close: what the source sent is read first, or the close would be a reset.
    void leave() {
        received();
        pair.closeFar();
    }
    void send(const std::string &bytes) {
        pair.writeFar(bytes);
        pump();
    }
    // Slices while the source has bytes waiting or a reply to finish (loopback delivers at once).
    void pump() {
        while (!src->done) {
            const auto &r = src->last;
            // A slice that wants to write goes straight on to the next step, which lets a reply
            // finish. One that names no socket at all ends the pump.
            if (r.writeSockets.empty()) {
                if (r.readSockets.empty())
                    return;
                // The zero timeout asks only whether bytes are here now. With none, the pump
                // returns and leaves the source waiting, rather than waiting itself for an encoder
                // that has nothing more to send.
                pollfd p{*r.readSockets.begin(), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0)
                    return;
            }
            src->waitAndStep();
        }
    }
    std::string received() { return drain(pair.far); }

    // Declared before src and so destroyed after it: the source goes away while the far end is
    // still open, unless a test has closed it.
    loopbackPair pair;
    std::unique_ptr<sliceDriver> src;
};

class quorvaneSourceTest : public ::testing::Test {
protected:
    void SetUp() override { set("password", "secret"); }
    void TearDown() override {
        // The installed starter and the configuration are shared by the whole process and would
        // otherwise carry over into the next test.
        backupSourceStarter::install(nullptr);
        globalConfig().clearAll();
    }
    // Per-stream keys take their _N index only from a configuration file, so every option goes through one.
    void set(const std::string &key, const std::string &value) {
        // The text grows with each call and is written and loaded as a whole, so options set
        // earlier, such as the password from SetUp, are still there after the load.
        m_configText += key + "=" + value + "\n";
        const std::string path = m_folder.write("qv_serv.conf", m_configText);
        ASSERT_TRUE(globalConfig().load(utf8(path), true));
    }
    logCapture log;
    testKit::tempDir m_folder{"qv_icy"};
    std::string m_configText;
};

struct LoginCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> options;
    std::string line;
    std::string reply;
    std::string error{}; // the ERROR line after the prefix; empty when accepted
};

// A line is accepted when the whole of it, or the part after its first colon, equals the expected
// password. With a:b expected, a:b matches whole and u:a:b matches after user u. An empty expected
// password matches nothing, so dj: and a bare colon are refused; the bare colon has an empty user,
// and its message names none. A stream's own password replaces the general one: secret fails once
// own is set. A moved stream refuses even the right password.
const LoginCase loginCases[] = {
    {"WholePassword", {}, "secret", ok2, ""},
    {"UserAndPassword", {}, "dj:secret", ok2, ""},
    {"UserAndWrongPassword",
     {},
     "dj:nope",
     invalid,
     "Quorvane 1 source connection denied for user (dj). Bad password."},
    {"ControlBytesInUserAreMasked",
     {},
     std::string("d\x1bj\rx\x7f:nope"),
     invalid,
     "Quorvane 1 source connection denied for user (d?j?x?). Bad password."},
    {"WrongPassword", {}, "nope", invalid, "Quorvane 1 source connection denied. Bad password."},
    {"EmptyLine", {}, "", invalid, "Quorvane 1 source connection denied. Empty password not allowed."},
    {"CaseMatters", {}, "SECRET", invalid, "Quorvane 1 source connection denied. Bad password."},
    {"EmptyExpectedMatchesNothing",
     {{"password", ""}},
     "dj:",
     invalid,
     "Quorvane 1 source connection denied for user (dj). Bad password."},
    {"EmptyExpectedBareColon",
     {{"password", ""}},
     ":",
     invalid,
     "Quorvane 1 source connection denied. Bad password."},
    {"StreamPasswordAloneCounts",
     {{"streampassword_1", "own"}},
     "secret",
     invalid,
     "Quorvane 1 source connection denied. Bad password."},
    {"StreamPasswordAccepted", {{"streampassword_1", "own"}}, "own", ok2, ""},
    {"PasswordWithColonWhole", {{"password", "a:b"}}, "a:b", ok2, ""},
    {"PasswordWithColonAfterUser", {{"password", "a:b"}}, "u:a:b", ok2, ""},
    {"MovedRefusesTheRightPassword",
     {{"streammovedurl_1", "http://elsewhere/"}},
     "secret",
     moved,
     "Source rejected. Stream is configured as having moved."},
};

void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

class quorvaneSourceLogin : public quorvaneSourceTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(quorvaneSourceLogin, RepliesAndLogsExactly) {
    const LoginCase &c = GetParam();
    for (const auto &[k, v] : c.options)
        set(k, v);
    // The counter is shared by all connections in the process, so only its growth is compared.
    const uint64_t sentBefore = bandWidth::getAmount(bandWidth::SOURCE_V1_SENT);
    encoder e(c.line);
    e.settle();
    EXPECT_EQ(e.received(), c.reply);
    EXPECT_EQ(bandWidth::getAmount(bandWidth::SOURCE_V1_SENT) - sentBefore, c.reply.size());
    const std::string prefix = "[SRC 127.0.0.1 sid=1] ";
    if (c.error.empty()) {
        EXPECT_FALSE(e.src->done); // waits for header lines
        EXPECT_TRUE(log.texts("ERROR").empty());
    } else {
        EXPECT_TRUE(e.src->done);
        EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{prefix + c.error});
    }
    // An accepted source is still waiting for headers here and has to be ended before its
    // disconnect line can be counted. A refused one is already done, and no such line is expected
    // from it.
    e.src->end();
    EXPECT_EQ(log.count(prefix + "Quorvane 1 source connection starting."), 1);
    EXPECT_EQ(log.count(prefix + "Quorvane 1 source disconnected."), c.error.empty() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Passwords, quorvaneSourceLogin, ::testing::ValuesIn(loginCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Streams 3 and 2 share port 9100 with 3 configured first, and 2 must be chosen: the lowest number
// decides, not the order of the lines. Port 9200 belongs to 4 alone, and 9300, bound to none,
// falls back to stream 1.
TEST_F(quorvaneSourceTest, ListeningPortChoosesTheLowestBoundStream) {
    set("streamid_3", "3");
    set("streamportlegacy_3", "9100");
    set("streamid_2", "2");
    set("streamportlegacy_2", "9100");
    set("streamid_4", "4");
    set("streamportlegacy_4", "9200");
    // No slice is asked for: the starting line is in the log once an encoder is built. The three
    // are constructed from left to right, which fixes the order of the lines expected below.
    encoder onBoth("secret", 9100), onOwn("secret", 9200), onNone("secret", 9300);
    const std::vector<std::string> starts = log.texts("INFO");
    EXPECT_EQ(starts,
              (std::vector<std::string>{"[SRC 127.0.0.1 sid=2] Quorvane 1 source connection starting.",
                                        "[SRC 127.0.0.1 sid=4] Quorvane 1 source connection starting.",
                                        "[SRC 127.0.0.1 sid=1] Quorvane 1 source connection starting."}));
}

struct HeaderCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> options;
    std::string headers;
    std::string error;                   // thrown text after the prefix; empty: the stream is created
    std::vector<std::string> expected{}; // "key:value" as the debug lines list them
};

const HeaderCase headerCases[] = {
    {"EmptyValuesByKey",
     {},
     "icy-genre:\r\nicy-pxw:\r\nicy-kvl:\r\nicy-irc:  \r\n\r\n",
     "",
     {"icy-genre:Misc", "icy-irc:N/A", "icy-kvl:N/A", "icy-pxw:0"}},
    {"RealEncoderHead",
     {},
     "icy-reset:1\r\nicy-aim:\r\nicy-icq:\r\nicy-br:128\r\nicy-pub:1\r\nicy-genre:Test\r\nicy-irc:\r\n"
     "icy-name:Test Stream\r\ncontent-type:audio/mpeg\r\n\r\n",
     "",
     {"content-type:audio/mpeg", "icy-aim:N/A", "icy-br:128", "icy-genre:Test", "icy-icq:0", "icy-irc:N/A",
      "icy-name:Test Stream", "icy-pub:1", "icy-reset:1"}},
    {"MixedCaseAimStillNeedsAValue",
     {},
     "ICY-AIM:\r\n\r\n",
     "Quorvane 1 source connection rejected. Bad icy header string [ICY-AIM:]"},
    {"ControlBytesAreMaskedInTheRefusal",
     {},
     "x\x1b[2J\rforged\x7f:\r\n\r\n",
     "Quorvane 1 source connection rejected. Bad icy header string [x?[2J?forged?:]"},
    {"KeyLowerCasedValueTrimmed",
     {},
     "Icy-Genre:  Rock \r\nicy-br:128\r\n\r\n",
     "",
     {"icy-br:128", "icy-genre:Rock"}},
    {"MixedCaseKeyWithEmptyValue",
     {},
     "ICY-Genre:\r\n\r\n",
     "Quorvane 1 source connection rejected. Bad icy header string [ICY-Genre:]"},
    {"OtherKeyWithEmptyValue",
     {},
     "icy-br:\r\n\r\n",
     "Quorvane 1 source connection rejected. Bad icy header string [icy-br:]"},
    {"EmptyKey", {}, ":x\r\n\r\n", "Quorvane 1 source connection rejected. Bad icy header string [:x]"},
    {"LineWithoutColon",
     {},
     "garbage\r\n\r\n",
     "Quorvane 1 source connection rejected. Bad icy header string [garbage]"},
    {"BareIcyNameCarriesItsName", {}, "icy-name\r\n\r\n", "", {"icy-name:icy-name"}},
    {"EmptyNameWithoutFormat",
     {},
     "icy-name:\r\n\r\n",
     "Quorvane 1 source connection rejected. Bad icy header string [icy-name:]"},
    {"EmptyNameWithFormat", {{"titleformat", "%s - Live"}}, "icy-name:\r\n\r\n", "", {"icy-name: - Live"}},
    {"FormatWithoutPlaceholderReplaces",
     {{"titleformat", "Fixed"}, {"urlformat", "http://x/%s"}},
     "icy-name:Mine\r\nicy-url:\r\n\r\n",
     "",
     {"icy-name:Fixed", "icy-url:http://x/"}},
    {"RepeatedKeyLastWins", {}, "icy-genre:A\r\nICY-GENRE:B\r\n\r\n", "", {"icy-genre:B"}},
    {"TwoLinesUnderLimitThree", {{"maxheaderlinecount", "3"}}, "a:1\r\nb:2\r\n\r\n", "", {"a:1", "b:2"}},
    {"ThreeLinesOverLimitThree",
     {{"maxheaderlinecount", "3"}},
     "a:1\r\nb:2\r\nc:3\r\n\r\n",
     "Max icy header lines exceeded"},
    {"OneNameTwiceUnderLimitThree", {{"maxheaderlinecount", "3"}}, "a:1\r\na:2\r\n\r\n", "", {"a:2"}},
    {"OneNameThriceOverLimitThree",
     {{"maxheaderlinecount", "3"}},
     "a:1\r\na:2\r\na:3\r\n\r\n",
     "Max icy header lines exceeded"},
    {"BitrateAtTheLimit", {{"maxbitrate", "128000"}}, "icy-br:128\r\n\r\n", "", {"icy-br:128"}},
    {"BitrateAboveTheLimit",
     {{"maxbitrate", "128000"}},
     "icy-br:129\r\n\r\n",
     "Source rejected. Only bitrates up to 128000bps are allowed - detected 129000bps."},
    {"NegativeBitrateCountsAsZero", {{"maxbitrate", "128000"}}, "icy-br:-500\r\n\r\n", "", {"icy-br:-500"}},
    {"HugeBitrateIsClampedNotWrapped",
     {{"maxbitrate", "128000"}},
     "icy-br:99999999999\r\n\r\n",
     "Source rejected. Only bitrates up to 128000bps are allowed - detected 2147483000bps."},
    {"StreamMustBeConfigured",
     {{"requirestreamconfigs", "1"}},
     "icy-br:128\r\n\r\n",
     "Source rejected. Stream 1 must be defined in config file"},
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class quorvaneSourceHeaders : public quorvaneSourceTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(quorvaneSourceHeaders, StoreOrRefuseWithExactTexts) {
    const HeaderCase &c = GetParam();
    set("quorvanesourcedebug", "1");
    for (const auto &[k, v] : c.options)
        set(k, v);
    encoder e("secret");
    e.settle();
    ASSERT_EQ(e.received(), ok2);
    e.send(c.headers);
    const std::string prefix = "[SRC 127.0.0.1 sid=1] ";
    EXPECT_EQ(e.received(), ""); // nothing follows the accepted reply
    // The shared steps trace under this protocol's debug option, with its prefix.
    EXPECT_GE(log.count(prefix + "state_SendBuffer"), 1);
    EXPECT_GE(log.count(prefix + "state_GetLine"), 1);
    if (!c.error.empty()) {
        EXPECT_TRUE(e.src->failed);
        // Bitrates are compared in bits per second: 129 becomes 129000, above 128000. A huge value
        // is held at 2147483, the largest that still fits a signed 32-bit int after multiplying by
        // 1000, hence 2147483000 in the text. A negative one counts as zero and passes.
        EXPECT_EQ(e.src->error, prefix + c.error);
        EXPECT_EQ(log.count(prefix + "Quorvane 1 source disconnected."), 0);
        return;
    }
    ASSERT_FALSE(e.src->done) << e.src->error;
    std::vector<std::string> shown;
    // The text "icy header [" has 12 characters and the closing bracket is the thirteenth to drop.
    // From "icy header [icy-br:128]", 23 characters, the 10 of icy-br:128 remain. The lines come
    // sorted by key, not in the order sent.
    for (const std::string &t : log.texts("DEBUG"))
        if (t.rfind(prefix + "icy header [", 0) == 0)
            shown.push_back(t.substr(prefix.size() + 12, t.size() - prefix.size() - 13));
    EXPECT_EQ(shown, c.expected);
    EXPECT_TRUE(streamData::isSourceConnected(1));
    e.src->end();
    EXPECT_FALSE(streamData::isSourceConnected(1));
}

INSTANTIATE_TEST_SUITE_P(Headers, quorvaneSourceHeaders, ::testing::ValuesIn(headerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A login does not look at whether the stream is taken: the second source gets its OK2 and is
// refused once its headers are complete. The first must keep running.
TEST_F(quorvaneSourceTest, SecondSourceIsRefusedAfterItsHeaders) {
    encoder first("secret");
    first.settle();
    first.send("icy-br:128\r\n\r\n");
    ASSERT_FALSE(first.src->done) << first.src->error;
    encoder second("secret");
    second.settle();
    EXPECT_EQ(second.received(), ok2);
    second.send("icy-br:128\r\n\r\n");
    EXPECT_TRUE(second.src->failed);
    EXPECT_EQ(second.src->error, "[SRC 127.0.0.1 sid=1] Source rejected. A source is already connected.");
    EXPECT_FALSE(first.src->done);
}

TEST_F(quorvaneSourceTest, AudioRaisesTheRingByTheBytesSentThenTheEncoderLeaves) {
    encoder e("secret");
    e.settle();
    e.send("icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n");
    ASSERT_FALSE(e.src->done) << e.src->error;
    bool connected = false;
    // The test holds its own access to the stream, uses it past the end of the source and gives it
    // back with releaseStream.
    streamData *s = streamData::accessStreamWithStatus(1, connected);
    ASSERT_NE(s, nullptr);
    // The host name found at accept time stays with the stream for the pages.
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(1, info, extra);
    EXPECT_EQ(info.sourceHost, "host");
    const uint32_t before = s->getV1Total();
    const uint64_t recvBefore = bandWidth::getAmount(bandWidth::SOURCE_V1_RECV);

    // The bytes run 0, 7, 14 and so on, a pattern and not MPEG frames: the total has to rise by
    // the bytes received, whether or not they form frames.
    std::string audio(100000, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<char>(i * 7);
    e.pair.writeFar(audio);
    // One slice may take just part of the 100000 bytes, so slices run until all have been counted.
    // The cap of 1000 turns a stuck source into a failed check instead of an endless loop.
    for (int i = 0; i < 1000 && s->getV1Total() - before < audio.size(); ++i)
        ASSERT_TRUE(e.src->waitAndStep()) << e.src->error;
    EXPECT_EQ(s->getV1Total() - before, audio.size());
    EXPECT_EQ(bandWidth::getAmount(bandWidth::SOURCE_V1_RECV) - recvBefore, audio.size());

    e.leave();
    e.src->runToEnd();
    // An encoder that leaves also counts as failed, but with an empty error text; header refusals
    // and the time-out carry one.
    EXPECT_TRUE(e.src->failed);
    EXPECT_EQ(e.src->error, "");
    EXPECT_FALSE(streamData::isSourceConnected(1));
    streamData::releaseStream(utf8("test "), s);
    EXPECT_EQ(log.count("[SRC 127.0.0.1 sid=1] Quorvane 1 source disconnected."), 1);
    EXPECT_EQ(log.count("[SRC 127.0.0.1 sid=1] Quorvane 1 source disconnected - trying source backup."), 0);
}

TEST_F(quorvaneSourceTest, SilentEncoderIsTimedOut) {
    set("autodumptime", "1");
    set("quorvanesourcedebug", "1");
    encoder e("secret");
    e.settle();
    e.send("icy-br:128\r\n\r\n");
    ASSERT_FALSE(e.src->done) << e.src->error;
    e.src->runToEnd();
    EXPECT_TRUE(e.src->failed);
    EXPECT_EQ(e.src->error.rfind("[SRC 127.0.0.1 sid=1] Timeout waiting for stream data (", 0), 0u)
        << e.src->error;
    EXPECT_EQ(log.count("[SRC 127.0.0.1 sid=1] Quorvane 1 source disconnected."), 1);
}

TEST_F(quorvaneSourceTest, BytesThatArrivedBeforeTheWorkerLooksAreTakenEvenPastTheLimit) {
    set("autodumptime", "1");
    encoder e("secret");
    e.settle();
    e.send("icy-br:128\r\n\r\n");
    ASSERT_FALSE(e.src->done) << e.src->error;
    streamData *s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    const uint32_t before = s->getV1Total();
    // A busy worker comes back late: the bytes waiting for it still count, and the source stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // The sleep has gone past the limit without a slice running. The bytes must be written before
    // the next slice, so that it meets waiting data and an expired limit together, and the data
    // has to win.
    e.pair.writeFar(std::string(4000, 'a'));
    ASSERT_TRUE(e.src->waitAndStep()) << e.src->error;
    EXPECT_FALSE(e.src->done) << e.src->error;
    EXPECT_EQ(s->getV1Total() - before, 4000u);
    streamData::releaseStream(utf8("test "), s);
}

struct backupCall {
    unsigned long streamID;
    std::string url;
    int bitsPerSecond;
    std::string type;
};
// recordBackup is a plain function with no object to keep its calls in, so they collect here; the
// test clears the list before using it.
std::vector<backupCall> backupCalls;

void recordBackup(const config::streamConfig &r, int bps, const utf8 &type) {
    backupCalls.push_back({r.streamID, plain(r.backupURL.url), bps, plain(type)});
}

TEST_F(quorvaneSourceTest, EncoderLeavingHandsTheStreamToItsBackupOnce) {
    set("streamid_2", "2");
    set("streamportlegacy_2", "9100");
    set("streambackupurl_2", "http://backup.example:8000/live");
    backupSourceStarter::install(&recordBackup);
    backupCalls.clear();

    struct TypeCase {
        std::string sent, started;
    };
    // The content type is mapped before the hand-over: mp3 and a missing type both become
    // audio/mpeg, and audio/aac becomes audio/aacp.
    const TypeCase types[] = {
        {"mp3", "audio/mpeg"}, {"", "audio/mpeg"}, {"audio/aac", "audio/aacp"}, {"audio/aacp", "audio/aacp"}};
    const std::string prefix = "[SRC 127.0.0.1 sid=2] ";
    int round = 0;
    // The rounds share stream 2, so each can attach only if the one before has let go of it.
    for (const TypeCase &t : types) {
        ++round;
        encoder e("secret", 9100);
        e.settle();
        e.send("icy-br:128\r\n" + (t.sent.empty() ? std::string() : "content-type:" + t.sent + "\r\n") +
               "\r\n");
        ASSERT_FALSE(e.src->done) << e.src->error; // a new source attaches after the earlier one left
        e.pair.writeFar("some audio");
        e.leave();
        e.src->runToEnd();
        EXPECT_FALSE(streamData::isSourceConnected(2));
        // The call is looked for once the source is finished. The list must then be exactly as
        // long as the round number, which catches a missing call as well as a second one.
        e.src->end();
        ASSERT_EQ(backupCalls.size(), static_cast<std::size_t>(round))
            << e.src->error << " " << ::testing::PrintToString(log.lines());
        EXPECT_EQ(backupCalls.back().streamID, 2u);
        EXPECT_EQ(backupCalls.back().url, "http://backup.example:8000/live");
        // icy-br gives 128 in kbit/s, while the starter gets bit/s: 128 times 1000.
        EXPECT_EQ(backupCalls.back().bitsPerSecond, 128000);
        EXPECT_EQ(backupCalls.back().type, t.started) << t.sent;
    }
    EXPECT_EQ(log.count(prefix + "Quorvane 1 source disconnected - trying source backup."), round);
    EXPECT_EQ(log.count(prefix + "Quorvane 1 source disconnected."), 0);
}

// The stream has the same backup URL as in the test above, but no starter is installed, since
// TearDown resets it to null. A URL alone brings no hand-over.
TEST_F(quorvaneSourceTest, WithoutAStarterTheBackupURLTakesTheOrdinaryPath) {
    set("streamid_2", "2");
    set("streamportlegacy_2", "9100");
    set("streambackupurl_2", "http://backup.example:8000/live");
    encoder e("secret", 9100);
    e.settle();
    e.send("icy-br:128\r\n\r\n");
    ASSERT_FALSE(e.src->done) << e.src->error;
    e.leave();
    e.src->runToEnd();
    e.src->end();
    EXPECT_EQ(log.count("[SRC 127.0.0.1 sid=2] Quorvane 1 source disconnected."), 1);
    EXPECT_EQ(log.count("[SRC 127.0.0.1 sid=2] Quorvane 1 source disconnected - trying source backup."), 0);
}

} // namespace
