// The framed listener on a loopback pair: byte-exact framed heads (relay visibility, stream 0, long and
// unclean values kept whole on one line each), the 404, 503 and 302 replies with their log lines, and the
// teardown of an admitted listener (close line, listener count, stream reference, waiting set).
#include "listeners/protocol_quorvane2Client.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/serverIdentity.h"
#include "listeners/listenerTestKit.h"
#include "service/loopbackPair.h"
#include "service/workerSignal.h"
#include "sources/protocolTestKit.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace protocolTestKit;
using namespace listenerTestKit;
using uniString::utf8;

// Reads listener state for the assertions. Its functions take the live object, so a test must call
// them before sliceDriver::end() tears the listener down, and copy out what it still needs
// afterwards, as the teardown test does with the uid.
class protocol_quorvane2ClientTestAccess {
public:
    static int clientType(const protocol_quorvane2Client *p) { return p->m_clientType; }
    static bool counted(const protocol_quorvane2Client *p) { return p->m_counted; }
    static uint32_t uid(const protocol_quorvane2Client *p) { return p->uid(); }
};

namespace {

using access = protocol_quorvane2ClientTestAccess;

// An empty agent leaves the user-agent header out altogether instead of sending an empty one.
// Tests that pass "" therefore cover a player that does not name itself, which the log lines show
// as Agent: `'.
protocol_HTTPStyle::HTTPRequestInfo makeRequest(const std::string &agent) {
    protocol_HTTPStyle::HTTPRequestInfo r;
    r.method = "GET";
    r.url = "/";
    r.protocol = "HTTP/1.1";
    if (!agent.empty())
        r.headers[utf8("user-agent")] = utf8(agent);
    return r;
}

// The values of a response head as text. The defaults match the stream that addStream() registers,
// so a case names just the fields its edit changes. If one side's defaults change, the other has
// to follow. Designated initializers such as {.sid = "2", .bitrate = "96000"} must keep the order
// of declaration here.
struct headFields {
    std::string pub = "1";
    std::string sid = "1";
    std::string bitrate = "128000";
    std::string title = "Radio One";
    std::string genre = "Jazz";
    std::string url = "http://radio.example/";
    std::string maxMsg = "16377";
    std::string classType = "7000";
};

// Builds the whole head, since the tests compare bytes: header order, the missing space after each
// colon and the closing blank line all count. Version and platform are taken from the running
// build, so a new version number does not break the tests.
std::string expectedHead(const headFields &f) {
    return "HTTP/1.1 200 OK\r\nServer:Meridax/2.1 Quorvane v" + getVersionInfo().toStdString() + "/" +
           serverIdentity::platformWord + "\r\nContent-Type:misc/meridax\r\nicy-pub:" + f.pub +
           "\r\nMeridax-SID:" + f.sid + "\r\nMeridax-Bitrate:" + f.bitrate + "\r\nMeridax-Title:" + f.title +
           "\r\nMeridax-Genre:" + f.genre + "\r\nMeridax-URL:" + f.url + "\r\nMeridax-Max-Msg:" + f.maxMsg +
           "\r\nMeridax-Class-Type:" + f.classType + "\r\n\r\n";
}

std::string redirect(const std::string &url) {
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
           "\">HERE</a> for redirect.</body></html>";
}

const std::string notFound = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
const std::string serverFull = "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n";

class V2ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No directory host: trust is decided by the address alone, without a name look-up.
        globalConfig().setOption(utf8("ypaddr"), utf8(""));
        streamDataTestAccess::reset();
        // Streams and listener records outlive a single test, so both are emptied before and after
        // each one. Otherwise a listener left in the statistics would change the totals and could
        // use up the maxuser limit of the next test.
        statsTestAccess::reset();
    }
    void TearDown() override {
        streamDataTestAccess::reset();
        statsTestAccess::reset();
        globalConfig().clearAll();
    }

    // Registers a stream with a source, holding one reference. The edit runs last, so it can
    // override any default set here. No ring is set up; a test that needs the listener to wait on
    // one calls setupBuffers() itself.
    static streamData *addStream(unsigned long sid,
                                 const std::function<void(streamData::streamInfo &)> &edit = {}) {
        return streamDataTestAccess::registerStream(sid, [&](streamData::streamInfo &i) {
            i.streamName = "Radio One";
            i.streamGenre = "Jazz";
            i.streamURL = "http://radio.example/";
            i.avgBitrate = 128000;
            i.bitrate = 128;
            i.maxPayloadSize = 16377;
            i.streamPublic = true;
            if (edit)
                edit(i);
        });
    }

    static sliceDriver listen(loopbackPair &p, const std::string &agent, const std::string &address,
                              unsigned long sid) {
        // The same text is given as host name and as address, so the "[DST ...]" prefix in the
        // expected log lines is simply the address the test chose.
        auto *l = new protocol_quorvane2Client(p.near, sid, utf8(address), utf8(address), 40000,
                                               makeRequest(agent));
        // The listener owns this descriptor from here on; the pair must forget it so that it is
        // not closed a second time, when the number may already belong to another socket.
        p.near = -1;
        return sliceDriver(l);
    }

    // Runs a refused listener to its end, or an accepted one until its head is out (its stream has no ring
    // here, so it then waits for data).
    static void runToEndOrIdle(sliceDriver &d) {
        // A false result means the listener has ended, so there is no further slice to run.
        if (!d.step())
            return;
        // As long as the last slice asked for a writable socket, part of the reply is still
        // unsent. An empty set means the listener now waits for something else, which counts as
        // idle. The guard keeps a listener that never settles from hanging the test run.
        for (int guard = 0; guard < 100000 && !d.last.writeSockets.empty(); ++guard)
            if (!d.waitAndStep())
                return;
    }

    static std::string exchange(const std::string &agent = "", const std::string &address = "127.0.0.1",
                                unsigned long sid = 1) {
        loopbackPair p;
        sliceDriver d = listen(p, agent, address, sid);
        runToEndOrIdle(d);
        EXPECT_FALSE(d.failed) << d.error;
        // The listener is ended before the peer's side is read, so the text returned is all it
        // will ever send, including anything written during its teardown.
        d.end();
        return readAll(p.far);
    }
};

