// The v1 listener on a loopback pair: byte-exact response heads (ICY and HTTP forms, metadata interval,
// relay visibility, cleaned values), the 401, 503 and 302 refusals, admission against maxuser with the
// product's tools exempt only from a trusted peer, the message sender, and the teardown (close line, listener
// count, stream reference, one W3C line).
#include "listeners/protocol_quorvane1Client.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "listeners/listenerAgents.h"
#include "listeners/listenerTestKit.h"
#include "service/cannedReplies.h"
#include "service/loopbackPair.h"
#include "service/w3cLog.h"
#include "sources/protocolTestKit.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"

#include "service/userAgents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace protocolTestKit;
using namespace listenerTestKit;
using uniString::utf8;

class protocol_quorvane1ClientTestAccess {
public:
    static int clientType(const protocol_quorvane1Client *p) { return p->m_clientType; }
    static bool counted(const protocol_quorvane1Client *p) { return p->m_counted; }
    static unsigned long streamID(const protocol_quorvane1Client *p) { return p->m_streamID; }
    static uint32_t uid(const protocol_quorvane1Client *p) { return p->uid(); }
    static void idleFor(protocol_quorvane1Client *p, long seconds) { p->m_lastActivity -= seconds; }
};

namespace {

using access = protocol_quorvane1ClientTestAccess;
using headerList = std::vector<std::pair<std::string, std::string>>;

protocol_HTTPStyle::HTTPRequestInfo makeRequest(const std::string &url, const headerList &query,
                                                const headerList &headers) {
    protocol_HTTPStyle::HTTPRequestInfo r;
    r.method = "GET";
    r.url = utf8(url);
    r.protocol = "HTTP/1.0";
    for (const auto &[k, v] : query)
        r.queryParameters[utf8(k)] = utf8(v);
    for (const auto &[k, v] : headers)
        r.headers[utf8(k)] = utf8(v);
    return r;
}

struct headFields {
    bool http = false;
    std::string name = "Radio One";
    std::string genre = "Jazz";
    std::string url = "http://radio.example/";
    std::string type = "audio/mpeg";
    std::string pub = "1";
    int metaint = -1; // none
    int bitrate = 128;
};

std::string expectedHead(const headFields &f) {
    std::string h = fillVersionPlaceholder(f.http ? replyHTTP200 : replyICY200);
    h += "icy-name:" + f.name + "\r\nicy-genre:" + f.genre + "\r\nicy-url:" + f.url +
         "\r\ncontent-type:" + f.type + "\r\n" + (f.http ? "X-Content-Type-Options: nosniff\r\n" : "") +
         "icy-pub:" + f.pub + "\r\n";
    if (f.metaint >= 0)
        h += "icy-metaint:" + std::to_string(f.metaint) + "\r\n";
    return h + "icy-br:" + std::to_string(f.bitrate) + "\r\n\r\n";
}

void defaultInfo(streamData::streamInfo &i) {
    i.streamName = "Radio One";
    i.streamGenre = "Jazz";
    i.streamURL = "http://radio.example/";
    i.contentType = "audio/mpeg";
    i.bitrate = 128;
    i.streamPublic = true;
    i.allowPublicRelay = true;
}

class V1ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No directory host: trust is decided by the address alone, without a name look-up.
        globalConfig().setOption(utf8("ypaddr"), utf8(""));
        refreshTrustedServicePeer();
        streamDataTestAccess::reset();
        statsTestAccess::reset();
    }
    void TearDown() override {
        streamDataTestAccess::reset();
        statsTestAccess::reset();
        globalConfig().clearAll();
    }

    static streamData *addStream(unsigned long sid,
                                 const std::function<void(streamData::streamInfo &)> &edit = {}) {
        return streamDataTestAccess::registerStream(sid, [&](streamData::streamInfo &i) {
            defaultInfo(i);
            if (edit)
                edit(i);
        });
    }

    // The listener takes the pair's near end.
    static sliceDriver listen(loopbackPair &p, const protocol_HTTPStyle::HTTPRequestInfo &request,
                              const std::string &address = "127.0.0.1", unsigned long sid = 1) {
        auto *l = new protocol_quorvane1Client(p.near, sid, utf8(address), utf8(address), 40000, request);
        p.near = -1;
        return sliceDriver(l);
    }

    // Runs a refused listener to its end, or an accepted one until it has sent its head and waits for the
    // stream's data (it would stream on for as long as the stream lives).
    static void runToEndOrIdle(sliceDriver &d) {
        if (!d.step())
            return;
        for (int guard = 0; guard < 100000 && !d.last.writeSockets.empty(); ++guard)
            if (!d.waitAndStep())
                return;
    }

    // Runs a listener to its end (or, accepted, to its wait for data) and returns what its peer received.
    static std::string exchange(const protocol_HTTPStyle::HTTPRequestInfo &request,
                                const std::string &address = "127.0.0.1", unsigned long sid = 1) {
        loopbackPair p;
        sliceDriver d = listen(p, request, address, sid);
        runToEndOrIdle(d);
        EXPECT_FALSE(d.failed) << d.error;
        d.end();
        return readAll(p.far);
    }
};

