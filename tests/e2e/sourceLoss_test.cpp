// A listener that has caught up with its source when the source leaves: with a backup file it hears the
// backup at once and the live audio again when a source returns; with autodumpusers=1 it is closed at once.
// "At once" is checked against a listener inactivity time far longer than the watchdogs here: a listener
// that was not woken would sit silent until that ran out.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace e2e;

namespace {

constexpr std::size_t liveBytes = 16 * 1024;
constexpr int watchdogMs = 15000; // far below the listener's 120 s inactivity time

// Backup bytes: a text pattern no tag reader takes for a tag and no window of the audio pattern matches.
std::string backupPattern() {
    std::string out;
    for (int i = 0; out.size() < 6000; ++i)
        out += "backup-" + std::to_string(i) + ";";
    return out;
}

using e2e::readUntilTail;

bool closedWithin(int fd, int ms) {
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
}

std::string startServer(serverProcess &server, const std::string &extra) {
    server.start(server.standardConfig("password=pass\ncpucount=2\nbuffertype=0\nfixedbuffersize=1048576\n"
                                       "autodumptime=120\n" +
                                       extra));
    EXPECT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    return server.log();
}

} // namespace

TEST(SourceLoss, CaughtUpListenerPlaysTheBackupThenTheReturningSource) {
    serverProcess server;
    const std::string backup = backupPattern();
    const std::string backupPath = server.dir().writeFile("backup.mp3", backup);
    startServer(server, "autodumpusers=0\nbackupfile=" + backupPath + "\n");

    const std::string first = audioPattern(liveBytes);
    int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, first.substr(0, 4096)));
    std::vector<std::string> head;
    const int fd = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(fd, 0) << server.log();
    ASSERT_TRUE(sendAll(source, first.substr(4096)));

    // Caught up: everything the source sent has arrived, and the listener waits for more.
    std::string got;
    ASSERT_TRUE(readUntilTail(fd, first.substr(first.size() - 256), got, 4 * liveBytes)) << server.log();
    expectUnbrokenSlice(got, first, "live audio before the source leaves");

    close(source);
    const std::string afterLoss = readUpTo(fd, backup.size(), watchdogMs);
    EXPECT_EQ(afterLoss, backup) << "no backup file right after the source left";

    // A source returns: the backup gives way to its live audio.
    const std::string second = audioPattern(2 * liveBytes).substr(liveBytes);
    source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, second));
    std::string later;
    EXPECT_TRUE(readUntilTail(fd, second.substr(second.size() - 256), later, 64 * 1024 * 1024))
        << "the returning source's audio never reached the listener";

    close(fd);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(SourceLoss, WithAutodumpUsersTheCaughtUpListenerIsClosedAtOnce) {
    serverProcess server;
    startServer(server, "autodumpusers=1\n");

    const std::string audio = audioPattern(liveBytes);
    const int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, audio.substr(0, 4096)));
    std::vector<std::string> head;
    const int fd = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(fd, 0) << server.log();
    ASSERT_TRUE(sendAll(source, audio.substr(4096)));
    std::string got;
    ASSERT_TRUE(readUntilTail(fd, audio.substr(audio.size() - 256), got, 4 * liveBytes)) << server.log();

    close(source);
    EXPECT_TRUE(closedWithin(fd, watchdogMs)) << "listener kept after its source left\n" << server.log();
    close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
}
