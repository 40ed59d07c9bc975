// The request router over loopback: each request (path, port flags, agent, query, headers, streams on air,
// options) ends in exactly one of a refusal with its log line, a writer with its arguments, a hand-off
// (which handler, which stream), a router-built 302, or a silent close. Writers and hand-off targets are
// recording fakes; the router itself is the real one.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "config/configTestFiles.h"
#include "foundation/httpRedirect.h"
#include "service/loopbackPair.h"
#include "service/microServer.h"
#include "sources/protocolTestKit.h"
#include "streams/banList.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace protocolTestKit;
using uniString::utf8;

namespace {

// These bits are combined into the flags each row passes to the router, so a row can offer the
// same request to a pages port, a listener port or a setup port and expect different ends.
constexpr unsigned P = microServer::ALLOW_PAGES;
constexpr unsigned L = microServer::ALLOW_V1_CLIENTS;
constexpr unsigned F = microServer::ALLOW_V2_CLIENTS;
constexpr unsigned S = microServer::ALLOW_SETUP;
constexpr unsigned SERVER = P | L | F; // the combined port of a broadcasting server

// The reply is compared as a whole, byte for byte, so adding or moving a header in the router's
// refusal breaks the 403 rows and the ban test together.
const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

// What the fakes saw: writer calls and hand-offs, in order.
struct record {
    // Kept as a list rather than a single value, so that a request which reaches two writers shows
    // up as two entries and fails instead of hiding the first.
    std::vector<std::string> calls;
    // The number stays here after the socket is closed, which lets a test probe it later with
    // fcntl. It is -1 as long as no hand-off took place.
    int handedFd = -1;           // the socket a hand-off target received
    bool handedFdOpen = false;   // and whether it was open then
    bool throwOnHandOff = false; // the target fails as a constructor that cannot make its signal
};

// Owns the socket it was handed, as a real handler does; does nothing else.
class fakeHandler : public runnable {
public:
    // Takes ownership of fd: the destructor closes it, so whoever deletes the handler also closes
    // the socket. The hand-off test relies on this to see that nothing is left open.
    explicit fakeHandler(int fd) : m_fd(fd) {}
    ~fakeHandler() override { ::close(m_fd); }
    // Reports itself done in its first slice, so it never waits on its socket and never asks a
    // worker for a second turn.
    timeSliceResult timeSlice() override {
        timeSliceResult r;
        r.done = true;
        return r;
    }
    utf8 name() const override { return utf8("fakeHandler"); }

private:
    int m_fd;
};

// Gives the short form of a flag used in the expected texts, so true and false arguments read as
// "redirect(1,0,1)".
std::string b(bool v) { return v ? "1" : "0"; }

// Runs the inherited routing code and overrides the points where a request leaves it: the three
// hand-off factories, the writers and the password check. The record is held by reference, so it
// must outlive this object.
class recordingHTTPStyle : public protocol_HTTPStyle {
public:
    recordingHTTPStyle(int fd, unsigned flags, const std::string &requestLine, record &rec,
                       const char *address = "127.0.0.1")
        : protocol_HTTPStyle(fd, utf8(address), utf8(address), 40000, requestLine,
                             static_cast<microServer::allowConnect_t>(flags),
                             requestLine.rfind("POST ", 0) == 0),
          m_rec(rec) {}

protected:
    // Shared by the three factories. The socket is noted first, then the failure is thrown, and
    // the call is recorded last, so after a throw the record still has the socket but no call.
    runnable *handOff(const std::string &what, socketOps::tSOCKET s) {
        m_rec.handedFd = s;
        m_rec.handedFdOpen = ::fcntl(s, F_GETFD) != -1;
        // At this point no fakeHandler exists yet, so nothing in this class will close s. The
        // throwing test checks that the socket is closed all the same.
        if (m_rec.throwOnHandOff)
            throw std::runtime_error("[MICROSERVER] Could not create signal pipe");
        m_rec.calls.push_back(what);
        return new fakeHandler(s);
    }
    // The stream number goes into the text because it is what the routing rows check: "/stream/2/"
    // must give "v1(2)", while a root request with "sid=2" from a player must give "v1(1)".
    runnable *newQuorvane1Client(socketOps::tSOCKET s, unsigned long sid) override {
        return handOff("v1(" + std::to_string(sid) + ")", s);
    }
    runnable *newQuorvane2Client(socketOps::tSOCKET s, unsigned long sid) override {
        return handOff("v2(" + std::to_string(sid) + ")", s);
    }
    runnable *newAdmincgi(socketOps::tSOCKET s) override { return handOff("admincgi", s); }