// ---- response heads ----

struct HeadCase {
    const char *name;
    std::string url;
    headerList query;
    headerList headers;
    optionList options;
    std::function<void(streamData::streamInfo &)> edit;
    headFields head;
    int clientType;
};

void PrintTo(const HeadCase &c, std::ostream *os) { *os << c.name; }

const HeadCase headCases[] = {
    {"MetadataIntervalRaisedTo256",
     "/",
     {},
     {{"icy-metadata", "1"}},
     {{"metainterval", "100"}},
     {},
     {.metaint = 256},
     0},
    {"MetadataIntervalAsConfigured",
     "/",
     {},
     {{"icy-metadata", "1"}},
     {{"metainterval", "16000"}},
     {},
     {.metaint = 16000},
     0},
    {"NoMetadataHeaderNoInterval", "/", {}, {}, {}, {}, {}, 0},
    {"EmptyMetadataHeaderNoInterval", "/", {}, {{"icy-metadata", ""}}, {}, {}, {}, 0},
    {"MetadataZeroNoInterval", "/", {}, {{"icy-metadata", "0"}}, {}, {}, {}, 0},
    {"MetadataFalseNoInterval", "/", {}, {{"icy-metadata", "False"}}, {}, {}, {}, 0},
    {"MetadataNoNoInterval", "/", {}, {{"icy-metadata", "no"}}, {}, {}, {}, 0},
    {"MetadataYesDefaultInterval", "/", {}, {{"icy-metadata", "yes"}}, {}, {}, {.metaint = 8192}, 0},
    {"TopSpeedNeverCarriesMetadata", "/stream/1/;&topspeed=on", {}, {{"icy-metadata", "1"}}, {}, {}, {}, 0},
    {"HttpFormAnyCase", "/", {{"icy", "HTTP"}}, {{"icy-metadata", "1"}}, {}, {}, {.http = true}, 0x02},
    {"DisableIcyGivesHttpForm", "/", {}, {}, {{"disableicy", "1"}}, {}, {.http = true}, 0},
    {"IcyValueKeepsIcyFormDespiteDisableIcy", "/", {{"icy", "1"}}, {}, {{"disableicy", "1"}}, {}, {}, 0},
    {"RelayWithoutPublicRelayIsHidden",
     "/",
     {},
     {{"user-agent", "Quorvane Relay/2"}},
     {},
     [](streamData::streamInfo &i) { i.allowPublicRelay = false; },
     {.pub = "0"},
     0x04},
    {"RelayWithPublicRelaySeesTheFlag", "/", {}, {{"user-agent", "Quorvane Relay/2"}}, {}, {}, {}, 0x04},
    {"PrivateStream",
     "/",
     {},
     {},
     {},
     [](streamData::streamInfo &i) { i.streamPublic = false; },
     {.pub = "0"},
     0},
    {"ValuesLoseLineBreaks",
     "/",
     {},
     {},
     {},
     [](streamData::streamInfo &i) {
         i.streamName = utf8("Radio\r\nX-Evil:1");
         i.streamGenre = utf8(std::string("Ja\0zz", 5));
         i.streamURL = utf8("http://r.example/\n");
         i.contentType = utf8("audio/mpeg\r\n\r\n<html>");
     },
     {.name = "RadioX-Evil:1", .url = "http://r.example/", .type = "application/octet-stream"},
     0},
    // A browser opening the stream never gets the source's bytes as a page; media types pass as named.
    {"PageTypeGoesAsBytes",
     "/",
     {{"icy", "http"}},
     {},
     {},
     [](streamData::streamInfo &i) { i.contentType = utf8("text/html;charset=utf-8"); },
     {.http = true, .type = "application/octet-stream"},
     0x02},
    {"ScriptTypeGoesAsBytes",
     "/",
     {},
     {},
     {},
     [](streamData::streamInfo &i) { i.contentType = utf8("application/javascript"); },
     {.type = "application/octet-stream"},
     0},
    // The type is judged on the bytes the head carries: NULs dropped afterwards would make this XHTML.
    {"TypeWithNulsGoesAsBytes",
     "/",
     {{"icy", "http"}},
     {},
     {},
     [](streamData::streamInfo &i) { i.contentType = utf8(std::string("application/xht\0ml+x\0ml", 23)); },
     {.http = true, .type = "application/octet-stream"},
     0x02},
    {"TypeWithATrailingNulGoesAsBytes",
     "/",
     {},
     {},
     {},
     [](streamData::streamInfo &i) { i.contentType = utf8(std::string("audio/mpeg\0", 11)); },
     {.type = "application/octet-stream"},
     0},
    {"OggTypeKept",
     "/",
     {{"icy", "http"}},
     {},
     {},
     [](streamData::streamInfo &i) { i.contentType = utf8("application/ogg"); },
     {.http = true, .type = "application/ogg"},
     0x02},
    {"PlayerBits", "/", {}, {{"user-agent", "VLC/3.0 LibVLC/3.0"}}, {}, {}, {}, 0x20},
};

