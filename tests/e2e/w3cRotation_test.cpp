// A W3C log whose rotation cannot move it away (its generation name taken by a folder), on the real qv_serv:
// at start-up and at a HUP the live file keeps every entry it has, the next entries are added to it, and
// each failed rotation is reported once with its reason.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {} // namespace

TEST(W3CRotation, ALogItCannotMoveAwayKeepsItsEntriesAndTakesTheNext) {
    serverProcess server;
    const std::string w3c = server.dir().path() + "/qv_w3c.log";
    // The previous run's file, and a folder where its only generation would go (a folder at a name that is
    // free further on would be moved along like a file).
    const std::string previous =
        "#Software: Quorvane\n#Version: 0\n#Fields: c-ip c-dns date time cs-uri-stem "
        "c-status cs(User-Agent) sc-bytes x-duration avgbandwidth\n"
        "192.0.2.1 h 2026-01-01 00:00:00 /stream?title=earlier 200 ua 1 1 8\n";
    server.dir().writeFile("qv_w3c.log", previous);
    ASSERT_EQ(::mkdir((server.dir().path() + "/qv_w3c_1.log").c_str(), 0700), 0);
    server.start(server.standardConfig("password=pass\ncpucount=2\nlogrotates=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const std::string report = "[W3C] Could not rotate file " + w3c +
                               " (Is a directory) - it keeps its entries and new ones are added to it";
    EXPECT_EQ(logLinesWithText(server.log(), report).size(), 1u) << server.log();
    EXPECT_EQ(readTextFile(w3c), previous) << "the opening at start-up emptied or changed the file";

    const int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    const std::string audio = audioPattern(16384);
    ASSERT_TRUE(sendAll(source, audio));
    // A listener that left is seen at the next send to it: the source goes on sending while the test waits.
    const auto entries = [&](std::size_t n) {
        return waitUntil([&] {
            sendAll(source, audio.substr(0, 1024));
            return countOf(readTextFile(w3c), "/stream?title=") == n;
        });
    };
    ASSERT_TRUE(visitAsListener(server.basePort()));
    ASSERT_TRUE(entries(2)) << readTextFile(w3c) << "\n" << server.log();
    const std::string beforeHup = readTextFile(w3c);
    EXPECT_EQ(beforeHup.rfind(previous, 0), 0u) << beforeHup;

    server.signal(SIGHUP);
    ASSERT_TRUE(server.waitForLog("[MAIN] Rotated log and W3C files")) << server.log();
    // The server log has just started its own new generation: the line is its only one.
    EXPECT_EQ(logLinesWithText(server.log(), report).size(), 1u) << server.log();
    EXPECT_EQ(readTextFile(w3c), beforeHup) << "the failed rotation changed the file";

    ASSERT_TRUE(visitAsListener(server.basePort()));
    ASSERT_TRUE(entries(3)) << readTextFile(w3c) << "\n" << server.log();
    const std::string after = readTextFile(w3c);
    EXPECT_EQ(after.rfind(beforeHup, 0), 0u) << after;
    EXPECT_EQ(countOf(after, "#Fields:"), 1u) << "a header in the middle of the file\n" << after;

    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}