    // Every writer records itself and queues an empty reply, so the connection ends as after a real one.
    void done(const std::string &call, timeSliceResult &r) {
        // Recorded before the reply is queued, so the call is in the list by the time the
        // connection starts to close.
        m_rec.calls.push_back(call);
        // An empty message leaves the reply at "", so a row that names a writer can also check
        // that the router itself sent nothing.
        sendMessageAndClose(utf8(), r);
    }
    void sendRobotsTxt(timeSliceResult &r) override { done("robots", r); }
    void sendFavicon(timeSliceResult &r) override { done("favicon", r); }
    void sendIndexCSS(timeSliceResult &r) override { done("css", r); }
    void sendStreamStatusPage(unsigned long sid, timeSliceResult &r) override {
        done("status(" + std::to_string(sid) + ")", r);
    }
    // The flag separates two ways of reaching the list: with stream 3 on air, "sid=0" gives
    // "list(1)", whereas no stream or two streams on air give "list(0)".
    void sendStreamListPage(timeSliceResult &r, bool one) override { done("list(" + b(one) + ")", r); }
    void sendHomeRedirect(unsigned long sid, timeSliceResult &r) override {
        done("home(" + std::to_string(sid) + ")", r);
    }
    void sendCrossDomainXML(timeSliceResult &r) override { done("crossdomain", r); }
    void sendSWF(timeSliceResult &r) override { done("swf", r); }
    // The second number tells the two title paths apart: "/currentsong" arrives with 0 and
    // "/nextsong" with 1.
    void sendSongTitle(unsigned long sid, int which, timeSliceResult &r) override {
        done("song(" + std::to_string(sid) + "," + std::to_string(which) + ")", r);
    }
    void sendNextSongsXML(unsigned long sid, timeSliceResult &r) override {
        done("nextXML(" + std::to_string(sid) + ")", r);
    }
    void sendNextSongsJSON(unsigned long sid, const utf8 &cb, timeSliceResult &r) override {
        done("nextJSON(" + std::to_string(sid) + "," + plain(cb) + ")", r);
    }
    void sendArtwork(unsigned long sid, int which, timeSliceResult &r) override {
        done("art(" + std::to_string(sid) + "," + std::to_string(which) + ")", r);
    }
    // The fields are stream, server-wide flag, stream path and authenticated flag. "/stats?sid=2"
    // gives "statsXML(2,0,/stream/2/,0)", and "/statistics" without a sid gives
    // "statsXML(1,1,/,0)".
    void sendStatsXML(unsigned long sid, bool all, const utf8 &path, bool auth, timeSliceResult &r) override {
        done("statsXML(" + std::to_string(sid) + "," + b(all) + "," + plain(path) + "," + b(auth) + ")", r);
    }
    void sendStatsJSON(unsigned long sid, bool all, const utf8 &path, bool auth, const utf8 &cb,
                       timeSliceResult &r) override {
        done("statsJSON(" + std::to_string(sid) + "," + b(all) + "," + plain(path) + "," + b(auth) + "," +
                 plain(cb) + ")",
             r);
    }
    void sendPlayedXML(unsigned long sid, bool auth, timeSliceResult &r) override {
        done("playedXML(" + std::to_string(sid) + "," + b(auth) + ")", r);
    }
    void sendPlayedJSON(unsigned long sid, bool auth, const utf8 &cb, timeSliceResult &r) override {
        done("playedJSON(" + std::to_string(sid) + "," + b(auth) + "," + plain(cb) + ")", r);
    }
    void sendPlayedPage(unsigned long sid, timeSliceResult &r) override {
        done("playedPage(" + std::to_string(sid) + ")", r);
    }
    // The fields are stream, "no stream was named" and "the request was for a stats-type page".
    // "/stats" without a sid gives "redirect(1,1,1)", and a browser on "/?sid=2" gives
    // "redirect(2,0,0)".
    void sendRedirect(unsigned long sid, bool noStreamId, bool statsPage, timeSliceResult &r) override {
        done("redirect(" + std::to_string(sid) + "," + b(noStreamId) + "," + b(statsPage) + ")", r);
    }
    // A stand-in for the real check: "pass=right" matches the stream's password; an admin-page Referer sets
    // fromAdminPage, as the page writers read it.
    bool checkStatsPassword(unsigned long, bool, bool &fromAdminPage, bool required,
                            bool &passwordMatched) override {
        // The stream number and the second flag are ignored here, so the answer depends on the
        // request's own query and headers alone and a row can steer it with "pass=right" or a
        // Referer.
        const auto &q = request().queryParameters;
        const auto pass = q.find(utf8("pass"));
        const auto referer = request().headers.find(utf8("referer"));
        // The header is looked up in lower case, as the request stores its names, and "/admin.cgi"
        // may stand anywhere in its value.
        fromAdminPage =
            referer != request().headers.end() && referer->second.find("/admin.cgi") != utf8::npos;
        passwordMatched = pass != q.end() && pass->second == "right";
        // Matching is reported even when no password was required, but the return value is true
        // only if it was both required and right. The two results must stay separate.
        return required && passwordMatched;
    }
    // This writer gets just the format as an argument, so the rest is read from route(). That also
    // checks what the router stored there: "Host: radio.example:8000" must arrive as
    // "radio.example", without its port.
    void sendPlaylist(playlistFormat f, timeSliceResult &r) override {
        done("playlist(" + std::to_string(f) + "," + std::to_string(route().streamId) + "," +
                 b(route().noStreamId) + "," + plain(route().streamPath) +
                 ",host=" + plain(route().hostHeader) + ")",
             r);
    }
    void send7HtmlPage(timeSliceResult &r) override { done("7html", r); }
    // The state tells the two ways out of setup mode apart; "/runserver" must arrive here with 2.
    void endSetupMode(int state, timeSliceResult &r) override {
        done("endSetup(" + std::to_string(state) + ")", r);
    }
    void saveSetupConfig(timeSliceResult &r) override { done("saveSetup", r); }
    void sendConfigDownload(timeSliceResult &r) override { done("configs", r); }
    void sendSetupIcon(int icon, timeSliceResult &r) override {
        done("icon(" + std::to_string(icon) + ")", r);
    }
    // "/setup" arrives with 0 and "/builder" with 1, the same numbering sendSetupFile gets for its
    // folder.
    void sendSetupPage(int which, timeSliceResult &r) override {
        done("setupPage(" + std::to_string(which) + ")", r);
    }
    void sendSetupFile(int folder, timeSliceResult &r) override {
        done("setupFile(" + std::to_string(folder) + ")", r);
    }

private:
    record &m_rec;
};

// Everything the peer receives until the connection closes; a generous poll only catches a socket left open.
std::string readUntilClosed(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Zero means that 20 seconds passed with the socket still open, and a negative value that
        // poll failed. Both count as a failure of the test.
        if (::poll(&p, 1, 20000) <= 0) {
            ADD_FAILURE() << "connection left open";
            // The marker makes the caller's comparison fail too, so a half-finished reply cannot
            // pass for a complete one.
            return out + "<open>";
        }
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        // Zero is the orderly close by the peer. A read error also ends the loop and returns what
        // has arrived so far.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A copy of what one request left behind, taken so that a test can check it after the handler, the
// sockets and the log capture are gone.
struct outcome {
    std::vector<std::string> calls;
    std::string reply;
    std::vector<std::string> infoLines;
    bool failed = false;
    std::string error;
};

// Rows fill this by position, so the order of the members is part of the table's format. A new
// member belongs at the end with a default, or existing rows would change their meaning.
struct routeRun {
    std::string requestLine;
    std::string headers; // header lines, each ending in "\r\n"
    unsigned flags = SERVER;
    std::vector<std::pair<std::string, std::string>> options{};
    std::vector<unsigned long> onAir{};
    bool throwOnHandOff = false;
};

// Runs one request from configuration to closed connection. The order matters: settings and
// streams must be in place before the handler is driven, and the handler must be gone before the
// reply is read. Settings and registered streams stay set on return; the fixture clears them.
outcome runRoute(const routeRun &run, record &rec) {
    // Through a file: run-time changes do not reach every per-stream option.
    if (!run.options.empty()) {
        // Builds one "key=value" line per option, so {"hidestats", "all"} becomes "hidestats=all".
        std::string text;
        for (const auto &[k, v] : run.options)
            text += k + "=" + v + "\n";
        tempDir dir;
        // EXPECT is used because ASSERT needs a function that returns nothing. After a failed load
        // the request still runs, but the test is already marked as failed.
        EXPECT_TRUE(globalConfig().load(utf8(dir.write("route.conf", text)), true));
    }
    // The router falls back on the one stream on air when a request names none, so the number of
    // streams registered here changes the result: {3} redirects to stream 3, {1, 2} gives the
    // list.
    for (unsigned long sid : run.onAir)
        streamDataTestAccess::registerStream(sid);
    rec.throwOnHandOff = run.throwOnHandOff;

    // Starts after the configuration was loaded, so that lines logged by the load do not end up
    // among the INFO lines, which are compared exactly.
    logCapture log;
    loopbackPair pair;
    sliceDriver d(new recordingHTTPStyle(pair.near, run.flags, run.requestLine, rec));
    // The handler owns the near end from here on. Clearing the number keeps the pair from treating
    // the socket as its own.
    pair.near = -1;
    // Only the headers travel over the socket, because the request line was already given to the
    // constructor. The extra line break is the blank line that ends them.
    pair.writeFar(run.headers + "\r\n");
    d.runToEnd();
    outcome out;
    out.failed = d.failed;
    out.error = d.error;
    out.calls = rec.calls;
    // Must come before the read: readUntilClosed returns only when the near end is closed, and
    // would otherwise wait its full 20 seconds and fail.
    d.end();
    out.reply = readUntilClosed(pair.far);
    out.infoLines = log.texts("INFO");
    return out;
}

// Base of all tests in this file. It has no set-up step, so each test starts from whatever
// TearDown left, which is why the clean-up has to be complete.
class RouterTest : public ::testing::Test {
protected:
    // Configuration and stream data are shared by the whole process. Without this, a row with
    // "hidestats=all" or a stream on air would change the outcome of the rows after it.
    void TearDown() override {
        globalConfig().clearAll();
        streamDataTestAccess::reset();
    }
};

// Expected outcome: writer calls and hand-offs joined by ";", or "302 " + Location of a router-built
// redirect, "403", or "close" (no reply at all).
struct Case {
    const char *name;
    routeRun run;
    std::string expected;
    std::string infoLine = ""; // the one INFO line, when there is one
};

// An agent that matches neither the browser, relay, stream saver nor framed-client rules, so a
// request on "/" gets a stream. Both agents stand above the table because objects in one file are
// initialised in order and the rows copy them.
const std::string player = "User-Agent: ExamplePlayer/1.0\r\n";
const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux)\r\n";

// A row lists request line, headers, flags, options and streams on air. Left-out flags mean
// SERVER, so {"GET /stream/2/ HTTP/1.1", player} runs on the combined port. Many rows are meant to
// be read against a neighbour that differs in one thing: "/stream/2" gives a redirect to the page
// and "/stream/2/" gives "v1(2)". When a rule changes, check both sides of such a pair.
const Case cases[] = {
    // "/index.html": a named stream's page, else the one on air, else the list.
    {"StatusPageOfNamedStream", {"GET /index.html?sid=2 HTTP/1.1", player, P}, "status(2)"},
    {"StatusPathOnListenerPortIsAStreamRequest", {"GET /index.html?sid=2 HTTP/1.1", player, L}, "v1(1)"},
    {"NoStreamOnAirListsFalse", {"GET /index.html HTTP/1.1", player, P}, "list(0)"},
    {"OneOnAirRedirectsToIt", {"GET /index.html HTTP/1.1", player, P, {}, {3}}, "302 /index.html?sid=3"},
    {"NegativeSidRedirectsToTheOneOnAir",
     {"GET /index.html?sid=-2 HTTP/1.1", player, P, {}, {3}},
     "302 /index.html?sid=3"},
    {"ZeroSidWithOneOnAirListsTrue", {"GET /index.html?sid=0 HTTP/1.1", player, P, {}, {3}}, "list(1)"},
    {"NonNumericSidCountsAsZero", {"GET /index.html?sid=abc HTTP/1.1", player, P, {}, {3}}, "list(1)"},
    {"TwoOnAirListsFalse", {"GET /index.html HTTP/1.1", player, P, {}, {1, 2}}, "list(0)"},
    {"SpQueryNamesTheStream", {"GET /index.html?sp=stream/2/ HTTP/1.1", player, P}, "status(2)"},
    {"SpQueryByConfiguredPath",
     {"GET /index.html?sid=1&sp=rock HTTP/1.1", player, P, {{"streamid_3", "3"}, {"streampath_3", "/rock"}}},
     "status(3)"},

    // Stream requests: the path decides, then the queries, then the one stream on air.
    {"StreamWithoutSlashGoesToItsPage", {"GET /stream/2 HTTP/1.1", player}, "302 /index.html?sid=2"},
    {"StreamWithSlashStreams", {"GET /stream/2/ HTTP/1.1", player}, "v1(2)"},
    {"MetadataPullerGetsStreamWithoutSlash",
     {"GET /stream/2 HTTP/1.1", "User-Agent: Quorvane Metadata Puller\r\n"},
     "v1(2)"},
    {"PlayerOnRootGetsStreamOneWhateverTheSid", {"GET /?sid=2 HTTP/1.1", player}, "v1(1)"},
    {"RootOfAConfiguredPathWins",
     {"GET /?sid=2 HTTP/1.1", player, SERVER, {{"streamid_4", "4"}, {"streampath_4", "/"}}},
     "v1(4)"},
    {"PathWithoutNumberTakesSid", {"GET /stream/x/?sid=3 HTTP/1.1", player}, "v1(3)"},
    {"PathWithoutNumberTakesTheOneOnAir", {"GET /stream/x/ HTTP/1.1", player, SERVER, {}, {4}}, "v1(4)"},
    {"UnknownPathIsAStreamRequest", {"GET /some/thing HTTP/1.1", browser}, "v1(1)"},
    {"NoListenerBitClosesWithoutReply", {"GET /stream/2/ HTTP/1.1", player, P}, "close"},
    {"SetupPortClosesStreamRequests", {"GET /index.html HTTP/1.1", player, S}, "close"},
    {"FramedAgentOnFramedPortGetsV2",
     {"GET /stream/2/ HTTP/1.1", "User-Agent: Meridax/2.1 Player\r\n"},
     "v2(2)"},
    {"FramedAgentWithoutFramedBitGetsV1",
     {"GET /stream/2/ HTTP/1.1", "User-Agent: Meridax/2.1 Player\r\n", P | L},
     "v1(2)"},
    {"OldPlayerClaimingFramedGetsV1",
     {"GET /stream/2/ HTTP/1.1", "User-Agent: OrvikMPEG/5.5 Meridax/2.1\r\n"},
     "v1(2)"},

    // "/": browsers are sent to a page, players and icy=http get the stream.
    {"BrowserOnRootIsRedirected", {"GET / HTTP/1.1", browser}, "redirect(1,1,0)"},
    {"OperaInAnyCaseIsABrowser", {"GET /?sid=2 HTTP/1.1", "User-Agent: OPERA/9.80\r\n"}, "redirect(2,0,0)"},
    {"BrowserAskingIcyHttpStreams", {"GET /?icy=HTTP HTTP/1.1", browser}, "v1(1)"},
    {"BrowserOnSetupPortGoesToSetup", {"GET / HTTP/1.1", browser, S}, "302 /setup"},
    {"PlayerOnSetupPortIsClosed", {"GET / HTTP/1.1", player, S}, "close"},

    // Refusals before any path.
    {"RelayRefusedByItsStream",
     {"GET /stream/2/?sid=2 HTTP/1.1",
      "User-Agent: Quorvane Relay\r\n",
      SERVER,
      {{"allowrelay", "1"}, {"streamallowrelay_2", "0"}}},
     "403",
     "[DST 127.0.0.1] Relay not allowed."},
    {"RelayByPathIsJudgedOnStreamOne",
     {"GET /stream/2/ HTTP/1.1", "User-Agent: Quorvane Relay\r\n", SERVER, {{"streamallowrelay_2", "0"}}},
     "v1(2)"},
    {"RelayRefusedByTheGlobalSetting",
     {"GET /stream/2/ HTTP/1.1", "User-Agent: Quorvane Relay\r\n", SERVER, {{"allowrelay", "0"}}},
     "403",
     "[DST 127.0.0.1] Relay not allowed."},
    {"StreamOwnSettingOverridesGlobal",
     {"GET /stream/2/?sid=2 HTTP/1.1",
      "User-Agent: Quorvane Relay\r\n",
      SERVER,
      {{"allowrelay", "0"}, {"streamallowrelay_2", "1"}}},
     "v1(2)"},
    {"StreamSaverRefusedOnAPage",
     {"GET /stats?sid=1 HTTP/1.1", "User-Agent: ExampleRIPper\r\n", P},
     "403",
     "[DST 127.0.0.1] Stream savers not allowed."},
    {"CopyAgentRefusedOnAStream",
     {"GET / HTTP/1.1", "User-Agent: StationCopy 2\r\n"},
     "403",
     "[DST 127.0.0.1] Stream savers not allowed."},

    // Exact paths and port conditions.
    {"Robots", {"GET /robots.txt HTTP/1.1", player, P}, "robots"},
    {"RobotsWithSlashIsAStreamRequest", {"GET /robots.txt/ HTTP/1.1", player}, "v1(1)"},
    {"RobotsInCapitalsIsAStreamRequest", {"GET /ROBOTS.TXT HTTP/1.1", player}, "v1(1)"},
    {"RobotsNeedsPages", {"GET /robots.txt HTTP/1.1", player, S}, "close"},
    {"FaviconOnSetupPort", {"GET /favicon.ico HTTP/1.1", player, S}, "favicon"},
    {"StyleSheetOnSetupPort", {"GET /index.css HTTP/1.1", player, S}, "css"},
    {"CrossDomain", {"GET /crossdomain.xml HTTP/1.1", player, P}, "crossdomain"},
    {"Player", {"GET /quorvane.swf HTTP/1.1", player, P}, "swf"},
    {"HomeWithoutStreamLists", {"GET /home HTTP/1.1", player, P}, "list(0)"},
    {"HomeOfAStream", {"GET /home.html?sid=2 HTTP/1.1", player, P}, "home(2)"},
    {"CurrentSong", {"GET /currentsong?sid=2 HTTP/1.1", player, P}, "song(2,0)"},
    {"NextSong", {"GET /nextsong HTTP/1.1", player, P}, "song(1,1)"},
    {"NextSongsXML", {"GET /nextsongs?sid=2&json=0 HTTP/1.1", player, P}, "nextXML(2)"},
    {"NextSongsJSON", {"GET /nextsongs?sid=2&json=yes&callback=cb HTTP/1.1", player, P}, "nextJSON(2,cb)"},
    {"ArtworkNeedsANamedStream", {"GET /streamart HTTP/1.1", player, P}, "redirect(1,1,1)"},
    {"PlayingArt", {"GET /playingart?sid=2 HTTP/1.1", player, P}, "art(2,1)"},
    {"StatsNeedANamedStream", {"GET /stats HTTP/1.1", player, P}, "redirect(1,1,1)"},
    {"StatsXMLWithStreamPath",
     {"GET /stats?sid=2&json=false HTTP/1.1", player, P},
     "statsXML(2,0,/stream/2/,0)"},
    {"StatsJSONWithConfiguredPath",
     {"GET /stats?sid=3&json=1&callback=f HTTP/1.1",
      player,
      P,
      {{"streamid_3", "3"}, {"streampath_3", "rock"}}},
     "statsJSON(3,0,/rock,0,f)"},
    {"StatisticsWithoutSid", {"GET /statistics HTTP/1.1", player, P}, "statsXML(1,1,/,0)"},
    {"AdminEntry", {"GET /admin.cgi?mode=viewxml HTTP/1.1", player, P}, "admincgi"},
    {"AdminEntryNeedsPages", {"GET /admin.cgi HTTP/1.1", player, L}, "v1(1)"},
    {"ListenIsPls",
     {"GET /listen?sid=2 HTTP/1.1", "Host: radio.example:8000\r\n", P},
     "playlist(0,2,0,/stream/2/,host=radio.example)"},
    {"ListenPlsWithoutHost", {"GET /listen.pls HTTP/1.1", player, P}, "playlist(0,1,1,/,host=)"},
    {"Xspf", {"GET /listen.xspf HTTP/1.1", player, P}, "playlist(4,1,1,/,host=)"},
    {"SevenHtml", {"GET /7 HTTP/1.1", player, P}, "7html"},

    // Song history.
    {"PlayedWithoutSidIsStreamOne", {"GET /played HTTP/1.1", player, P}, "playedPage(1)"},
    {"NoHistoryRedirectsANamedStream",
     {"GET /played.html?sid=1 HTTP/1.1", player, P, {{"streamsonghistory_1", "0"}}},
     "302 /index.html?sid=1"},
    {"NoHistoryRedirectAppliesOnlyWhenNamed",
     {"GET /played HTTP/1.1", player, P, {{"streamsonghistory_1", "0"}}},
     "playedPage(1)"},
    {"PlayedXML", {"GET /played?sid=2&type=xml HTTP/1.1", player, P}, "playedXML(2,0)"},
    {"PlayedJSON", {"GET /played?sid=2&type=json&callback=c HTTP/1.1", player, P}, "playedJSON(2,0,c)"},
    {"HiddenPlayedPageNotOpenedByPassword",
     {"GET /played?sid=1&pass=right HTTP/1.1", player, P, {{"hidestats", "all"}}},
     "redirect(1,0,0)"},
    {"HiddenPlayedXMLOpenedByPassword",
     {"GET /played?sid=1&pass=right&type=xml HTTP/1.1", player, P, {{"hidestats", "all"}}},
     "playedXML(1,1)"},
    {"HiddenPlayedJSONOpenedByPassword",
     {"GET /played?sid=1&pass=right&type=json HTTP/1.1", player, P, {{"hidestats", "all"}}},
     "playedJSON(1,1,)"},
    {"HiddenPlayedWithoutPassword",
     {"GET /played?sid=1&type=xml HTTP/1.1", player, P, {{"hidestats", "all"}}},
     "redirect(1,0,0)"},

    // Hidden pages: check A on "all", check B also on "stats".
    {"AdminRefererOpensNoHiddenPage",
     {"GET /currentsong?sid=1 HTTP/1.1", "Referer: http://h/admin.cgi?sid=1\r\n", P, {{"hidestats", "all"}}},
     "redirect(1,0,1)"},
    {"HiddenSongTitleWithPassword",
     {"GET /currentsong?sid=1&pass=right HTTP/1.1", player, P, {{"hidestats", "all"}}},
     "song(1,0)"},
    {"HiddenSongTitleWithAdminCredential",
     {"GET /currentsong?sid=1&pass=adm1n HTTP/1.1",
      player,
      P,
      {{"hidestats", "all"}, {"adminpassword", "adm1n"}}},
     "song(1,0)"},
    {"HiddenStatsWithAdminCredential",
     {"GET /stats?sid=1&pass=adm1n HTTP/1.1",
      player,
      P,
      {{"hidestats", "stats"}, {"adminpassword", "adm1n"}}},
     "statsXML(1,0,/,0)"},
    {"HiddenStatsWrongAdminCredential",
     {"GET /stats?sid=1&pass=adm1 HTTP/1.1", player, P, {{"hidestats", "stats"}, {"adminpassword", "adm1n"}}},
     "redirect(1,0,1)"},
    {"StatsHidingLeavesSongTitles",
     {"GET /currentsong?sid=1 HTTP/1.1", player, P, {{"hidestats", "stats"}}},
     "song(1,0)"},
    {"StatsHiddenWithoutPassword",
     {"GET /stats?sid=1 HTTP/1.1", player, P, {{"hidestats", "stats"}}},
     "redirect(1,0,1)"},
    {"StatsHiddenPasswordIsAuthenticated",
     {"GET /stats?sid=1&pass=right HTTP/1.1", player, P, {{"streamhidestats_1", "stats"}}},
     "statsXML(1,0,/,1)"},
    {"ServerWideHidingUsesTheGlobalValue",
     {"GET /statistics HTTP/1.1", player, P, {{"streamhidestats_1", "all"}}},
     "statsXML(1,1,/,0)"},

    // Setup endpoints: method and port conditions; "/setup" and "/builder" on any port.
    {"RunServer", {"POST /runserver HTTP/1.1", "", S}, "endSetup(2)"},
    {"ExitNeedsPost", {"GET /exit HTTP/1.1", "", S}, "close"},
    {"SaveNeedsSetupPort", {"POST /config HTTP/1.1", "", P | L}, "v1(1)"},
    {"ConfigDownload", {"GET /configs?query=x HTTP/1.1", "", S}, "configs"},
    {"Icon", {"GET /expand.png HTTP/1.1", "", S}, "icon(1)"},
    {"SetupPageOnAnyPort", {"GET /setup HTTP/1.1", player, SERVER}, "setupPage(0)"},
    {"BuilderPage", {"GET /builder HTTP/1.1", player, S}, "setupPage(1)"},
    // Setup folder files: the referer picks the folder, else the two text files; setup-mode ports only.
    {"SetupFileBySetupReferer",
     {"GET /setup.js HTTP/1.1", "Referer: http://127.0.0.1:8000/setup?token=x\r\n", S},
     "setupFile(0)"},
    {"BuilderRefererPicksBuilderFolder",
     {"GET /setup.js HTTP/1.1", "Referer: http://127.0.0.1:8000/builder\r\n", S},
     "setupFile(1)"},
    {"SetupRefererWinsOverBuilder",
     {"GET /x.css HTTP/1.1", "Referer: http://h/builder/setup\r\n", S},
     "setupFile(0)"},
    {"SetupTextWithoutReferer", {"GET /setup.txt HTTP/1.1", "", S}, "setupFile(0)"},
    {"BuilderTextWithoutReferer", {"GET /config_builder.txt HTTP/1.1", "", S}, "setupFile(1)"},
    {"UnclaimedPathGoesOnToRoot", {"GET / HTTP/1.1", browser, S}, "302 /setup"},
    {"UnclaimedFileIsClosed", {"GET /other.js HTTP/1.1", browser, S}, "close"},
    {"FolderFilesNeedSetupPort",
     {"GET /setup.js HTTP/1.1", "Referer: http://h/setup\r\n" + player, SERVER},
     "v1(1)"},
    {"GetRunServerFallsThrough", {"GET /runserver HTTP/1.1", browser, S}, "close"},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Case. It makes a
// failure show the row's name instead of the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Adds the row as a parameter to the common fixture, so TearDown runs after every single row and
// not once for the table.
class RouterCases : public RouterTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RouterCases, EndsInExactlyOneOutcome) {
    const Case &c = GetParam();
    record rec;
    const outcome out = runRoute(c.run, rec);
    // Stops here if the handler threw, since the checks below would then report only follow-on
    // failures, without the cause.
    ASSERT_FALSE(out.failed) << out.error;

