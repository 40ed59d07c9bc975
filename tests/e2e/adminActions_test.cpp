// Admin kicks and server actions against the real qv_serv: a kick by address and "all" close exactly the
// listeners they name while the source is silent (long before the inactivity time), "kicksrc" ends the
// source, "rotate" leaves a new log generation, "reload" returns to the summary, and a stream's
// administrator cannot rotate the server's logs.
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

// Reads (and drops) what comes until the peer closes: true; false when nothing at all came for a minute.
bool closedByServer(int fd) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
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

TEST(AdminActions, KicksEndTheNamedConnectionsAndServerActionsRedirect) {
    e2e::serverProcess server;
    // A silent source would be dropped, and a listener waiting for it ended, only after ten minutes. Several
    // workers, so a kicked listener is not merely sliced along with the admin request on a shared worker.
    server.start(
        server.standardConfig("autodumptime=600\ncpucount=4\nstreamid_1=1\nstreamadminpassword_1=s1admin\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();

    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0) << server.log();
    const std::string audio = e2e::audioPattern(64 * 1024);
    ASSERT_TRUE(sendAll(source, audio));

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
    // An encoder keeps sending; the server ends the source at its next bytes.
    sendAll(source, audio.data(), 4096);
    EXPECT_TRUE(closedByServer(source)) << server.log();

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

} // namespace
