// Admin kicks and server actions against the real qv_serv: a kick by address and "all" close exactly the
// listeners they name while the source is silent (long before the inactivity time), "kicksrc" ends the
// source at once even when it sends nothing, "rotate" leaves a new log generation, "reload" returns to the
// summary, and a stream's administrator cannot rotate the server's logs.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using e2e::readUpTo;
using e2e::sendAll;

const std::string admin =
    "Authorization: Basic YWRtaW46YWRtaW4tdGVzdC1zZWNyZXQ=\r\n";                 // admin:admin-test-secret
const std::string streamAdmin = "Authorization: Basic YWRtaW46czFhZG1pbg==\r\n"; // admin:s1admin

// The status line and the Location of the server's answer ("" when it has none).
std::string answer(int port, const std::string &query, const std::string &credentials) {
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return "(no connection)";
    std::string reply;
    if (sendAll(fd, "GET /admin.cgi?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + credentials + "\r\n"))
        reply = readUpTo(fd, 1 << 16);
    ::close(fd);
    std::string out = reply.substr(0, reply.find("\r\n"));
    const std::size_t at = reply.find("\r\nLocation:");
    if (at != std::string::npos)
        out += " " + reply.substr(at + 11, reply.find("\r\n", at + 11) - at - 11);
    return out;
}

// Reads (and drops) what comes until the peer closes: true; false when nothing at all came for waitMs.
bool closedByServer(int fd, int waitMs = 60000) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Takes what is there without waiting; false once the peer has closed.
bool stillOpen(int fd) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Starts the server on the standard configuration plus extra and connects a source that has sent a first
// 64 KiB of audio: the source's socket, or -1 (with the failure reported).
int startWithSource(e2e::serverProcess &server, const std::string &extra) {
    server.start(server.standardConfig("autodumptime=600\nstreamid_1=1\n" + extra));
    if (!server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                           std::to_string(server.legacyPort()))) {
        ADD_FAILURE() << server.log() << server.err();
        return -1;
    }
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    if (source < 0 || !sendAll(source, e2e::audioPattern(64 * 1024))) {
        ADD_FAILURE() << server.log();
        return -1;
    }
    return source;
}

TEST(AdminActions, KicksEndTheNamedConnectionsAndServerActionsRedirect) {
    e2e::serverProcess server;
    // A silent source would be dropped, and a listener waiting for it ended, only after ten minutes. Several
    // workers, so a kicked listener is not merely sliced along with the admin request on a shared worker.
    const int source = startWithSource(server, "cpucount=4\nstreamadminpassword_1=s1admin\n");
    ASSERT_GE(source, 0);
    const int port = server.basePort();

    std::vector<std::string> head;
    const int other = e2e::connectV1Listener(port, "", head, "127.0.0.2");
    ASSERT_GE(other, 0) << server.log();
    const int local = e2e::connectV1Listener(port, "", head);
    ASSERT_GE(local, 0) << server.log();
    // From here on the source sends nothing: the listeners wait for it.

    EXPECT_EQ(answer(port, "sid=1&mode=kickdst&kickdst=127.0.0.2", admin),
              "HTTP/1.1 302 Found /admin.cgi?sid=1");
    EXPECT_TRUE(closedByServer(other)) << server.log();
    EXPECT_TRUE(stillOpen(local)) << "another address is not named";

    EXPECT_EQ(answer(port, "sid=1&mode=kickdst&kickdst=all", admin), "HTTP/1.1 302 Found /admin.cgi?sid=1");
    EXPECT_TRUE(closedByServer(local)) << server.log();

    EXPECT_EQ(answer(port, "sid=1&mode=kicksrc", streamAdmin), "HTTP/1.1 302 Found /admin.cgi?sid=1");
    // The source sends nothing, yet its connection ends at once (well inside ten seconds on a loaded
    // machine), not at its next bytes or its ten-minute inactivity limit.
    EXPECT_TRUE(closedByServer(source, 10000)) << server.log();

    const std::string generation = server.dir().path() + "/qv_serv_1.log";
    ASSERT_FALSE(exists(generation));
    EXPECT_EQ(answer(port, "mode=rotate&files=log", streamAdmin).substr(0, 29), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(answer(port, "mode=rotate&files=log", admin), "HTTP/1.1 302 Found /admin.cgi");
    for (int i = 0; i < 600 && !exists(generation); ++i)
        ::usleep(100 * 1000);
    EXPECT_TRUE(exists(generation)) << server.log();
    EXPECT_TRUE(server.waitForLog("[ADMINCGI] Rotated log file(s)")) << server.log();

    EXPECT_EQ(answer(port, "mode=reload", admin), "HTTP/1.1 302 Found /admin.cgi?sid=0");

    ::close(other);
    ::close(local);
    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A listener that reads nothing while the source keeps sending (the server's sends to it back up) is
// still ended at once by its kick.
TEST(AdminActions, AKickedListenerThatReadsNothingEndsAtOnce) {
    e2e::serverProcess server;
    const int source = startWithSource(server, "publicserver=never\ncpucount=4\n");
    ASSERT_GE(source, 0);
    const int port = server.basePort();
    const std::string audio = e2e::audioPattern(64 * 1024);
    std::vector<std::string> head;
    const int stuck = e2e::connectV1Listener(port, "", head);
    ASSERT_GE(stuck, 0) << server.log();
    const int small = 4096;
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Several megabytes, far more than the socket buffers hold, while the listener reads nothing.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(sendAll(source, audio));
    EXPECT_EQ(answer(port, "sid=1&mode=kickdst&kickdst=all", admin), "HTTP/1.1 302 Found /admin.cgi?sid=1");
    // The server's own account: its side is closed, whatever is still in flight to the listener.
    EXPECT_TRUE(server.waitForLog("Quorvane 1 client connection closed")) << server.log();
    EXPECT_NE(server.log().find("[DST 127.0.0.1 sid=1] Kicked"), std::string::npos) << server.log();
    ::close(stuck);
    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// An action a browser says another site sent is refused with 403 and a WARN, and changes nothing; the admin
// pages' own links and a request without Origin or Referer (an encoder, a script) still act.
TEST(AdminActions, ActionsFromAnotherSiteAreRefused) {
    e2e::serverProcess server;
    const int source = startWithSource(server, "publicserver=never\n");
    ASSERT_GE(source, 0);
    const int port = server.basePort();

    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string evil[] = {
        "Origin: http://evil.example.org\r\n", "Referer: http://evil.example.org/page.html\r\n",
        // The right host on another port is another site.
        "Referer: http://127.0.0.1:" + std::to_string(port + 7) + "/admin.cgi\r\n", "Origin: null\r\n",
        // Either header naming another site is enough.
        "Origin: " + own + "\r\nReferer: http://evil.example.org/\r\n"};
    const std::string actions[] = {"mode=reload&force=1", "sid=1&mode=kicksrc",
                                   "sid=1&mode=banip&ip1=192&ip2=0&ip3=2&ip4=66&banmsk=255"};
    std::size_t refusals = 0;
    for (const std::string &action : actions)
        for (const std::string &from : evil) {
            SCOPED_TRACE(action + " " + from);
            EXPECT_EQ(answer(port, action, admin + from), "HTTP/1.1 403 Service Forbidden");
            ++refusals;
        }
    EXPECT_TRUE(server.waitForLogCount("' sent from another site (", refusals)) << server.log();
    EXPECT_TRUE(stillOpen(source)) << server.log();
    EXPECT_EQ(e2e::askWhole(port, "/admin.cgi?sid=1&mode=viewban", admin).find("192.0.2.66"),
              std::string::npos);

    // The metadata update stays open to encoders wherever they say they come from.
    EXPECT_EQ(answer(port, "sid=1&mode=updinfo&song=Cross&pass=source-test-secret",
                     "Origin: http://evil.example.org\r\n"),
              "HTTP/1.1 200 OK");
    // The admin page's own Referer (also behind a proxy that rewrote Host), and no such header at all.
    EXPECT_EQ(answer(port, "sid=1&mode=banip&ip1=192&ip2=0&ip3=2&ip4=66&banmsk=255",
                     admin + "Referer: " + own + "/admin.cgi?sid=1&mode=viewban\r\n"),
              "HTTP/1.1 302 Found /admin.cgi?sid=1&mode=viewban");
    EXPECT_NE(e2e::askWhole(port, "/admin.cgi?sid=1&mode=viewban", admin).find("192.0.2.66"),
              std::string::npos);
    EXPECT_EQ(answer(port, "mode=reload&force=1", admin + "Origin: " + own + "\r\n"),
              "HTTP/1.1 302 Found /admin.cgi?sid=0&refresh=1");
    EXPECT_TRUE(closedByServer(source, 10000)) << server.log();
    ::close(source);

    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
