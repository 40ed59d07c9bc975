// Peers that drip: a request body and a framed login sent one byte every 2 s are closed once their overall
// limit (the inactivity limit, counted from the first byte) is over; request bodies that are announced
// but never come cost the server nothing like what they announce, and framed logins that never finish
// cost little more than their connection.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Sends one byte of rest every 2 s until the server closes the connection; false when it was still open
// after the watchdog (or all of rest had gone).
bool closedWhileDripping(int fd, const std::string &rest) {
    const auto watchdog = std::chrono::steady_clock::now() + 120s;
    for (std::size_t at = 0; at < rest.size() && std::chrono::steady_clock::now() < watchdog; ++at) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) > 0) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
                return true;
        }
        if (::send(fd, rest.data() + at, 1, MSG_NOSIGNAL) != 1)
            return true;
    }
    return false;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

const std::string postHead = "POST /admin.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n";

TEST(PeerDeadlines, DrippedBodyAndDrippedFramedLoginAreClosedAtTheOverallLimit) {
    e2e::serverProcess server;
    // The inactivity limit, and with it the overall limit, at 6 s: a byte every 2 s never looks idle.
    server.start(server.standardConfig("autodumptime=6\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for")) << server.log();

    bool bodyClosed = false, loginClosed = false;
    std::thread body([&] {
        const int fd = e2e::connectLoopback(server.basePort());
        if (fd >= 0 && e2e::sendAll(fd, postHead))
            bodyClosed = closedWhileDripping(fd, std::string(65536, 'b'));
        if (fd >= 0)
            ::close(fd);
    });
    std::thread login([&] {
        e2e::framedTestSource source(server.basePort());
        if (source.request(0x1009, "2.1") == e2e::framedReply(0x1009, "ACK:plomek"))
            loginClosed =
                closedWhileDripping(source.fd(), testKit::framedLogin("1", "dj", "source-test-secret"));
    });
    body.join();
    login.join();
    EXPECT_TRUE(bodyClosed) << server.log();
    EXPECT_TRUE(loginClosed) << server.log();
}

TEST(PeerDeadlines, AnnouncedBodiesThatNeverComeCostFarLessThanTheyAnnounce) {
    constexpr int connections = 2000;
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for")) << server.log();
    // A page answered: the server is settled before it is measured.
    ASSERT_FALSE(e2e::askWhole(server.basePort(), "/robots.txt").empty());
    const long before = residentKiB(server.pid());

    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        const int fd = e2e::connectLoopback(server.basePort());
        if (fd < 0 || !e2e::sendAll(fd, postHead))
            break;
        fds.push_back(fd);
    }
    // The server takes connections one at a time: once a request made after them all is answered, each
    // head has had its turn.
    for (int i = 0; i < 3; ++i)
        e2e::askWhole(server.basePort(), "/robots.txt");
    const long after = residentKiB(server.pid());
    for (int fd : fds)
        ::close(fd);

    ASSERT_EQ(fds.size(), static_cast<std::size_t>(connections));
    ASSERT_GT(before, 0);
    // Bodies held as announced would take 2000 x 64 KiB (125 MiB); a quarter of that is far above what the
    // connections themselves cost.
    EXPECT_LT(after - before, connections * 64L / 4)
        << "before " << before << " KiB, after " << after << " KiB";
}

TEST(PeerDeadlines, HalfOpenFramedLoginsCostAFewKiBEach) {
    constexpr int connections = 1000;
    e2e::serverProcess server;
    server.start(server.standardConfig("autodumptime=120\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for")) << server.log();
    ASSERT_FALSE(e2e::askWhole(server.basePort(), "/robots.txt").empty());
    const long before = residentKiB(server.pid());

    const std::string login = testKit::framedLogin("1", "dj", "source-test-secret");
    std::vector<std::unique_ptr<e2e::framedTestSource>> sources;
    for (int i = 0; i < connections; ++i) {
        auto source = std::make_unique<e2e::framedTestSource>(server.basePort());
        if (source->request(0x1009, "2.1") != e2e::framedReply(0x1009, "ACK:plomek"))
            break;
        sources.push_back(std::move(source));
    }
    // The login begins, a byte at a time, and never ends.
    for (std::size_t at = 0; at < 3; ++at) {
        for (auto &source : sources)
            ASSERT_TRUE(e2e::sendAll(source->fd(), login.substr(at, 1)));
        for (int i = 0; i < 3; ++i)
            e2e::askWhole(server.basePort(), "/robots.txt");
    }
    const long after = residentKiB(server.pid());
    ASSERT_EQ(sources.size(), static_cast<std::size_t>(connections)) << server.log();
    ASSERT_GT(before, 0);
    // A 32 KiB receive block and a 16 KiB reply buffer each would be 48 MiB. A login costs about 2 KiB; the
    // bound leaves room for a thread sanitizer's shadow memory (about 13 KiB a login under it).
    EXPECT_LT(after - before, connections * 20L) << "before " << before << " KiB, after " << after << " KiB";
}

} // namespace