    // Joins the calls with ";". Two calls give "a;b", which matches no expected text, and this is
    // what proves that a request ends just once.
    std::string got;
    for (const std::string &call : out.calls)
        got += (got.empty() ? "" : ";") + call;
    if (c.expected.rfind("302 ", 0) == 0) {
        EXPECT_EQ(got, "");
        // Dropping the four characters of "302 " leaves the target, such as "/index.html?sid=3".
        // The expected reply is built with httpRedirect itself, so the rows depend on the target
        // and not on the redirect's layout. The flag is false because no row sends
        // Accept-Encoding.
        EXPECT_EQ(out.reply, plain(httpRedirect(utf8(c.expected.substr(4)), false)));
    } else if (c.expected == "403") {
        EXPECT_EQ(got, "");
        EXPECT_EQ(out.reply, forbidden);
    } else if (c.expected == "close") {
        // A silent close has to be checked from both sides: no writer or handler was called, and
        // no byte reached the peer.
        EXPECT_EQ(got, "");
        EXPECT_EQ(out.reply, "");
    } else {
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(out.reply, ""); // the fakes queue nothing; a hand-off sends nothing itself
    }
    // Rows without an infoLine expect an empty list, so an accepted request that logs a refusal
    // fails as well.
    const std::vector<std::string> info =
        c.infoLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.infoLine};
    EXPECT_EQ(out.infoLines, info);
}

