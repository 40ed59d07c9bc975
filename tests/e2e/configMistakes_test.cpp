// A new operator's configuration mistakes on the real server: each gives exactly one clear WARN at start-up
// naming the option, the value or file, and what the server does instead, and the same line again when the
// unchanged file is reloaded. The server starts and runs in every case.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct mistakeCase {
    const char *name;
    std::string extra; // the last lines of the file
    std::string line;  // the whole WARN text; "@" is the extra's first line, "%D" the server's folder
    std::string neverLogged;
};

std::string realFolder(const std::string &path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

TEST(ConfigMistakes, EachGivesOneClearLineAtStartUpAndAtReload) {
    // clang-format off
    const mistakeCase cases[] = {
        {"missing include", "include=missing.conf\n",
         "[CONFIG] Include on @`missing.conf' matches no file (looked for `%D/missing.conf') - nothing included", ""},
        {"missing intro file", "introfile=intro.mp3\n",
         "[CONFIG] `introfile=intro.mp3': cannot read `%D/intro.mp3' (No such file or directory) - listeners "
         "join without an intro", ""},
        {"missing backup file", "streamid_1=1\nstreambackupfile_1=%D/gone/backup.mp3\n",
         "[CONFIG] `streambackupfile_1=%D/gone/backup.mp3': cannot read it (No such file or directory) - no "
         "backup file plays when a source is lost", ""},
        {"mistyped key", "portbse=29730\n",
         "[CONFIG] Invalid item on @`portbse' (line ignored; did you mean `portbase'?)", ""},
        {"word for a number", "maxuser=lots\n",
         "[CONFIG] Invalid value on @`maxuser=lots' is not a number - read as 0", ""},
        {"stream legacy port that is no number", "streamid_2=2\nstreamportlegacy_2=abc\n",
         "[CONFIG] Invalid port abc for `streamportlegacy_2' (a port is 1 to 65535, or -1 for none) - stream #2 "
         "gets no legacy source port of its own", "port 0"},
    };
    // clang-format on

    for (const mistakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::serverProcess server;
        const std::string folder = realFolder(server.dir().path());
        const auto fill = [&](std::string text) {
            for (std::size_t at; (at = text.find("%D")) != std::string::npos;)
                text.replace(at, 2, folder);
            return text;
        };
        const std::string before = server.standardConfig();
        const std::string conf = server.dir().path() + "/test.conf";
        std::string line = fill(c.line);
        const std::size_t at = line.find('@');
        if (at != std::string::npos) {
            const auto number = std::count(before.begin(), before.end(), '\n') + 1;
            line.replace(at, 1, "line " + std::to_string(number) + " of " + conf + " -> ");
        }

        server.start(before + fill(c.extra));
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                      std::to_string(server.basePort())))
            << server.log() << server.err();
        EXPECT_EQ(e2e::logLinesWithText(server.log(), line), std::vector<std::string>{"WARN\t" + line})
            << server.log();

        server.signal(SIGUSR1);
        ASSERT_TRUE(server.waitForLog("[CONFIG] Completed stream config reload from `")) << server.log();
        EXPECT_EQ(e2e::logLinesWithText(server.log(), line).size(), 2u) << server.log();
        if (!c.neverLogged.empty()) {
            EXPECT_EQ(server.log().find(c.neverLogged), std::string::npos) << server.log();
        }
        EXPECT_EQ(server.stop(), 0) << server.log();
    }
}

// Waits until the console output holds the text (generous watchdog).
bool waitForConsole(const e2e::serverProcess &server, const std::string &text) {
    for (int i = 0; i < 1200; ++i) {
        if (server.out().find(text) != std::string::npos)
            return true;
        ::usleep(50 * 1000);
    }
    return false;
}

// A log file in a folder that does not exist: the server logs to its fallback file, and the console (the one
// place the operator is sure to look) says so at start-up, and at reload that the file named is not used.
TEST(ConfigMistakes, AnUnusableLogFileIsNamedWithWhereTheLogGoes) {
    e2e::serverProcess server;
    const std::string wanted = server.dir().path() + "/no-such-folder/x.log";
    server.start(server.standardConfig("logfile=" + wanted + "\n"));
    ASSERT_TRUE(waitForConsole(server, "[MICROSERVER] Listening for source and client connections on port " +
                                           std::to_string(server.basePort())))
        << server.out() << server.err();
    const std::string out = server.out();
    const std::string line = "\tWARN\t[MAIN] Log file `" + wanted +
                             "' cannot be used (its folder does not exist) - logging to `/tmp/qv_serv.log' "
                             "instead";
    const std::size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;

    server.signal(SIGUSR1);
    EXPECT_TRUE(
        waitForConsole(server, "\tWARN\t[CONFIG] `logfile=" + wanted +
                                   "' is not applied by a reload - the log goes on in `/tmp/qv_serv.log'"))
        << server.out();
    EXPECT_EQ(server.stop(), 0) << server.out();
}

// The file shipped with the server, on free ports: not one warning, and a source that asks to be public (as
// common encoders do by default) is not offered to the directory.
TEST(ConfigMistakes, TheShippedFileStartsCleanAndKeepsStreamsOutOfTheDirectory) {
    e2e::serverProcess server;
    const std::string shipped = e2e::readTextFile(std::string(QV_SETUP_DIR) + "/../qv_serv.conf");
    ASSERT_NE(shipped.find("\npublicserver=never\n"), std::string::npos);
    server.start(shipped + "portbase=" + std::to_string(server.basePort()) +
                 "\nportlegacy=" + std::to_string(server.legacyPort()) + "\n");
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    EXPECT_EQ(server.log().find("\tWARN\t"), std::string::npos) << server.log();

    const int source = e2e::connectIcySource(server.legacyPort(), "change-me-source");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_NE(e2e::encoderIcyHead.find("icy-pub:1\r\n"), std::string::npos);
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();
    EXPECT_NE(std::find(head.begin(), head.end(), "icy-pub:0"), head.end());
    ::close(listener);
    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
