// Configuration reload on a running qv_serv with an ICY source on the legacy port: a changed global limit
// keeps the source, a changed stream password closes it and the new one lets it back in, a missing file
// changes nothing, and the forced reload closes the source.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

const std::string reloaded = "[CONFIG] Completed stream config reload from `";
const std::string streamCreated = "Creating new stream for ID 1";

// An encoder on the legacy port; the stream exists once the server logs its creation (the n-th time).
int connectSource(e2e::serverProcess &server, const std::string &password, std::size_t nth) {
    const int fd = e2e::connectIcySource(server.legacyPort(), password);
    EXPECT_GE(fd, 0) << server.log();
    EXPECT_TRUE(server.waitForLogCount(streamCreated, nth)) << server.log();
    return fd;
}

// Keeps audio coming, as an encoder does, so the source notices at once when the server ends it.
class audioFeeder {
public:
    explicit audioFeeder(int fd)
        : m_thread([this, fd] {
              const std::string chunk = e2e::audioPattern(4096);
              while (!m_stop && e2e::sendAll(fd, chunk))
                  ::usleep(10 * 1000);
          }) {}
    ~audioFeeder() {
        m_stop = true;
        m_thread.join();
    }
    audioFeeder(const audioFeeder &) = delete;
    audioFeeder &operator=(const audioFeeder &) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The server closed the connection (the source sends and gets nothing else, so any end is the server's).
bool closedByServer(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            return false;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

// A listener is let in while the stream's source is registered.
bool listenerLetIn(const e2e::serverProcess &server) {
    std::vector<std::string> head;
    const int fd = e2e::connectV1Listener(server.basePort(), "", head);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

TEST(ConfigReload, SignalsApplyTheFileToTheRunningSource) {
    e2e::serverProcess server;
    // No source time-out, so nothing but a reload ends a source.
    const std::string base = server.standardConfig("autodumptime=0\nstreamdatadebug=1\nstreamid_1=1\n");
    server.start(base + "streampassword_1=first-secret\n");
    const std::string conf = server.dir().path() + "/test.conf";
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();

    const int first = connectSource(server, "first-secret", 1);
    auto firstFeeder = std::make_unique<audioFeeder>(first);

    // A global limit: logged and applied, the source stays on air.
    server.dir().writeFile("test.conf", base + "streampassword_1=first-secret\nmaxuser=64\n");
    server.signal(SIGUSR1);
    ASSERT_TRUE(server.waitForLogCount(reloaded, 1)) << server.log();
    EXPECT_EQ(e2e::logLinesWithText(server.log(), "[CONFIG] Changing server maxuser from 32 to 64").size(),
              1u);
    EXPECT_TRUE(listenerLetIn(server)) << server.log();

    // The stream's password: the source is closed and comes back with the new one.
    server.dir().writeFile("test.conf", base + "streampassword_1=second-secret\nmaxuser=64\n");
    server.signal(SIGUSR1);
    EXPECT_TRUE(closedByServer(first)) << server.log();
    firstFeeder.reset();
    ::close(first);
    ASSERT_TRUE(server.waitForLogCount(reloaded, 2)) << server.log();
    const int second = connectSource(server, "second-secret", 2);
    auto secondFeeder = std::make_unique<audioFeeder>(second);

    // No file: nothing changes.
    ASSERT_EQ(std::rename(conf.c_str(), (conf + ".away").c_str()), 0);
    server.signal(SIGUSR1);
    ASSERT_TRUE(server.waitForLog("[CONFIG] Stream config reload aborted: could not read `" + conf + "'"))
        << server.log();
    EXPECT_TRUE(listenerLetIn(server)) << server.log();

    // The file back and a forced reload: the source is closed although nothing changed.
    ASSERT_EQ(std::rename((conf + ".away").c_str(), conf.c_str()), 0);
    server.signal(SIGUSR2);
    EXPECT_TRUE(closedByServer(second)) << server.log();
    secondFeeder.reset();
    ::close(second);
    ASSERT_TRUE(server.waitForLogCount(reloaded, 3)) << server.log();

    EXPECT_EQ(server.stop(), 0) << server.log();
}