// The row's name becomes part of the test's name, so names must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RouterCases, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Follows the socket itself rather than the route: it must be open when the new handler receives
// it and closed once that handler has been deleted.
TEST_F(RouterTest, HandOffMovesTheOpenSocketToTheNewHandler) {
    record rec;
    const outcome out = runRoute({"GET /stream/2/ HTTP/1.1", player}, rec);
    ASSERT_FALSE(out.failed) << out.error;
    EXPECT_EQ(out.calls, std::vector<std::string>{"v1(2)"});
    EXPECT_TRUE(rec.handedFdOpen);
    // The handler was refused by a stopped worker pool and deleted: its socket is closed, not leaked.
    EXPECT_EQ(::fcntl(rec.handedFd, F_GETFD), -1);
}

TEST_F(RouterTest, BannedListenerIsRefusedAfterItsOwnTimerWithoutAHandOff) {
    // Bans the address that is passed to the handler below. The peer is really on loopback, so
    // only the constructor's argument can make the ban match.
    ASSERT_TRUE(banListInstance.add(utf8("10.1.2.3"), 255, utf8("test"), 0));
    record rec;
    logCapture log;
    loopbackPair pair;
    sliceDriver d(new recordingHTTPStyle(pair.near, SERVER, "GET /stream/2/ HTTP/1.1", rec, "10.1.2.3"));
    pair.near = -1;
    pair.writeFar(player + "\r\n");
    // Past the header lines, the refusal waits on a timer of its own, asking the worker for nothing else.
    ASSERT_TRUE(d.step());
    // Steps until the handler no longer asks to read, which means that the headers are done. The
    // limit of 100 rounds keeps a handler that goes on reading from hanging the test; the next
    // check then fails.
    for (int i = 0; i < 100 && !d.last.readSockets.empty(); ++i)
        ASSERT_TRUE(d.waitAndStep());
    EXPECT_TRUE(d.last.readSockets.empty());
    EXPECT_TRUE(d.last.writeSockets.empty());
    // Both parts are added up in microseconds, because a delay below one second has a seconds part
    // of zero and would look like no timer at all.
    EXPECT_GT(d.last.timeoutSeconds * 1000000 + d.last.timeoutMicroseconds, 0);
    // Lets the timer run out, after which the refusal is sent and the handler ends.
    d.runToEnd();
    ASSERT_FALSE(d.failed) << d.error;
    d.end();
    EXPECT_EQ(readUntilClosed(pair.far), forbidden);
    EXPECT_TRUE(rec.calls.empty());
    // The line names stream 2, so the path had already been resolved when the ban was found,
    // although no handler was created.
    EXPECT_EQ(log.texts("INFO"),
              std::vector<std::string>{"[10.1.2.3 sid=2] IP in banned list - disconnecting."});
    // The fixture clears configuration and stream data but not the ban list, so the ban has to be
    // taken out here.
    banListInstance.remove(utf8(), 0, 0, true);
}