class V1HeadCases : public V1ListenerTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(V1HeadCases, HeadIsByteExact) {
    const HeadCase &c = GetParam();
    for (const auto &[k, v] : c.options)
        globalConfig().setOption(utf8(k), utf8(v));
    addStream(1, c.edit);
    loopbackPair p;
    sliceDriver d = listen(p, makeRequest(c.url, c.query, c.headers));
    ASSERT_TRUE(d.step());
    EXPECT_EQ(access::clientType(d.as<protocol_quorvane1Client>()), c.clientType);
    runToEndOrIdle(d);
    EXPECT_FALSE(d.failed) << d.error;
    d.end();
    EXPECT_EQ(readAll(p.far), expectedHead(c.head));
}

INSTANTIATE_TEST_SUITE_P(Heads, V1HeadCases, ::testing::ValuesIn(headCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- refusals and redirects ----

std::string redirect(const std::string &url, const std::string &link = "") {
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" +
           (link.empty() ? url : link) + "\">HERE</a> for redirect.</body></html>";
}

TEST_F(V1ListenerTest, NoStreamGetsA401InEitherForm) {
    logCapture log;
    EXPECT_EQ(exchange(makeRequest("/", {}, {{"user-agent", "Player/1"}})),
              fillVersionPlaceholder(replyICY401));
    EXPECT_EQ(exchange(makeRequest("/", {{"icy", "http"}}, {})), fillVersionPlaceholder(replyHTTP401));
    const std::vector<std::string> expected = {
        "[DST 127.0.0.1 sid=1] Quorvane 1 client connection rejected. Stream not available as there is no "
        "source "
        "connected. Agent: `Player/1'",
        "[DST 127.0.0.1 sid=1] Quorvane 1 client connection rejected. Stream not available as there is no "
        "source "
        "connected. Agent: `'",
    };
    EXPECT_EQ(log.texts("ERROR"), expected);
    EXPECT_TRUE(log.texts("INFO").empty()); // a refusal has no close line
}

TEST_F(V1ListenerTest, PublicStreamWithoutSourceIsWaitingOnTheDirectory) {
    streamData *s = addStream(1);
    streamData *held = streamData::accessStream(1);
    streamData::streamSourceLost(utf8("[test] "), s);
    logCapture log;
    EXPECT_EQ(exchange(makeRequest("/", {}, {})), fillVersionPlaceholder(replyICY401));
    EXPECT_EQ(log.texts("ERROR"),
              std::vector<std::string>{"[DST 127.0.0.1 sid=1] Quorvane 1 client connection "
                                       "rejected. Stream not available as waiting on a "
                                       "Directory response. Agent: `'"});
    EXPECT_EQ(streamDataTestAccess::refCount(held), 1);
    streamData::releaseStream(utf8("[test] "), held);
}

TEST_F(V1ListenerTest, MovedStreamWithoutSourceRedirectsOnlyWithClientLogging) {
    loadOptions({{"streammovedurl_1", "other.example:8000/live"}});
    EXPECT_EQ(exchange(makeRequest("/", {}, {})), redirect("http://other.example:8000/live"));
    globalConfig().setOption(utf8("logclients"), utf8("0"));
    EXPECT_EQ(exchange(makeRequest("/", {}, {})), fillVersionPlaceholder(replyICY401));
}

TEST_F(V1ListenerTest, RedirectTargetsKeepOnlyHttpSchemes) {
    const std::pair<const char *, const char *> cases[] = {
        {"https://secure.example/live", "https://secure.example/live"},
        {"HTTPS://secure.example/live", "HTTPS://secure.example/live"},
        {"Http://plain.example/", "Http://plain.example/"},
        {"javascript:alert(1)", "http://javascript:alert(1)"},
    };
    for (const auto &[moved, target] : cases) {
        loadOptions({{"streammovedurl_1", moved}});
        addStream(1);
        EXPECT_EQ(exchange(makeRequest("/", {}, {})), redirect(target)) << moved;
        streamDataTestAccess::reset();
    }
}

// The head goes out through the shared send step; its time-out is the listener's own stream's.
TEST_F(V1ListenerTest, SendStepTimesOutOnTheListenersOwnStream) {
    struct Case {
        const char *stream1, *stream2;
        bool timedOut;
    } const cases[] = {{"300", "5", true}, {"5", "300", false}};
    for (const Case &c : cases) {
        loadOptions({{"microserverdebug", "1"},
                     {"streamautodumptime_1", c.stream1},
                     {"streamautodumptime_2", c.stream2}});
        addStream(2);
        loopbackPair p;
        sliceDriver d = listen(p, makeRequest("/", {}, {}), "127.0.0.1", 2);
        ASSERT_TRUE(d.step()); // the head is queued
        access::idleFor(d.as<protocol_quorvane1Client>(), 10);
        d.step();
        EXPECT_EQ(d.failed, c.timedOut) << c.stream2 << " " << d.error;
        if (c.timedOut) {
            EXPECT_NE(d.error.find("Timeout waiting to send data"), std::string::npos) << d.error;
        }
        d.end();
        streamDataTestAccess::reset();
        statsTestAccess::reset();
        globalConfig().clearAll();
        globalConfig().setOption(utf8("ypaddr"), utf8(""));
        refreshTrustedServicePeer();
    }
}

TEST_F(V1ListenerTest, MovedStreamWithSourceRedirects) {
    loadOptions(
        {{"streammovedurl_1", "http://other.example/live"}, {"streammovedurl_2", "b.example/?a=1&b=2"}});
    addStream(1);
    addStream(2);
    logCapture log;
    EXPECT_EQ(exchange(makeRequest("/", {}, {{"user-agent", "P"}})), redirect("http://other.example/live"));
    EXPECT_EQ(exchange(makeRequest("/", {}, {}), "127.0.0.1", 2),
              redirect("http://b.example/?a=1&b=2", "http://b.example/?a=1&amp;b=2"));
    EXPECT_EQ(
        log.texts("WARN"),
        (std::vector<std::string>{"[DST 127.0.0.1 sid=1] Quorvane 1 client connection rejected. Stream has "
                                  "moved. Redirecting to http://other.example/live. Agent: `P'",
                                  "[DST 127.0.0.1 sid=2] Quorvane 1 client connection rejected. Stream has "
                                  "moved. Redirecting to http://b.example/?a=1&b=2. Agent: `'"}));
    EXPECT_EQ(statsTestAccess::total(), 0u);
}

TEST_F(V1ListenerTest, FullServerRefusesOrRedirectsToTheBackupServer) {
    globalConfig().setOption(utf8("maxuser"), utf8("1"));
    streamData *s = addStream(1);
    loopbackPair first;
    sliceDriver holder = listen(first, makeRequest("/", {}, {}), "10.0.0.5");
    ASSERT_TRUE(holder.step()); // admitted and holding the one place
    EXPECT_TRUE(access::counted(holder.as<protocol_quorvane1Client>()));
    EXPECT_EQ(statsTestAccess::total(), 1u);

    logCapture log;
    EXPECT_EQ(exchange(makeRequest("/", {}, {{"user-agent", "P"}}), "10.0.0.6"),
              fillVersionPlaceholder(replyICY503));
    EXPECT_EQ(exchange(makeRequest("/", {{"icy", "http"}}, {}), "10.0.0.6"), std::string(reply503Limit));
    // The directory's text loses its line breaks before it reaches the Location line.
    streamDataTestAccess::editInfo(
        s, [](streamData::streamInfo &i) { i.backupServer = "backup.example:8000/\r\n"; });
    EXPECT_EQ(exchange(makeRequest("/", {}, {}), "10.0.0.6"), redirect("http://backup.example:8000/"));
    EXPECT_EQ(
        log.texts("ERROR"),
        (std::vector<std::string>{
            "[DST 10.0.0.6 sid=1] Quorvane 1 client connection rejected. Max users reached. Agent: `P'",
            "[DST 10.0.0.6 sid=1] Quorvane 1 client connection rejected. Max users reached. Agent: `'"}));
    EXPECT_EQ(log.texts("WARN"), std::vector<std::string>{
                                     "[DST 10.0.0.6 sid=1] Quorvane 1 client connection rejected. Max users "
                                     "reached. Redirecting to http://backup.example:8000/. Agent: `'"});
    EXPECT_EQ(statsTestAccess::total(), 1u);

    // The product's puller passes a full stream uncounted, but only from a trusted peer.
    const auto puller = makeRequest("/", {}, {{"user-agent", "Quorvane Metadata Puller"}});
    // The head, then one block: no metadata in force is the single byte 0.
    EXPECT_EQ(exchange(puller, "127.0.0.1"), expectedHead({}) + std::string(1, '\0'));
    EXPECT_EQ(exchange(puller, "10.0.0.7"), redirect("http://backup.example:8000/"));
    EXPECT_EQ(statsTestAccess::total(), 1u);
    holder.end();
    EXPECT_EQ(statsTestAccess::total(), 0u);
}

// ---- accepted listeners: logging, message sender, teardown ----

TEST_F(V1ListenerTest, AcceptedListenerIsCountedThenFullyTornDown) {
    char dir[] = "/tmp/qv_v1w3c_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string w3c = std::string(dir) + "/w3c.log";
    openW3CLog(utf8(w3c), 1);

    streamData *s = addStream(1);
    ASSERT_EQ(streamDataTestAccess::refCount(s), 1);
    const uint64_t before = bandWidth::getAmount(bandWidth::CLIENT_V1_SENT);
    logCapture log;
    loopbackPair p;
    sliceDriver d = listen(p, makeRequest("/", {}, {{"user-agent", "Player\x01/1 \xc3\xa9"}}), "10.0.0.5", 0);
    ASSERT_TRUE(d.step());
    auto *l = d.as<protocol_quorvane1Client>();
    EXPECT_EQ(access::streamID(l), 1u); // stream 0 reads as 1
    EXPECT_TRUE(access::counted(l));
    EXPECT_EQ(statsTestAccess::total(), 1u);
    EXPECT_EQ(streamDataTestAccess::refCount(s), 2);
    const std::string uid = std::to_string(access::uid(l));
    runToEndOrIdle(d);
    d.end();
    const std::string head = readAll(p.far);
    EXPECT_EQ(head, expectedHead({}));
    EXPECT_EQ(bandWidth::getAmount(bandWidth::CLIENT_V1_SENT) - before, head.size());

    EXPECT_EQ(statsTestAccess::total(), 0u);
    EXPECT_EQ(streamDataTestAccess::refCount(s), 1);
    EXPECT_EQ(streamDataTestAccess::v1WaitingCount(s), 0u);
    const auto info = log.texts("INFO");
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0],
              "[DST 10.0.0.5 sid=1] Quorvane 1 client connection accepted. User-Agent: `Player/1 ?', UID: " +
                  uid);
    EXPECT_EQ(info[1].rfind("[DST 10.0.0.5 sid=1] Quorvane 1 client connection closed (", 0), 0u) << info[1];
    const std::string closeTail = " seconds) [Bytes: 0] Agent: `Player/1 ?', UID: " + uid;
    EXPECT_EQ(info[1].substr(info[1].size() - closeTail.size()), closeTail);

    closeW3CLog(1);
    std::ifstream in(w3c);
    std::vector<std::string> entries;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            entries.push_back(line);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("10.0.0.5 10.0.0.5 ", 0), 0u) << entries[0];
    EXPECT_NE(entries[0].find(" /stream?title=Unknown 200 Player%2F1%20%3F 0 "), std::string::npos)
        << entries[0];
    ::unlink(w3c.c_str());
    ::rmdir(dir);
}

