// One running qv_serv taken through a table of configuration reloads: a stream's path, its listener limit and
// source password, an added stream with its own path, the same file again (through the admin page), a removed
// stream, and the same file twice. After each reload the router (which stream a path reaches), admission
// (source logins and the listener limit), the statistics page and the stream admin page must show the file
// as it now stands, while a listener of stream 1, which no row touches, keeps receiving its source's audio
// unbroken.
#include "e2e/harness.h"
#include "e2e/listenerThread.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::framedReply;

const std::string reloadStarted = "[CONFIG] Starting stream config reload from `";
const std::string reloadDone = "[CONFIG] Completed stream config reload from `";

// Sends one long pattern in order, as an encoder does, until it is used up or the object goes.
class patternFeeder {
public:
    explicit patternFeeder(int fd) : m_sent(e2e::audioPattern(32 << 20)) {
        m_thread = std::thread([this, fd] {
            for (std::size_t at = 0; !m_stop && at < m_sent.size(); at += 2048) {
                if (!e2e::sendAll(fd, m_sent.data() + at, 2048))
                    return;
                ::usleep(10 * 1000);
            }
        });
    }
    ~patternFeeder() { stop(); }
    // Ends the sending thread; its socket may be closed after this, never before.
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    const std::string &sent() const { return m_sent; }

private:
    const std::string m_sent;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Reads a listener's socket for as long as it lives, keeping every byte.
using listenerReader = e2e::listenerThread;

// A framed encoder that logged in; on air once its standby was accepted.
struct framedSource {
    std::unique_ptr<e2e::framedTestSource> peer;
    std::string loginReply;
};

framedSource framedLogIn(int port, unsigned long sid, const std::string &password) {
    framedSource s{std::make_unique<e2e::framedTestSource>(port), ""};
    s.loginReply = s.peer->logIn(std::to_string(sid), "dj", password);
    return s;
}

const std::string allowed = framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "ACK:2.1:Allow");
const std::string denied = framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "NAK:2.1:Deny");