TEST_F(RouterTest, ThrowingHandlerConstructorLeavesNoOpenSocket) {
    // One path leads to a listener handler and the other to the admin handler, so both kinds of
    // hand-off are covered. The default flags contain the pages bit that "/admin.cgi" needs.
    for (const char *line : {"GET /stream/2/ HTTP/1.1", "GET /admin.cgi HTTP/1.1"}) {
        SCOPED_TRACE(line);
        record rec;
        routeRun run{line, player};
        run.throwOnHandOff = true;
        const outcome out = runRoute(run, rec);
        EXPECT_TRUE(out.failed);
        // The handler's message must reach the worker unchanged, since the router adds nothing to
        // it and sends the peer nothing.
        EXPECT_EQ(out.error, "[MICROSERVER] Could not create signal pipe");
        EXPECT_TRUE(rec.handedFdOpen);
        // The socket was open when the constructor failed and must be closed now. Descriptor
        // numbers are reused, so this check has to come before anything else opens a file or
        // socket.
        EXPECT_EQ(::fcntl(rec.handedFd, F_GETFD), -1);
        EXPECT_EQ(out.reply, "");
        // TearDown runs once, after both lines, so the loop clears the configuration itself.
        globalConfig().clearAll();
    }
}

TEST_F(RouterTest, HeaderDebugLinesComeInKeyOrderBeforeTheRequestLine) {
    // Set at run time and without a file, unlike the options in runRoute. The fixture's TearDown
    // turns it off again.
    globalConfig().setOption(utf8("httpstyledebug"), utf8("1"));
    record rec;
    loopbackPair pair;
    logCapture log;
    sliceDriver d(new recordingHTTPStyle(pair.near, P, "GET /listen.m3u?pass=x HTTP/1.1", rec));
    pair.near = -1;
    // The headers are sent in an order that is not alphabetical, with capitals in their names, so
    // the expected list shows both the sorting and the lower-casing. Authorization and the "pass"
    // query carry values that must come out as "*****".
    pair.writeFar(
        "Zeta: last\r\nHost: radio.example:8000\r\nAuthorization: Basic c2VjcmV0\r\nAccept: */*\r\n\r\n");
    d.runToEnd();
    ASSERT_FALSE(d.failed) << d.error;
    const std::string p = "[DST 127.0.0.1] ";
    const std::vector<std::string> expected = {
        p + "HTTP Header [accept:*/*]",
        p + "HTTP Header [authorization:*****]",
        p + "HTTP Header [host:radio.example:8000]",
        p + "HTTP Header [zeta:last]",
        p + "HTTP Request [GET]",
        p + "HTTP Url [/listen.m3u]",
        p + "HTTP Query [pass=*****]",
        p + "HTTP Protocol [HTTP]",
        p + "HTTP Version [1.1]",
    };
    // The whole list is compared, so an additional debug line that shows a hidden value would fail
    // here too.
    EXPECT_EQ(log.texts("DEBUG"), expected);
    // The log keeps the port of the Host header while the playlist gets the name without it. The
    // first 1 is the format picked by ".m3u".
    EXPECT_EQ(rec.calls, std::vector<std::string>{"playlist(1,1,1,/,host=radio.example)"});
}