TEST_F(V1ListenerTest, TrustedMessageSenderSetsTheStreamMessage) {
    streamData *s = addStream(1);
    logCapture log;
    const auto sender =
        makeRequest("/", {}, {{"user-agent", "Quorvane-to-VELD Message Sender [Message:Hi] there]!"}});
    EXPECT_EQ(exchange(sender, "127.0.0.1"), expectedHead({}));
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(plain(info.streamMessage), "Hi] there");
    EXPECT_EQ(log.texts("WARN"), std::vector<std::string>{"[MESSAGE sid=1] Hi] there"});
    EXPECT_TRUE(log.texts("INFO").empty()); // uncounted, no accepted or close line
    EXPECT_EQ(statsTestAccess::total(), 0u);
}

TEST_F(V1ListenerTest, UntrustedMessageSenderIsAnOrdinaryListener) {
    streamData *s = addStream(1);
    logCapture log;
    const auto sender =
        makeRequest("/", {}, {{"user-agent", "Quorvane-to-VELD Message Sender [message:Spam]"}});
    loopbackPair p;
    sliceDriver d = listen(p, sender, "10.0.0.5");
    ASSERT_TRUE(d.step());
    EXPECT_TRUE(access::counted(d.as<protocol_quorvane1Client>()));
    EXPECT_EQ(statsTestAccess::total(), 1u);
    runToEndOrIdle(d);
    d.end();
    EXPECT_EQ(readAll(p.far), expectedHead({}));
    streamData::streamInfo info;
    s->getAllInfo(info);
    EXPECT_EQ(plain(info.streamMessage), "");
    EXPECT_EQ(
        log.texts("WARN"),
        std::vector<std::string>{"[MESSAGE sid=1] Message from 10.0.0.5 ignored: not a trusted address."});
    EXPECT_EQ(log.texts("INFO").size(), 1u); // its close line
    EXPECT_EQ(statsTestAccess::total(), 0u);
}