// ---- response heads ----

struct HeadCase {
    // Also becomes the test's name suffix through the generator below, so it must be unique and
    // made of letters, digits or underscores, as GoogleTest requires.
    const char *name;
    std::string agent;
    unsigned long sid;
    std::function<void(streamData::streamInfo &)> edit;
    headFields head;
    // Expected value of m_clientType after the first slice. Within the table, the relay agents
    // give 0x05, which is 0x01 plus 0x04, and the VLC agent gives 0x21, which is 0x01 plus 0x20.
    int clientType;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const HeadCase &c, std::ostream *os) { *os << c.name; }

const HeadCase headCases[] = {
    {"PublicStream", "Meridax/2.1", 1, {}, {}, 0x01},
    {"StreamZeroIsStreamOne", "Meridax/2.1", 0, {}, {}, 0x01},
    {"PrivateStream", "", 1, [](streamData::streamInfo &i) { i.streamPublic = false; }, {.pub = "0"}, 0x01},
    {"RelayWithoutPublicRelayIsHidden",
     "Quorvane Relay/2 Meridax/2.1",
     1,
     [](streamData::streamInfo &i) { i.allowPublicRelay = false; },
     {.pub = "0"},
     0x05},
    {"RelayWithPublicRelaySeesTheFlag", "Quorvane Relay/2 Meridax/2.1", 1, {}, {}, 0x05},
    {"AverageBitrateAndClassTypeInHex",
     "VLC/3.0 Meridax/2.1",
     2,
     [](streamData::streamInfo &i) {
         // The plain bitrate stays at 128, so the expected 96000 shows that the head takes the
         // average, in bits per second.
         i.avgBitrate = 96000;
         // Expected as "7A01": upper-case hex digits without a prefix.
         i.dataType = 0x7a01;
         i.maxPayloadSize = 1000;
     },
     {.sid = "2", .bitrate = "96000", .maxMsg = "1000", .classType = "7A01"},
     0x21},
    {"LongNameStaysWhole",
     "",
     1,
     [](streamData::streamInfo &i) { i.streamName = utf8(std::string(2000, 'n')); },
     {.title = std::string(2000, 'n')},
     0x01},
    {"ValuesLoseLineBreaks",
     "",
     1,
     [](streamData::streamInfo &i) {
         // The breaks are removed and the text around them joined, giving "RadioX:1". Were they
         // kept, "X:1" would become a header line of its own.
         i.streamName = utf8("Radio\r\nX:1");
         // The length 5 is needed because a plain literal would stop at the null byte after "Ja".
         // With that byte dropped the value is "Jazz", the default genre, so the expected head has
         // no entry for it.
         i.streamGenre = utf8(std::string("Ja\0zz", 5));
         i.streamURL = utf8("http://r.example/\n");
     },
     {.title = "RadioX:1", .url = "http://r.example/"},
     0x01},
};