// A framed encoder on the air for stream sid under its name, sending audio messages until it goes (so a
// listener that went away is noticed by the server's next send).
class framedStation {
public:
    framedStation(int port, unsigned long sid, const std::string &password, const std::string &name) {
        framedSource s = framedLogIn(port, sid, password);
        EXPECT_EQ(s.loginReply, allowed) << "stream " << sid;
        if (s.loginReply != allowed)
            return;
        const std::pair<uint16_t, std::string> steps[] = {
            {0x1008, "4096:4096"}, {0x1002, "128000:128000"}, {0x1040, "audio/mpeg"}, {0x1100, name}};
        for (const auto &[type, payload] : steps)
            EXPECT_EQ(s.peer->request(type, payload).substr(6, 3), "ACK") << payload;
        EXPECT_EQ(s.peer->request(0x1004, ""), framedReply(0x1004, "ACK:Data transfer mode"));
        m_peer = std::move(s.peer);
        m_thread = std::thread([this] {
            const std::string audio = e2e::audioPattern(1000);
            while (!m_stop && m_peer->send(0x7000, audio))
                ::usleep(20 * 1000);
        });
    }
    ~framedStation() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool onAir() const { return m_peer != nullptr; }
    // True once the server has closed the connection (whatever it sent before).
    bool closedByServer() {
        for (;;) {
            pollfd p{m_peer->fd(), POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0)
                return false;
            char buf[256];
            const ssize_t n = ::recv(m_peer->fd(), buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
        }
    }

private:
    std::unique_ptr<e2e::framedTestSource> m_peer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A listener asking for the path: the reply's first line and its station name; the socket stays open in
// `keep` when it was let in.
struct routed {
    std::string status, name;
};
routed listenAt(int port, const std::string &path, std::vector<int> *keep = nullptr) {
    routed r;
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return {"(no connection)", ""};
    e2e::sendAll(fd, "GET " + path + " HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n");
    const std::vector<std::string> head = e2e::readHeadLines(fd);
    if (!head.empty())
        r.status = head[0];
    for (const std::string &line : head)
        if (line.rfind("icy-name:", 0) == 0)
            r.name = line.substr(9);
    if (keep && r.status == "ICY 200 OK")
        keep->push_back(fd);
    else
        ::close(fd);
    return r;
}

// An element's text in the statistics document of the stream.
std::string statsValue(int port, unsigned long sid, const std::string &element) {
    const std::string body = e2e::httpGet(port, "/stats?sid=" + std::to_string(sid)).body;
    const std::string open = "<" + element + ">";
    const std::size_t at = body.find(open);
    if (at == std::string::npos)
        return "(none)";
    const std::size_t from = at + open.size();
    return body.substr(from, body.find("</", from) - from);
}

void waitForNoListeners(int port, unsigned long sid) {
    for (int i = 0; i < 1200 && statsValue(port, sid, "CURRENTLISTENERS") != "0"; ++i)
        ::usleep(50 * 1000);
}

// The log between the n-th start of a reload and its completion.
std::string reloadSection(const std::string &log, std::size_t n) {
    std::size_t at = std::string::npos;
    for (std::size_t i = 0, from = 0; i < n; ++i, from = at + 1)
        if ((at = log.find(reloadStarted, from)) == std::string::npos)
            return "";
    return log.substr(at, log.find(reloadDone, at) - at);
}

const std::string common = "autodumptime=0\nstreamid_1=1\n";
const std::string stream2 = "streamid_2=2\n";
const std::string stream3 =
    "streamid_3=3\nstreampath_3=/three\nstreampassword_3=three-secret\nstreamadminpassword_3=three-admin\n";

struct pathCase {
    std::string path, name; // name: the station the path reaches
};
struct statsCase {
    unsigned long sid;
    std::string path, maxListeners;
};
struct loginCase {
    unsigned long sid;
    std::string password;
};
struct adminCase {
    unsigned long sid;
    std::string password, status; // the reply's first line for the stream's admin page
};
struct limitCase {
    unsigned long sid;
    std::string path;
    int admitted; // listeners let in before the next one is refused
};
struct reloadRow {
    const char *name;
    std::string streams; // the file's stream lines
    int reloads;         // of the same file, one after the other
    bool throughAdmin;   // the admin page's reload, not the signal
    std::vector<std::string> logged, notLogged;
    std::vector<unsigned long> closed; // streams whose source the reload ends
    std::vector<loginCase> onAir;      // brought on the air after the reload
    std::vector<loginCase> refused;    // logins that must fail
    std::vector<pathCase> routes;
    std::vector<statsCase> stats;
    std::vector<limitCase> limits;
    std::vector<adminCase> admins;
};

TEST(ConfigReloadTable, EveryReaderSeesEachReloadWhileAnUntouchedStreamPlaysOn) {
    e2e::serverProcess server;
    const int port = server.basePort();
    const std::string s2 = stream2 + "streampath_2=/two\nstreammaxuser_2=2\nstreampassword_2=two-secret\n";
    const std::string s2moved =
        stream2 + "streampath_2=/second\nstreammaxuser_2=2\nstreampassword_2=two-secret\n";
    const std::string s2limited =
        stream2 + "streampath_2=/second\nstreammaxuser_2=1\nstreampassword_2=new-secret\n";
    server.start(server.standardConfig(common + s2));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();

    // Stream 1: an ICY encoder and a listener reading throughout.
    const int icy = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Station One");
    ASSERT_GE(icy, 0) << server.log();
    patternFeeder feeder(icy);
    std::vector<std::string> head;
    const int one = e2e::connectV1Listener(port, "", head);
    ASSERT_GE(one, 0) << server.log();
    listenerReader listener(one);

    std::map<unsigned long, std::unique_ptr<framedStation>> sources;
    sources[2] = std::make_unique<framedStation>(port, 2, "two-secret", "Station Two");
    ASSERT_TRUE(sources[2]->onAir()) << server.log();
    ASSERT_EQ(listenAt(port, "/two").name, "Station Two") << server.log();
    ASSERT_EQ(statsValue(port, 2, "STREAMPATH"), "/two");

    const std::string none = "[CONFIG] No updates required for stream config# ";
    const std::string applied = "[CONFIG] Updates applied to stream config# ";
    // clang-format off
    const reloadRow rows[] = {
        {"path", s2moved, 1, false,
         {applied + "2 [code: 0x2]", none + "1"}, {},
         {}, {}, {},
         {{"/second", "Station Two"}, {"/two", "Station One"}},
         {{2, "/second", "2"}},
         {{2, "/second", 2}},
         {}},
        {"listener limit and source password", s2limited, 1, false,
         {applied + "2 [code: 0x18]", none + "1"}, {},
         {2}, {{2, "new-secret"}}, {{2, "two-secret"}},
         {{"/second", "Station Two"}},
         {{2, "/second", "1"}},
         {{2, "/second", 1}},
         {}},
        {"added stream", s2limited + stream3, 1, false,
         {"[CONFIG] Added stream config# 3", none + "1", none + "2"}, {applied},
         {}, {{3, "three-secret"}}, {{3, "source-test-secret"}},
         {{"/three", "Station Three"}, {"/second", "Station Two"}},
         {{3, "/three", "32"}, {2, "/second", "1"}},
         {},
         {{3, "three-admin", "HTTP/1.1 200 OK"}, {2, "three-admin", "HTTP/1.0 401 Unauthorized"}}},
        {"same file through the admin page", s2limited + stream3, 1, true,
         {none + "1", none + "2", none + "3"}, {applied, "[CONFIG] Added stream config#"},
         {}, {}, {},
         {{"/three", "Station Three"}},
         {{3, "/three", "32"}},
         {},
         {}},
        {"removed stream", stream3, 1, false,
         {"[CONFIG] Removed stream config# 2", none + "1", none + "3"}, {applied},
         {2}, {}, {{2, "new-secret"}},
         {{"/second", "Station One"}, {"/three", "Station Three"}},
         {{3, "/three", "32"}},
         {},
         {{3, "three-admin", "HTTP/1.1 200 OK"}}},
        {"same file twice", stream3, 2, false,
         {none + "1", none + "3"}, {applied, "[CONFIG] Added stream config#", "[CONFIG] Removed stream config#"},
         {}, {}, {},
         {{"/three", "Station Three"}},
         {{3, "/three", "32"}},
         {},
         {}},
    };
    // clang-format on

    std::size_t reloadsSoFar = 0;
    for (const reloadRow &row : rows) {
        SCOPED_TRACE(row.name);
        server.dir().writeFile("test.conf", server.standardConfig(common + row.streams));
        for (int i = 0; i < row.reloads; ++i) {
            const std::size_t heard = listener.size();
            if (row.throughAdmin) {
                const e2e::httpReply r = e2e::httpGet(port, "/admin.cgi?mode=reload", e2e::globalAdminAuth);
                // Nothing changed: no waiting page.
                EXPECT_EQ(r.header("Location"), "/admin.cgi?sid=0") << r.head;
            } else {
                server.signal(SIGUSR1);
            }
            ASSERT_TRUE(server.waitForLogCount(reloadDone, ++reloadsSoFar)) << server.log();
            const std::string section = reloadSection(server.log(), reloadsSoFar);
            for (const std::string &text : row.logged)
                EXPECT_NE(section.find(text), std::string::npos) << text << "\n" << section;
            for (const std::string &text : row.notLogged)
                EXPECT_EQ(section.find(text), std::string::npos) << text << "\n" << section;
            EXPECT_TRUE(listener.grows(heard)) << "stream 1's listener stopped receiving";
        }
        for (const unsigned long sid : row.closed) {
            ASSERT_TRUE(sources[sid]);
            EXPECT_TRUE(sources[sid]->closedByServer()) << "stream " << sid;
            sources.erase(sid);
        }
        for (const loginCase &c : row.refused)
            EXPECT_EQ(framedLogIn(port, c.sid, c.password).loginReply, denied) << c.sid << " " << c.password;
        for (const loginCase &c : row.onAir)
            sources[c.sid] = std::make_unique<framedStation>(port, c.sid, c.password,
                                                             c.sid == 2 ? "Station Two" : "Station Three");
        // The listeners of earlier checks must be gone, or a limit would turn the next one away.
        for (const auto &[sid, source] : sources)
            waitForNoListeners(port, sid);
        for (const pathCase &c : row.routes) {
            const routed r = listenAt(port, c.path);
            EXPECT_EQ(r.name, c.name) << c.path << " " << r.status;
        }
        for (const statsCase &c : row.stats) {
            EXPECT_EQ(statsValue(port, c.sid, "STREAMPATH"), c.path) << c.sid;
            EXPECT_EQ(statsValue(port, c.sid, "MAXLISTENERS"), c.maxListeners) << c.sid;
        }
        for (const adminCase &c : row.admins) {
            const e2e::httpReply r =
                e2e::httpGet(port, "/admin.cgi?sid=" + std::to_string(c.sid) + "&pass=" + c.password);
            EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), c.status) << c.sid << " " << c.password;
        }
        for (const limitCase &c : row.limits) {
            waitForNoListeners(port, c.sid);
            std::vector<int> kept;
            for (int i = 0; i < c.admitted; ++i)
                EXPECT_EQ(listenAt(port, c.path, &kept).status, "ICY 200 OK") << c.path << " #" << i + 1;
            EXPECT_EQ(listenAt(port, c.path).status, "ICY 503 Server Full") << c.path;
            for (const int fd : kept)
                ::close(fd);
        }
    }

    const std::size_t heard = listener.size();
    EXPECT_TRUE(listener.grows(heard)) << server.log();
    e2e::expectUnbrokenSlice(listener.got(), feeder.sent(), "stream 1's listener");
    sources.clear();
    feeder.stop();
    ::close(icy);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