TEST_F(V1ListenerTest, ReservedListenerTakesAPlaceOnAFullStream) {
    loadOptions({{"maxuser", "1"}, {"streamripfile_1", "own.rip"}});
    ripListInstance.add(utf8("10.0.0.9"), 1, false);
    addStream(1);
    loopbackPair first, second;
    sliceDriver a = listen(first, makeRequest("/", {}, {}), "10.0.0.5");
    ASSERT_TRUE(a.step());
    sliceDriver b = listen(second, makeRequest("/", {}, {}), "10.0.0.9");
    ASSERT_TRUE(b.step());
    EXPECT_TRUE(access::counted(b.as<protocol_quorvane1Client>()));
    EXPECT_TRUE(a.as<protocol_quorvane1Client>()->m_kicked.load());
    ripListInstance.remove(utf8(), 1, true);
}

TEST_F(V1ListenerTest, TakesNoDescriptorBeyondItsSocket) {
    loopbackPair p;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Use up every descriptor below a lowered limit: a listener must still be made, and own its socket.
    rlimit tight = old;
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(p.far)) >= 0;)
        fillers.push_back(fd);
    std::string error;
    const int socket = p.near;
    try {
        protocol_quorvane1Client l(p.near, 1, utf8("h"), utf8("127.0.0.1"), 1, makeRequest("/", {}, {}));
        p.near = -1;
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(error, "");
    EXPECT_EQ(::fcntl(socket, F_GETFD), -1); // closed with the listener
}

