// Configuration reload on a running qv_serv with an ICY source on the legacy port: a changed global limit
// keeps the source, a changed stream password closes it and the new one lets it back in, a missing file
// changes nothing, and the forced reload closes the source.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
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

namespace {

// The file without the lines that begin with any of the keys.
std::string withoutLines(const std::string &text, std::initializer_list<std::string> keys) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        const std::string line = text.substr(at, end - at);
        bool drop = false;
        for (const std::string &key : keys)
            drop |= line.rfind(key, 0) == 0;
        if (!drop)
            out += line;
        at = end;
    }
    return out;
}

std::size_t errorLines(const std::string &log) {
    std::size_t n = 0;
    for (std::size_t at = log.find("\tERROR\t"); at != std::string::npos; at = log.find("\tERROR\t", at + 1))
        ++n;
    return n;
}

} // namespace

// Files start-up refuses, reloaded by signal and by the administrator: each changes nothing and logs one
// ERROR with the reason. The source and its listener stay on air, and the old password still logs a source
// in afterwards.
TEST(ConfigReload, AFileStartUpWouldRefuseChangesNothing) {
    e2e::serverProcess server;
    const std::string good = server.standardConfig(
        "autodumptime=0\nstreamdatadebug=1\nmaxuser=7\nstreamid_1=1\nstreammaxuser_1=5\n");
    server.start(good);
    const std::string conf = server.dir().path() + "/test.conf";
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const int source = connectSource(server, "source-test-secret", 1);
    auto feeder = std::make_unique<audioFeeder>(source);
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();

    const std::size_t cutAt = good.find("streammaxuser_1=") + 9; // "streammax", no line end
    // "password=source-te": the whole name and its "=", then a cut inside the value.
    const std::size_t inValue = good.find("\npassword=source-test-secret") + 19;
    const auto lineOf = [&](std::size_t at) { return std::to_string(std::count(good.begin(), good.begin() + at, '\n') + 1); };
    struct refusedFile {
        const char *name;
        std::string text;
        bool byAdmin;
        std::string reason;
    };
    const refusedFile files[] = {
        {"no password", withoutLines(good, {"password=", "adminpassword="}), false,
         "would be refused at start-up (You must specify a password for `adminpassword' and `password'.)"},
        {"empty", "", false, "holds no settings"},
        {"cut in mid-line", good.substr(0, cutAt), true, "ends in the middle of line " + lineOf(cutAt) + " (cut short?)"},
        {"cut inside a value", good.substr(0, inValue), false,
         "ends in the middle of line " + lineOf(inValue) + " (cut short?)"},
        {"cut right after an =", good.substr(0, good.find("\nmaxuser=7") + 9), false,
         "ends in the middle of line " + lineOf(good.find("\nmaxuser=7") + 9) + " (cut short?)"},
    };
    std::size_t aborted = 0;
    for (const refusedFile &f : files) {
        SCOPED_TRACE(f.name);
        server.dir().writeFile("test.conf", f.text);
        if (f.byAdmin)
            EXPECT_EQ(e2e::httpGet(server.basePort(), "/admin.cgi?mode=reload", e2e::globalAdminAuth)
                          .head.rfind("HTTP/1.1 302 Found", 0),
                      0u);
        else
            server.signal(SIGUSR1);
        const std::string line = "[CONFIG] Stream config reload aborted: `" + conf + "' " + f.reason +
                                 " - the running configuration is kept";
        ASSERT_TRUE(server.waitForLogCount("[CONFIG] Stream config reload aborted", ++aborted))
            << server.log();
        const std::string log = server.log();
        EXPECT_EQ(e2e::logLinesWithText(log, line).size(), 1u) << log;
        EXPECT_EQ(errorLines(log), aborted) << log;
        // The listener still hears the source.
        EXPECT_EQ(e2e::readUpTo(listener, 16384).size(), 16384u) << log;
    }
    const std::string log = server.log();
    for (const char *text :
         {"Completed stream config reload", "Killing", "Removed stream config", "Changing server maxuser"})
        EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;

    // A last line with its "=" but no line end had its whole name written: an unknown one is warned about
    // and skipped, as at start-up, and the file is taken; so is a whole setting whose value is no beginning
    // of the running one.
    server.dir().writeFile("test.conf", good + "streammaxusers_1=4");
    server.signal(SIGUSR1);
    ASSERT_TRUE(server.waitForLog("Completed stream config reload")) << server.log();
    EXPECT_EQ(errorLines(server.log()), aborted) << server.log();
    EXPECT_NE(server.log().find("Invalid item on line"), std::string::npos) << server.log();
    server.dir().writeFile("test.conf", good + "maxuser=70");
    server.signal(SIGUSR1);
    ASSERT_TRUE(server.waitForLogCount("Completed stream config reload", 2)) << server.log();
    EXPECT_EQ(errorLines(server.log()), aborted) << server.log();

    // The old password still logs a source in.
    feeder.reset();
    ::close(source);
    ::close(listener);
    ASSERT_TRUE(server.waitForLog("source disconnected")) << server.log();
    const int again = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    EXPECT_GE(again, 0) << server.log();
    ::close(again);
    EXPECT_EQ(server.stop(), 0) << server.log();
}
