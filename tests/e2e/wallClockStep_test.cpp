// The server's wall clock stepped while it runs (libfaketime; the monotonic clock runs on): a stalled source
// is still dropped after autodumptime, a title change still reaches the directory, a live relay stays, and
// the durations and uptimes in the log, the W3C log, /statistics and the admin pages are the real ones, never
// negative. Every wait is for a condition with a generous watchdog; the faults would take an hour or more.
#include "e2e/fakedWallClock.h"
#include "e2e/harness.h"
#include "e2e/scriptedDirectory.h"
#include "e2e/streamChecks.h"
#include "relays/fakeUpstream.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace e2e;

namespace {

using steady = std::chrono::steady_clock;

// Starts the server on the configuration with its wall clock under the test's control.
void startFaked(serverProcess &server, const fakedWallClock &clock, const std::string &configText) {
    for (const std::string &entry : clock.environment())
        server.addEnvironment(entry);
    server.start(configText);
}

bool legacyPortListens(const serverProcess &server) {
    return server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                             std::to_string(server.legacyPort()));
}

enum class readEnd { wanted, closed, watchdog };

// Hands what comes to take until take says it has what it wants, the server closes the connection or the
// watchdog passes.
readEnd readWhile(int fd, int watchdogSeconds, const std::function<bool(const char *, std::size_t)> &take) {
    const auto end = steady::now() + std::chrono::seconds(watchdogSeconds);
    char buffer[4096];
    while (steady::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return readEnd::closed;
        if (take(buffer, static_cast<std::size_t>(n)))
            return readEnd::wanted;
    }
    return readEnd::watchdog;
}

// Reads (and drops) what comes until the server closes the connection; false when it is still open after
// the watchdog.
bool closedByServer(int fd, int watchdogSeconds) {
    return readWhile(fd, watchdogSeconds, [](const char *, std::size_t) { return false; }) == readEnd::closed;
}

// Reads until what came holds text; false when the connection ended or the watchdog passed first.
bool hears(int fd, const std::string &text, int watchdogSeconds = 30) {
    std::string got;
    return readWhile(fd, watchdogSeconds, [&](const char *p, std::size_t n) {
               got.append(p, n);
               if (got.find(text) != std::string::npos)
                   return true;
               // Only a tail that may hold the start of the text is kept.
               if (got.size() > 65536)
                   got.erase(0, got.size() - text.size());
               return false;
           }) == readEnd::wanted;
}

// Every whole number the pattern's first group matches in text.
std::vector<long long> numbersIn(const std::string &text, const std::string &pattern) {
    std::vector<long long> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoll((*it)[1].str()));
    return out;
}

// A log file with the generation before it: a clock set back rotates the logs at their next line.
std::string withPreviousGeneration(const std::string &path) {
    const std::size_t dot = path.rfind('.');
    return readTextFile(path.substr(0, dot) + "_1" + path.substr(dot)) + readTextFile(path);
}

// The x-duration field of every W3C entry (the second field from the end).
std::vector<long long> w3cDurations(const std::string &w3c) { return numbersIn(w3c, R"((-?\d+) -?\d+\n)"); }

std::string httpOk(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST(WallClockStep, AStalledSourceIsDroppedAfterAutodumptimeWhenTheClockGoesBack) {
    QV_NEEDS_FAKETIME();
    serverProcess server;
    fakedWallClock clock(server.dir());
    startFaked(server, clock, server.standardConfig("autodumptime=3\n"));
    ASSERT_TRUE(legacyPortListens(server)) << server.log();
    const int source = connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, audioPattern(8000)));
    std::vector<std::string> head;
    const int listener = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();
    // Once the listener hears the last bytes, the server has read all the encoder sent.
    ASSERT_TRUE(sendAll(source, audioPattern(8000) + "last-bytes;"));
    ASSERT_TRUE(hears(listener, "last-bytes;")) << server.log();

    // The encoder hangs with its connection open, and the clock goes back an hour.
    clock.step(-3600);
    EXPECT_TRUE(closedByServer(source, 30)) << server.log();
    ::close(source);
    ::close(listener);
    EXPECT_EQ(server.stop(), 0);
}

