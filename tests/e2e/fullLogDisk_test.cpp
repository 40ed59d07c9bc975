// Logs on a disk that fills up and frees again, on the real qv_serv: the server's file-size limit is lowered
// under its running log and W3C log (prlimit, the way a full disk or quota refuses writes) and raised again.
// Streaming goes on throughout; afterwards every line of both logs is one whole record, the W3C log starts
// with its header lines, and the console (screenlog off) holds one stop and one resume line per log.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

off_t sizeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool setFileSizeLimit(pid_t pid, rlim_t bytes) {
    rlimit now{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0)
        return false;
    now.rlim_cur = bytes == RLIM_INFINITY ? now.rlim_max : bytes;
    return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

} // namespace

TEST(FullLogDisk, EveryRecordIsWholeAndEachLogReportsOnceWhenItStopsAndResumes) {
    serverProcess server;
    const std::string w3c = server.dir().path() + "/qv_w3c.log";
    server.start(server.standardConfig("screenlog=0\npassword=pass\ncpucount=2\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();

    const std::string audio = audioPattern(2 << 20);
    std::size_t sent = 4096;
    const int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, audio.substr(0, 4096)));
    std::vector<std::string> head;
    const int stay = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(stay, 0) << server.log();
    // The staying listener hears each piece the source sends.
    const auto feedAndHear = [&](std::size_t n) {
        const std::string piece = audio.substr(sent, n);
        sent += n;
        std::string got;
        return sendAll(source, piece) && readUntilTail(stay, piece.substr(piece.size() - 256), got, 1 << 20);
    };
    // A listener that left is seen at the next send to it: the source goes on sending while a test waits.
    const auto feedUntil = [&](const std::function<bool()> &done) {
        return waitUntil([&] { return done() || !feedAndHear(1024); }) && done();
    };
    ASSERT_TRUE(feedAndHear(16384)) << server.log();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(visitAsListener(server.basePort()));
    ASSERT_TRUE(feedUntil([&] { return countOf(readTextFile(w3c), "/stream?title=") == 2; }))
        << readTextFile(w3c) << "\n"
        << server.log();

    // Room for about two more entries: the third is cut off mid-write. The log is already past it.
    const rlim_t limit = static_cast<rlim_t>(sizeOf(w3c)) + 300;
    ASSERT_GT(sizeOf(server.logPath()), static_cast<off_t>(limit));
    ASSERT_TRUE(setFileSizeLimit(server.pid(), limit));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(visitAsListener(server.basePort()));
    // Streaming goes on: the staying listener hears every piece meanwhile.
    ASSERT_TRUE(feedUntil([&] {
        const std::string err = server.err();
        return err.find("[W3C] Log file ") != std::string::npos &&
               err.find("[MAIN] Log file ") != std::string::npos;
    })) << server.err();
    ASSERT_TRUE(setFileSizeLimit(server.pid(), RLIM_INFINITY));
    ASSERT_TRUE(visitAsListener(server.basePort()));
    ASSERT_TRUE(feedUntil([&] {
        const std::string out = server.out();
        return out.find("[W3C] Log file ") != std::string::npos &&
               out.find("[MAIN] Log file ") != std::string::npos;
    })) << server.out();
    ::close(stay);
    ::close(source);
    EXPECT_EQ(server.stop(), 0);

    const std::string console = server.out() + server.err();
    const std::string fileTooLarge = " cannot be written (File too large) - ";
    EXPECT_EQ(countOf(console, "[MAIN] Log file " + server.logPath() + fileTooLarge), 1u) << console;
    EXPECT_EQ(countOf(console, "[W3C] Log file " + w3c + fileTooLarge), 1u) << console;
    EXPECT_EQ(countOf(console, "[MAIN] Log file " + server.logPath() + " is written again - "), 1u)
        << console;
    EXPECT_EQ(countOf(console, "[W3C] Log file " + w3c + " is written again - "), 1u) << console;

    const std::regex logRecord(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t(DEBUG|INFO|WARN|ERROR)\t.*)");
    for (const std::string &line : lines(server.log())) {
        if (line.empty())
            continue; // the shutdown line's text ends in a line feed of its own
        EXPECT_TRUE(std::regex_match(line, logRecord)) << line;
    }
    EXPECT_EQ(countOf(server.log(), "[MAIN] Log file " + server.logPath() + " is written again - "), 1u);

    const std::vector<std::string> w3cLines = lines(readTextFile(w3c));
    ASSERT_GE(w3cLines.size(), 3u);
    EXPECT_EQ(w3cLines[0], "#Software: Quorvane");
    EXPECT_EQ(w3cLines[1].rfind("#Version: ", 0), 0u);
    EXPECT_EQ(w3cLines[2].rfind("#Fields: c-ip c-dns date time cs-uri-stem c-status ", 0), 0u);
    const std::regex entry(
        R"(\S+ \S+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d /stream\?title=\S* 200 \S+ \d+ \d+ \d+)");
    std::size_t entries = 0;
    for (std::size_t i = 3; i < w3cLines.size(); ++i, ++entries)
        EXPECT_TRUE(std::regex_match(w3cLines[i], entry)) << w3cLines[i];
    // Some entries went in while there was room, some were lost, and the ones after the limit came back.
    EXPECT_GE(entries, 3u);
    EXPECT_LT(entries, 2u + 6u + 1u + 1u);
}