class V2HeadCases : public V2ListenerTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(V2HeadCases, HeadIsByteExact) {
    const HeadCase &c = GetParam();
    // A request for stream 0 is served by stream 1, so that is the one to register; the head then
    // shows SID 1.
    addStream(c.sid == 0 ? 1 : c.sid, c.edit);
    loopbackPair p;
    sliceDriver d = listen(p, c.agent, "127.0.0.1", c.sid);
    ASSERT_TRUE(d.step());
    EXPECT_EQ(access::clientType(d.as<protocol_quorvane2Client>()), c.clientType);
    runToEndOrIdle(d);
    EXPECT_FALSE(d.failed) << d.error;
    d.end();
    // Full equality also proves that nothing follows the head while the stream has no data.
    EXPECT_EQ(readAll(p.far), expectedHead(c.head));
}

INSTANTIATE_TEST_SUITE_P(Heads, V2HeadCases, ::testing::ValuesIn(headCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- not found, refusals and redirects ----

TEST_F(V2ListenerTest, StreamNotAvailableGetsThe404AndItsReason) {
    logCapture log;
    EXPECT_EQ(exchange("Meridax/2.1"), notFound);
    // A public stream whose source is away is waiting on the directory.
    streamData *s = addStream(1);
    // A second reference keeps the stream alive once its source is lost, so the count can still be
    // read: 1 from registration, plus 1 here, minus the source's, leaves 1. A listener that kept
    // its own would make it 2.
    streamData *held = streamData::accessStream(1);
    streamData::streamSourceLost(utf8("[test] "), s);
    EXPECT_EQ(exchange(""), notFound);
    EXPECT_EQ(streamDataTestAccess::refCount(held), 1); // the listener gave its reference back
    streamData::releaseStream(utf8("[test] "), held);
    // Without client logging there is no line.
    globalConfig().setOption(utf8("logclients"), utf8("0"));
    EXPECT_EQ(exchange("Meridax/2.1"), notFound);

    // Three refusals but two lines: the exact list also proves that the last one, with client
    // logging off, wrote nothing.
    EXPECT_EQ(
        log.texts("ERROR"),
        (std::vector<std::string>{
            "[DST 127.0.0.1 sid=1] Quorvane 2 client connection rejected. Stream not available as there "
            "is no source connected. Agent: `Meridax/2.1'",
            "[DST 127.0.0.1 sid=1] Quorvane 2 client connection rejected. Stream not available as "
            "waiting on a Directory response. Agent: `'"}));
    EXPECT_TRUE(log.texts("INFO").empty()); // no close line after a 404
}

TEST_F(V2ListenerTest, MovedStreamRedirects) {
    loadOptions({{"streammovedurl_1", "HTTPS://x.example/live"},
                 {"streammovedurl_2", "x.example:8000/"},
                 {"streammovedurl_3", "http://x.example/3"}});
    addStream(1);
    addStream(2);
    logCapture log;
    EXPECT_EQ(exchange("P"), redirect("HTTPS://x.example/live"));
    EXPECT_EQ(exchange("", "127.0.0.1", 2), redirect("http://x.example:8000/"));
    // Without a source the redirect replaces the 404 only while clients are logged.
    EXPECT_EQ(exchange("", "127.0.0.1", 3), redirect("http://x.example/3"));
    globalConfig().setOption(utf8("logclients"), utf8("0"));
    EXPECT_EQ(exchange("", "127.0.0.1", 3), notFound);
    EXPECT_EQ(
        log.texts("WARN"),
        (std::vector<std::string>{
            "[DST 127.0.0.1 sid=1] Quorvane 2 client connection rejected. Stream has moved. Redirecting "
            "to HTTPS://x.example/live. Agent: `P'",
            "[DST 127.0.0.1 sid=2] Quorvane 2 client connection rejected. Stream has moved. Redirecting "
            "to http://x.example:8000/. Agent: `'",
            "[DST 127.0.0.1 sid=3] Quorvane 2 client connection rejected. Stream has moved. Redirecting "
            "to http://x.example/3. Agent: `'"}));
    EXPECT_EQ(statsTestAccess::total(), 0u);
}

TEST_F(V2ListenerTest, FullServerRefusesOrRedirectsToTheBackupServer) {
    globalConfig().setOption(utf8("maxuser"), utf8("1"));
    streamData *s = addStream(1);
    loopbackPair first;
    sliceDriver holder = listen(first, "", "10.0.0.5", 1);
    ASSERT_TRUE(holder.step());
    EXPECT_TRUE(access::counted(holder.as<protocol_quorvane2Client>()));

    // Capture starts after the holder was admitted, and the holder ends after the INFO check. Its
    // accepted and closed lines therefore stay out, and an empty INFO list speaks for the refused
    // listeners alone.
    logCapture log;
    EXPECT_EQ(exchange("P", "10.0.0.6"), serverFull);
    streamDataTestAccess::editInfo(
        s, [](streamData::streamInfo &i) { i.backupServer = "backup.example:8000/\r\nX:1"; });
    // The directory's text loses its line breaks before it reaches the Location line.
    EXPECT_EQ(exchange("", "10.0.0.6"), redirect("http://backup.example:8000/X:1"));
    EXPECT_EQ(
        log.texts("ERROR"),
        std::vector<std::string>{
            "[DST 10.0.0.6 sid=1] Quorvane 2 client connection rejected. Max users reached. Agent: `P'"});
    EXPECT_EQ(log.texts("WARN"), std::vector<std::string>{
                                     "[DST 10.0.0.6 sid=1] Quorvane 2 client connection rejected. Max users "
                                     "reached. Redirecting to http://backup.example:8000/X:1. Agent: `'"});
    EXPECT_TRUE(log.texts("INFO").empty());
    EXPECT_EQ(statsTestAccess::total(), 1u);
    holder.end();
    EXPECT_EQ(statsTestAccess::total(), 0u);
}

// ---- an admitted listener and its teardown ----

TEST_F(V2ListenerTest, AdmittedListenerIsCountedThenFullyTornDown) {
    streamData *s = addStream(1);
    streamDataTestAccess::setupBuffers(s);
    // The counter runs on across tests in the process, so the test compares the difference, not
    // the absolute amount.
    const uint64_t before = bandWidth::getAmount(bandWidth::CLIENT_V2_SENT);
    workerSignal worker;
    workerSignal::setCurrent(&worker); // the slices run as the worker's
    logCapture log;
    loopbackPair p;
    // A tab is kept in the agent but shown masked in the log.
    sliceDriver d = listen(p, "Meridax/2.1\t\xc3\xa9", "10.0.0.5", 1);
    ASSERT_TRUE(d.step());
    auto *l = d.as<protocol_quorvane2Client>();
    EXPECT_TRUE(access::counted(l));
    EXPECT_EQ(statsTestAccess::total(), 1u);
    EXPECT_EQ(streamDataTestAccess::refCount(s), 2);
    // Copied now because the listener no longer exists when the log lines are compared.
    const std::string uid = std::to_string(access::uid(l));
    runToEndOrIdle(d);
    EXPECT_EQ(streamDataTestAccess::v2WatchingReaders(s), 1u); // waits for the stream's next write
    d.end();
    // The signal is a local variable, so the current pointer is cleared before it goes out of
    // scope.
    workerSignal::setCurrent(nullptr);
    const std::string head = readAll(p.far);
    EXPECT_EQ(head, expectedHead({}));
    EXPECT_EQ(bandWidth::getAmount(bandWidth::CLIENT_V2_SENT) - before, head.size());

    EXPECT_EQ(statsTestAccess::total(), 0u);
    EXPECT_EQ(streamDataTestAccess::refCount(s), 1);
    EXPECT_EQ(streamDataTestAccess::v2WatchingReaders(s), 0u);
    const auto info = log.texts("INFO");
    ASSERT_EQ(info.size(), 2u);
    // The tab and the two-byte accented letter each show as one question mark. The second mark is
    // escaped because two of them followed by a quote would form a trigraph.
    EXPECT_EQ(info[0],
              "[DST 10.0.0.5 sid=1] Quorvane 2 client connection accepted. User-Agent: `Meridax/2.1?\?', "
              "UID: " +
                  uid);
    EXPECT_EQ(info[1].rfind("[DST 10.0.0.5 sid=1] Quorvane 2 client connection closed (", 0), 0u) << info[1];
    // The head counted as sent bandwidth above, yet Bytes is 0 here, as no stream data went out.
    // The duration varies, so just the start and the tail of the line are compared.
    const std::string closeTail = " seconds)  [Bytes: 0] Agent: `Meridax/2.1?\?', UID: " + uid;
    EXPECT_EQ(info[1].substr(info[1].size() - closeTail.size()), closeTail);
}

TEST_F(V2ListenerTest, OfficialToolIsUncountedOnlyFromATrustedPeer) {
    globalConfig().setOption(utf8("maxuser"), utf8("1"));
    addStream(1);
    loopbackPair first;
    sliceDriver holder = listen(first, "", "10.0.0.5", 1);
    ASSERT_TRUE(holder.step());

    const std::string tool = "Quorvane Directory Tester";
    loopbackPair p;
    sliceDriver d = listen(p, tool, "127.0.0.1", 1);
    ASSERT_TRUE(d.step()); // past the full stream, without a record
    EXPECT_FALSE(access::counted(d.as<protocol_quorvane2Client>()));
    EXPECT_EQ(statsTestAccess::total(), 1u);
    d.end();
    // Still 1: ending a listener that was never counted must not take the holder's record away.
    EXPECT_EQ(statsTestAccess::total(), 1u);
    // The same agent from another address meets the limit, so the name alone does not exempt a
    // listener.
    EXPECT_EQ(exchange(tool, "10.0.0.7"), serverFull);
}

} // namespace