TEST(WallClockStep, ATitleChangeAfterABackStepReachesTheDirectory) {
    QV_NEEDS_FAKETIME();
    using testKit::fakeHttpServer;
    fakeHttpServer directory;
    directory.respond([](const std::string &request) -> std::optional<fakeHttpServer::reply> {
        if (scriptedDirectory::isOp(request, "add"))
            return fakeHttpServer::reply{
                httpOk("<yp><resp><status><statuscode>200</statuscode></status><updatefreq>1</updatefreq>"
                       "<station><name>Test Stream</name><genre>Test</genre></station><id>31</id>"
                       "<stnid>4031</stnid></resp></yp>")};
        return fakeHttpServer::reply{httpOk("<yp><resp><updatefreq>1</updatefreq></resp></yp>")};
    });
    serverProcess server;
    fakedWallClock clock(server.dir());
    for (const std::string &entry : clock.environment())
        server.addEnvironment(entry);
    const int source = scriptedDirectory::startWithSource(server, directory.port(),
                                                          "streamauthhash_1=Abcdefghij0123456789\n");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(scriptedDirectory::feedUntil({source}, [&] {
        return server.log().find("[YP] Stream #1 will be listed in the Directory.") != std::string::npos;
    })) << server.log();

    clock.step(-3600);
    const httpReply updated =
        httpGet(server.basePort(), "/admin.cgi?sid=1&mode=updinfo&pass=source-test-secret&song=After%20Step");
    EXPECT_EQ(updated.head.rfind("HTTP/1.1 200", 0), 0u) << updated.head;
    const auto titleSent = [&] {
        for (const std::string &r : directory.requests())
            if (scriptedDirectory::isOp(r, "update") &&
                scriptedDirectory::body(r).find(">After Step</title>") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(scriptedDirectory::feedUntil({source}, titleSent, 30)) << server.log();
    ::close(source);
    server.stop();
}

TEST(WallClockStep, AForwardStepKeepsALiveRelay) {
    QV_NEEDS_FAKETIME();
    relayTestKit::fakeUpstream up;
    serverProcess server;
    fakedWallClock clock(server.dir());
    startFaked(server, clock,
               server.standardConfig("streamid_1=1\nstreamrelayurl_1=" + up.url("/") +
                                     "\nrelayreconnecttime=1\npublicserver=never\n"));
    const std::string prefix = "[RELAY 127.0.0.1:" + std::to_string(up.port()) + " sid=1] ";
    const int fd = up.acceptNext();
    ASSERT_GE(fd, 0) << server.log();
    relayTestKit::fakeUpstream::readHead(fd);
    ASSERT_TRUE(relayTestKit::fakeUpstream::send(
        fd, "ICY 200 OK\r\nicy-name:Relayed Station\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n"));
    ASSERT_TRUE(relayTestKit::fakeUpstream::send(fd, audioPattern(16000)));
    ASSERT_TRUE(server.waitForLog(prefix + "Connected to Quorvane 1 source relay.")) << server.log();
    std::vector<std::string> head;
    const int listener = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();

    clock.step(7200);
    std::string marker;
    while (marker.size() < 8000)
        marker += "after-the-step;";
    ASSERT_TRUE(relayTestKit::fakeUpstream::send(fd, marker));
    EXPECT_TRUE(hears(listener, "after-the-step;after-the-step;")) << server.log();
    EXPECT_EQ(server.log().find(prefix + "Disconnected from"), std::string::npos) << server.log();
    EXPECT_FALSE(up.connectionWaiting()); // no second connection: the first one was kept
    ::close(listener);
    ::close(fd);
    server.stop();
}

// A listener whose session spans the step, a source on air all along: every duration and uptime shown or
// logged is the few seconds that really passed.
struct stepCase {
    const char *name;
    long seconds;
};
void PrintTo(const stepCase &c, std::ostream *out) { *out << c.name; }

class WallClockStepFigures : public ::testing::TestWithParam<stepCase> {};

TEST_P(WallClockStepFigures, DurationsAndUptimesAreTheRealOnes) {
    QV_NEEDS_FAKETIME();
    // Far above what the test really takes, far below the step.
    constexpr long long bound = 900;
    serverProcess server;
    fakedWallClock clock(server.dir());
    startFaked(server, clock, server.standardConfig());
    ASSERT_TRUE(legacyPortListens(server)) << server.log();
    const int source = connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    const std::string audio = audioPattern(64000);
    ASSERT_TRUE(sendAll(source, audio.substr(0, 32000)));
    std::vector<std::string> head;
    const int listener = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();
    ASSERT_FALSE(readUpTo(listener, 8000).empty());

    clock.step(GetParam().seconds);
    ASSERT_TRUE(sendAll(source, audio.substr(32000)));
    ASSERT_FALSE(readUpTo(listener, 8000).empty());

    const std::string stats = askWhole(server.basePort(), "/statistics", globalAdminAuth);
    const std::string page = askWhole(server.basePort(), "/admin.cgi?sid=1", globalAdminAuth);
    const std::string listeners =
        askWhole(server.basePort(), "/admin.cgi?sid=1&mode=viewxml&page=3", globalAdminAuth);
    ::close(listener);
    const std::string w3cPath = server.dir().path() + "/qv_w3c.log";
    // Audio keeps coming, so the server's next send finds the listener gone.
    ASSERT_TRUE(waitUntil([&] {
        sendAll(source, audio.substr(0, 4000));
        return countOf(withPreviousGeneration(w3cPath), "/stream?title=") >= 1;
    })) << withPreviousGeneration(w3cPath)
        << server.log();
    ASSERT_TRUE(server.waitForLog("client connection closed (")) << server.log();
    ::close(source);
    EXPECT_EQ(server.stop(), 0);
    const std::string log = withPreviousGeneration(server.logPath());

    const struct {
        const char *what;
        std::vector<long long> figures;
    } shown[] = {
        {"STREAMUPTIME", numbersIn(stats, "<STREAMUPTIME>(-?\\d+)</STREAMUPTIME>")},
        {"AVERAGETIME", numbersIn(stats, "<AVERAGETIME>(-?\\d+)</AVERAGETIME>")},
        {"admin uptime", numbersIn(page, "var i=(-?\\d+);")},
        {"admin stream uptime", numbersIn(page, "var is=(-?\\d+);")},
        {"CONNECTTIME", numbersIn(listeners, "<CONNECTTIME>(-?\\d+)</CONNECTTIME>")},
        {"x-duration", w3cDurations(withPreviousGeneration(w3cPath))},
        {"closed after", numbersIn(log, "client connection closed \\((-?\\d+) seconds\\)")},
    };
    for (const auto &s : shown) {
        EXPECT_FALSE(s.figures.empty()) << s.what << "\n" << stats << page << listeners << log;
        for (const long long figure : s.figures) {
            EXPECT_GE(figure, 0) << s.what;
            EXPECT_LT(figure, bound) << s.what;
        }
    }
    // The page's listener and stream times and the shutdown line, in words.
    EXPECT_EQ(page.find(" hour"), std::string::npos) << page;
    const std::size_t shutdown = log.find("[MAIN] Shutdown");
    ASSERT_NE(shutdown, std::string::npos) << log;
    const std::string shutdownLine = log.substr(shutdown, log.find('\n', shutdown) - shutdown);
    EXPECT_EQ(shutdownLine.find("hour"), std::string::npos) << shutdownLine;
    EXPECT_EQ(shutdownLine.find('-'), std::string::npos) << shutdownLine;
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStepFigures,
                         ::testing::Values(stepCase{"TwoHoursForward", 7200}, stepCase{"AnHourBack", -3600}),
                         [](const ::testing::TestParamInfo<stepCase> &info) { return info.param.name; });
