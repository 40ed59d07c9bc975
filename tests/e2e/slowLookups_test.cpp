// A resolver that takes seconds never stops the server: with a preloaded resolver that is slow for the
// relay's upstream host, the directory host and one listener's reverse lookup, a server with one worker
// listens at once, its playing listener keeps hearing, a new listener's first byte comes at once, the relay
// plays once its lookup ends, the stream is listed, and the slow peer's name fills in when it is known (the
// listener table, then the W3C line written at its end). An administrator's ban, unban and reserve by host
// name wait for their lookups off the worker too and answer as they always have once it is done.
#include "e2e/harness.h"
#include "e2e/scriptedDirectory.h"
#include "relays/fakeUpstream.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using relayTestKit::fakeUpstream;
using steadyClock = std::chrono::steady_clock;
using testKit::fakeHttpServer;

// Far apart: the stall is the resolver's, the bound what a listener may wait. A worker that waited for a
// lookup would show the whole stall.
constexpr int stallMs = 8000;
constexpr double boundSeconds = 2.5;

double secondsSince(steadyClock::time_point t) {
    return std::chrono::duration<double>(steadyClock::now() - t).count();
}

std::string httpOk(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads a listener until told to stop, keeping the longest wait between two arrivals.
class gapWatcher {
public:
    explicit gapWatcher(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~gapWatcher() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    double longestGap() const { return m_longest.load(); }
    std::size_t received() const { return m_received.load(); }

private:
    void run() {
        steadyClock::time_point last = steadyClock::now();
        char buffer[16384];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                m_received += static_cast<std::size_t>(n);
                last = steadyClock::now();
            }
            m_longest = std::max(m_longest.load(), secondsSince(last));
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_longest{0};
    std::atomic<std::size_t> m_received{0};
    std::thread m_thread;
};

// Keeps an ICY source sending a little audio every 20 ms while it lives.
class steadySource {
public:
    explicit steadySource(int fd)
        : m_thread([this, fd] {
              const std::string audio(1024, '\x55');
              while (!m_stop && e2e::sendAll(fd, audio))
                  ::usleep(20000);
          }) {}
    ~steadySource() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Stream 1 on air from a steadily fed ICY source, one listener playing it and watched; ok() once both are
// connected. end() (or going) stops them and closes both.
class playingStream {
public:
    explicit playingStream(const e2e::serverProcess &server)
        : m_source(e2e::connectIcySource(server.legacyPort(), "source-test-secret")) {
        if (m_source < 0)
            return;
        m_feeder = std::make_unique<steadySource>(m_source);
        std::vector<std::string> head;
        m_playing = e2e::connectV1Listener(server.basePort(), "", head);
        if (m_playing >= 0)
            m_watcher = std::make_unique<gapWatcher>(m_playing);
    }
    ~playingStream() { end(); }
    bool ok() const { return m_watcher != nullptr; }
    // Valid while ok().
    gapWatcher &watcher() { return *m_watcher; }
    void end() {
        if (m_watcher)
            m_watcher->stop();
        m_feeder.reset();
        for (int *fd : {&m_playing, &m_source})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

private:
    int m_source;
    int m_playing = -1;
    std::unique_ptr<steadySource> m_feeder;
    std::unique_ptr<gapWatcher> m_watcher;
};

TEST(SlowLookups, NoLookupHoldsTheWorkerTheAcceptsOrTheStart) {
    if (e2e::sanitizedBuild)
        GTEST_SKIP() << "a sanitized server cannot preload the lookup shim";
    fakeUpstream up;
    fakeHttpServer directory;
    directory.script(httpOk("<yp><resp><status><statuscode>200</statuscode></status><updatefreq>60"
                            "</updatefreq><station><name>Test Stream</name><genre>Test</genre></station>"
                            "<id>31</id><stnid>4031</stnid></resp></yp>"));
    e2e::serverProcess server;
    server.addEnvironment(std::string("LD_PRELOAD=") + QV_SLOW_LOOKUP_SHIM);
    server.addEnvironment("QV_SLOW_LOOKUP_MS=" + std::to_string(stallMs));
    const steadyClock::time_point started = steadyClock::now();
    server.start(server.standardConfig("cpucount=1\nnamelookups=1\nstreamid_1=1\nstreamid_2=2\n"
                                       "streamauthhash_1=Abcdefghij0123456789\n"
                                       "streamrelayurl_2=http://slow.test:" +
                                       std::to_string(up.port()) +
                                       "/\nypaddr=slow.test\nypport=" + std::to_string(directory.port()) +
                                       "\nyppath=/yp2\nypminreportinterval=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    EXPECT_LT(secondsSince(started), boundSeconds) << "the server waited for a lookup before it listened";

    playingStream onAir(server);
    ASSERT_TRUE(onAir.ok()) << server.log();
    gapWatcher &watcher = onAir.watcher();
    std::vector<std::string> head;

    // Its reverse lookup takes the whole stall; the listener is answered at once all the same.
    const steadyClock::time_point asked = steadyClock::now();
    const int slowPeer = e2e::connectV1Listener(server.basePort(), "", head, "127.0.0.2");
    ASSERT_GE(slowPeer, 0) << server.log();
    EXPECT_LT(secondsSince(asked), boundSeconds) << "a new listener waited for its reverse lookup";
    EXPECT_FALSE(e2e::readUpTo(slowPeer, 1).empty());
    gapWatcher slowWatcher(slowPeer);

    // The relay connects once slow.test has answered, and its stream plays.
    const int upstream = up.acceptNext(60000);
    ASSERT_GE(upstream, 0) << server.log();
    EXPECT_EQ(fakeUpstream::readHead(upstream).rfind("GET / HTTP/1.1\r\n", 0), 0u);
    ASSERT_TRUE(fakeUpstream::send(upstream, "ICY 200 OK\r\nicy-name:Relayed\r\ncontent-type:audio/mpeg\r\n"
                                             "icy-br:128\r\n\r\n" +
                                                 std::string(64 * 1024, '\x33')));
    ASSERT_TRUE(server.waitForLog("[RELAY slow.test:" + std::to_string(up.port()) +
                                  " sid=2] Connected to Quorvane 1 source relay."))
        << server.log();
    const int relayed = e2e::connectV1ListenerAt(server.basePort(), "/stream/2/", "", head);
    ASSERT_GE(relayed, 0) << server.log();
    EXPECT_EQ(e2e::readUpTo(relayed, 4096).size(), 4096u);

    // The directory at slow.test gets the stream's add, and the stream is listed.
    ASSERT_TRUE(fakeHttpServer::waitFor([&] { return !directory.requests().empty(); }, 60)) << server.log();
    EXPECT_TRUE(scriptedDirectory::isOp(directory.requests()[0], "add"));
    ASSERT_TRUE(server.waitForLog("[YP] Stream #1 will be listed in the Directory.")) << server.log();

    // The slow peer's name fills in once its answer comes.
    EXPECT_TRUE(e2e::waitUntil([&] {
        return e2e::askWhole(server.basePort(), "/admin.cgi?sid=1&mode=viewxml&page=3", e2e::globalAdminAuth)
                   .find("<HOSTNAME>slowpeer.test</HOSTNAME>") != std::string::npos;
    })) << e2e::askWhole(server.basePort(), "/admin.cgi?sid=1&mode=viewxml&page=3", e2e::globalAdminAuth);
    EXPECT_GE(secondsSince(asked), stallMs / 1000.0 - 1) << "the shim did not stall the reverse lookup";

    watcher.stop();
    slowWatcher.stop();
    std::cout << "[ lookups  ] longest waits of the listeners: " << watcher.longestGap() << " s and "
              << slowWatcher.longestGap() << " s, with " << stallMs << " ms lookups\n";
    EXPECT_LT(watcher.longestGap(), boundSeconds) << "the playing listener stopped hearing";
    EXPECT_LT(slowWatcher.longestGap(), boundSeconds) << "the slowly named listener stopped hearing";
    EXPECT_GT(watcher.received(), 0u);

    // A line written once the answer is in names the peer.
    ::close(slowPeer);
    EXPECT_TRUE(e2e::waitUntil([&] {
        for (const char *file : {"/qv_w3c.log", "/qv_w3c_1.log"})
            if (e2e::readTextFile(server.dir().path() + file).find("127.0.0.2 slowpeer.test ") !=
                std::string::npos)
                return true;
        return false;
    })) << e2e::readTextFile(server.dir().path() + "/qv_w3c_1.log");
    for (const int fd : {relayed, upstream})
        ::close(fd);
    onAir.end();
    EXPECT_EQ(server.stop(), 0);
}

// One admin request on its own connection with the global administrator's credential: the whole reply.
std::string askAdmin(int port, const std::string &target) {
    return e2e::askWhole(port, target, e2e::globalAdminAuth);
}

std::string statusAndLocation(const std::string &reply) {
    const auto at = reply.find("\r\nLocation:");
    return e2e::statusOf(reply) + " " +
           (at == std::string::npos ? "" : reply.substr(at + 11, reply.find("\r\n", at + 11) - at - 11));
}

TEST(SlowLookups, ListChangesByHostNameNeverHoldTheWorker) {
    if (e2e::sanitizedBuild)
        GTEST_SKIP() << "a sanitized server cannot preload the lookup shim";
    // Each name is one the resolver has no answer for yet, so each change waits for a whole stall.
    constexpr int listStallMs = 4000;
    e2e::serverProcess server;
    server.addEnvironment(std::string("LD_PRELOAD=") + QV_SLOW_LOOKUP_SHIM);
    server.addEnvironment("QV_SLOW_LOOKUP_MS=" + std::to_string(listStallMs));
    server.start(server.standardConfig("cpucount=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    playingStream onAir(server);
    ASSERT_TRUE(onAir.ok()) << server.log();
    gapWatcher &watcher = onAir.watcher();

    struct change {
        const char *target;
        const char *reply;   // status and Location, as for a name today
        const char *logLine; // what the change did
    };
    const change changes[] = {
        {"/admin.cgi?sid=1&mode=bandst&bandst=ban.slow.test",
         "HTTP/1.1 302 Found /admin.cgi?sid=1&mode=viewban",
         "[BAN] Added `ban.slow.test/255' to global ban list"},
        // Found through the address the entry resolved to: the list held it as a lookup gives it.
        {"/admin.cgi?sid=1&mode=unbandst&bandst=unban.slow.test&banmsk=255",
         "HTTP/1.1 302 Found /admin.cgi?sid=1&mode=viewban",
         "[BAN] Removed `unban.slow.test/255' from global ban list"},
        {"/admin.cgi?sid=1&mode=ripdst&ripdst=rip.slow.test",
         "HTTP/1.1 302 Found /admin.cgi?sid=1&mode=viewrip",
         "[RIP] Added `rip.slow.test' to global rip list"},
    };
    for (const change &c : changes) {
        const steadyClock::time_point asked = steadyClock::now();
        EXPECT_EQ(statusAndLocation(askAdmin(server.basePort(), c.target)), c.reply) << c.target;
        EXPECT_GE(secondsSince(asked), listStallMs / 1000.0 - 1) << "the shim did not stall " << c.target;
        EXPECT_TRUE(server.waitForLog(c.logLine)) << server.log();
    }
    EXPECT_NE(askAdmin(server.basePort(), "/admin.cgi?sid=1&mode=viewban").find("No Banned Entries"),
              std::string::npos);
    EXPECT_NE(askAdmin(server.basePort(), "/admin.cgi?sid=1&mode=viewrip")
                  .find("<li><b>rip.slow.test</b> (127.0.0.1)"),
              std::string::npos)
        << askAdmin(server.basePort(), "/admin.cgi?sid=1&mode=viewrip");
    EXPECT_EQ(e2e::readTextFile(server.dir().path() + "/qv_serv.rip"), "rip.slow.test\n");

    watcher.stop();
    std::cout << "[ lookups  ] longest wait of the listener over three list changes: " << watcher.longestGap()
              << " s, with " << listStallMs << " ms lookups\n";
    EXPECT_LT(watcher.longestGap(), boundSeconds) << "the playing listener stopped hearing";
    EXPECT_GT(watcher.received(), 0u);
    onAir.end();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
