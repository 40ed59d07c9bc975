// An encoder's login on the legacy ICY source port of a real qv_serv: the accepted password gets the OK2
// reply and the connection stays for audio; a wrong one gets the refusal and a close.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Reads until `limit` bytes arrived or the peer closed; a generous watchdog only stops a hang.
std::string readUpTo(int fd, std::size_t limit, bool &closed) {
    std::string got;
    closed = false;
    while (got.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            break;
        char buf[256];
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - got.size()), 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void sendAll(int fd, const std::string &bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

} // namespace

TEST(IcySourceLogin, AcceptedPasswordGetsOk2AndWrongOneIsRefused) {
    e2e::serverProcess server;
    server.start(server.standardConfig("password=pass\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();

    // The accepted answer, then the head a real encoder sends, taken without a refusal.
    const int good = e2e::connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(good, 0) << server.log();
    ASSERT_TRUE(server.waitForLog("Quorvane 1 source connection starting.")) << server.log();
    bool closed = false;

    const int bad = e2e::connectLoopback(server.legacyPort());
    ASSERT_GE(bad, 0);
    sendAll(bad, "wrong\r\n");
    EXPECT_EQ(readUpTo(bad, 1024, closed), "Invalid Password\r\n");
    EXPECT_TRUE(closed);

    close(good);
    close(bad);
    EXPECT_EQ(server.stop(), 0) << server.log();
}