// The request line has a fourth word, which makes it malformed. The "/stats" path in it is
// otherwise valid, so the empty call list shows that parsing failed before any routing.
TEST_F(RouterTest, BadRequestLineEndsTheRequestWithoutRouting) {
    record rec;
    const outcome out = runRoute({"GET /stats?sid=1 HTTP/1.1 extra", player, P}, rec);
    EXPECT_TRUE(out.failed);
    // The failure goes to the worker as an error text and not to the peer, who sees the connection
    // close without a reply.
    EXPECT_EQ(out.error, "[DST 127.0.0.1] Badly formed HTTP request [GET /stats?sid=1 HTTP/1.1 extra]");
    EXPECT_TRUE(out.calls.empty());
    EXPECT_EQ(out.reply, "");
}

// Until their own code is built, the writers answer 404 and grant nothing.
TEST_F(RouterTest, PendingWritersAnswerNotFound) {
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
    struct Pending {
        const char *line;
        std::string headers;
        unsigned flags;
    };
    // The second row brings a password and the third asks for the admin handler, yet both must get
    // the same plain 404 as the first.
    const Pending pending[] = {
        {"GET /index.html?sid=1 HTTP/1.1", player, P},
        {"GET /stats?sid=1&pass=secret HTTP/1.1", player, P},
        {"GET /admin.cgi HTTP/1.1", player, P},
    };
    for (const Pending &p : pending) {
        SCOPED_TRACE(p.line);
        loopbackPair pair;
        // Uses the real class instead of the recording one, so the base class's own writers and
        // hand-off run here.
        sliceDriver d(new protocol_HTTPStyle(pair.near, utf8("127.0.0.1"), utf8("127.0.0.1"), 1, p.line,
                                             static_cast<microServer::allowConnect_t>(p.flags),
                                             std::string(p.line).rfind("POST", 0) == 0));
        pair.near = -1;
        pair.writeFar(p.headers + "\r\n");
        d.runToEnd();
        ASSERT_FALSE(d.failed) << d.error;
        d.end();
        EXPECT_EQ(readUntilClosed(pair.far), notFound);
    }
}

} // namespace