// ---- agent helpers ----

TEST(ListenerAgents, CleanedAgentKeepsAsciiTabsAndLineBreaks) {
    const struct {
        std::string raw, cleaned;
    } cases[] = {
        {"Player/1", "Player/1"},
        {"A\x01"
         "B\x1f"
         "C\x7f",
         "ABC\x7f"},
        {"tab\there\r\n", "tab\there\r\n"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf? ?"},
        {"bad \xff byte", "bad ? byte"},
    };
    for (const auto &c : cases) {
        std::map<utf8, utf8> headers{{utf8("user-agent"), utf8(c.raw)}};
        EXPECT_EQ(plain(listenerUserAgent(headers)), c.cleaned) << c.raw;
    }
    EXPECT_EQ(plain(listenerUserAgent({})), "");
}

TEST(ListenerAgents, ClientTypeBitsByAgent) {
    const struct {
        const char *agent;
        int bits;
    } cases[] = {
        {"orvikmpeg/5.0", 0x08},  {"icecast 2.4", 0x10},
        {"vlc/3.0.1", 0x20},      {"mplayer libvlc/2", 0x20},
        {"libvlc/2", 0},          {"lumaplay/1.2", 0x40},
        {"quorvane relay", 0x04}, {"quorvane directory tester", 0},
        {"mozilla/5.0", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(listenerClientTypeBits(utf8(c.agent)), c.bits) << c.agent;
}

TEST(ListenerAgents, MessageSenderTextRunsToTheLastBracket) {
    const struct {
        const char *agent;
        bool found;
        const char *message;
    } cases[] = {
        {"Quorvane-to-VELD Message Sender [MESSAGE:a]b]c", true, "a]b"},
        {"quorvane-to-veld message sender [message:no bracket", true, "no bracket"},
        {"quorvane-to-veld message sender", false, ""},
    };
    for (const auto &c : cases) {
        utf8 message;
        EXPECT_EQ(messageSenderText(utf8(c.agent), message), c.found) << c.agent;
        EXPECT_EQ(plain(message), c.message) << c.agent;
    }
}

} // namespace
