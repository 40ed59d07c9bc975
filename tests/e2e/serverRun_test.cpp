// The whole server run: start-up lines, listening sockets, the events and the shutdown, each against a real
// qv_serv on loopback ports.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <regex>

namespace {

// Used with regex_match, so the whole text must fit: "[MAIN] Shutdown" alone or with " after ...
// running" behind it.
const char *const shutdownPattern = "\\[MAIN\\] Shutdown( after .* running)?";

std::string portText(int port) { return std::to_string(port); }

// True when a log line, after its time stamp, begins with "TYPE\ttext".
bool hasLineStarting(const std::string &log, const std::string &typeAndText) {
    // The needle begins with a tab, and a hit counts only when that tab is the first of its line,
    // the one that ends the time stamp. In "12:00\tWARN\tINFO\tx" a search for "INFO\tx" hits the
    // second tab, so it is passed over and the search goes on.
    std::size_t at = 0;
    while ((at = log.find("\t" + typeAndText, at)) != std::string::npos) {
        const std::size_t lineStart = log.rfind('\n', at);
        // The first line of the log has no line break before it and starts at 0.
        const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
        if (log.find('\t', from) == at)
            return true;
        ++at;
    }
    return false;
}

// Index of the first log text equal to `text`, or -1.
long indexOf(const std::vector<std::string> &texts, const std::string &text) {
    // Compares whole texts, so a line with a varying part, such as the PID, needs a search of its
    // own.
    const auto at = std::find(texts.begin(), texts.end(), text);
    return at == texts.end() ? -1 : static_cast<long>(at - texts.begin());
}

// The last non-empty log text.
std::string lastText(const std::string &log) {
    // Texts may be empty at the end of the log, so the search runs backwards past them. A log
    // without any text gives an empty string, which fails the shutdown pattern.
    const auto texts = e2e::logTexts(log);
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        if (!it->empty())
            return *it;
    return {};
}

std::string listeningLine(const char *what, int port) {
    return std::string("[MICROSERVER] Listening for ") + what + " on port " + portText(port);
}

} // namespace

TEST(ServerRun, StartsInOrderListensAndShutsDownOnTerm) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    // Sources and clients share one address here, so one socket serves both and one line names it.
    // With separate addresses there are two lines, as the next test shows.
    const std::string combined = listeningLine("source and client connections", server.basePort());
    ASSERT_TRUE(server.waitForLog(combined)) << server.log() << server.err();
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Flash policy file server not enabled")) << server.log();

    // Connecting proves that the socket really accepts, which the log line alone does not.
    const int fd = e2e::connectLoopback(server.basePort());
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);

    EXPECT_EQ(server.stop(SIGTERM), 0);
    // Read after the stop, so the shutdown lines are in it.
    const std::string log = server.log();
    const auto texts = e2e::logTexts(log);

    // Start-up lines in their order.
    const long banner = indexOf(texts, std::string(63, '*'));
    // The process number differs on each run, so this looks for the beginning of the text and
    // keeps the first hit.
    long pid = -1;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i].rfind("[MAIN] PID: ", 0) == 0 && pid < 0)
            pid = static_cast<long>(i);
    const long loaded = indexOf(texts, "[MAIN] Loaded config from " + server.dir().path() + "/test.conf");
    const long threads = indexOf(texts, "[MAIN] Starting 1 network thread");
    const long listening = indexOf(texts, combined);
    const long legacy = indexOf(texts, listeningLine("legacy source connections", server.legacyPort()));
    const long exiting = indexOf(texts, "[MAIN] Exiting threads...");
    // Only the banner needs a check against -1. From there each index must be greater than the one
    // before, so a missing line, being -1, fails its comparison.
    EXPECT_GE(banner, 0) << log;
    EXPECT_LT(banner, pid);
    EXPECT_LT(pid, loaded);
    EXPECT_LT(loaded, threads);
    EXPECT_LT(threads, listening);
    EXPECT_LT(listening, legacy);
    EXPECT_LT(legacy, exiting);
    EXPECT_TRUE(std::regex_match(lastText(log), std::regex(shutdownPattern))) << lastText(log);
    // The tabs limit the search to the type column; a message that merely mentions the word does
    // not count.
    EXPECT_EQ(log.find("\tERROR\t"), std::string::npos) << log;
}

TEST(ServerRun, SeparateAddressesGetAListenerAndAFramedSourceSocket) {
    e2e::serverProcess server;
    // 127.0.0.2 is loopback too on this platform: two addresses, one port.
    server.start(server.standardConfig("dstip=127.0.0.2\n"));
    // The combined line reads "source and client connections" and so cannot satisfy this wait or
    // the next.
    ASSERT_TRUE(server.waitForLog(listeningLine("source connections", server.basePort()))) << server.log();
    EXPECT_TRUE(server.waitForLog(listeningLine("client connections", server.basePort())));
    EXPECT_EQ(server.stop(SIGINT), 0);
}

// One row of the start-up table. The extra lines come after the standard configuration and
// override it, as the empty passwords do.
struct StartCase {
    const char *name;
    std::string extra;             // lines after the standard configuration
    std::vector<std::string> want; // the log must hold lines beginning "TYPE\ttext"
    int exitCode;                  // expected status; 0 also means the server runs until SIGTERM
};

TEST(ServerRun, StartUpOutcomes) {
    // sysconf gives -1 when it cannot tell, hence the lower bound of 1. With 8 processors the line
    // ends in "8 network threads", with 1 in "1 network thread".
    const int cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string threadsLine =
        "[MAIN] Starting " + std::to_string(cpus) + " network thread" + (cpus >= 2 ? "s" : "");
    // Held until the test ends, so the port is still occupied when the rows that name it start
    // their servers.
    e2e::heldPort taken;

    // A port that is bad or taken ends the start with -2 when it belongs to the server as a whole,
    // but costs only a WARN when it is one stream's own legacy port. With portlegacy=-1 the legacy
    // port follows from portbase: 65535 + 1 = 65536, which is out of range.
    const std::vector<StartCase> cases = {
        {"no passwords",
         "password=\nadminpassword=\n",
         {"ERROR\t[CONFIG] You must specify a password for `adminpassword' and `password'."},
         -2},
        {"same passwords",
         "password=same\nadminpassword=same\n",
         {"ERROR\t[CONFIG] You need to specify different passwords for `adminpassword' and `password'."},
         -2},
        {"only a source password", "adminpassword=\n", {"INFO\t[MAIN] Exiting threads..."}, 0},
        {"legacy sources off",
         "portlegacy=0\n",
         {"INFO\t[MICROSERVER] Legacy v1 source support not enabled"},
         0},
        {"stream legacy port taken",
         "streamid_1=1\nstreamportlegacy_1=" + portText(taken.port()) + "\n",
         {"WARN\t[MICROSERVER] Legacy source connections on port " + portText(taken.port()) +
          " for stream #1 will not work."},
         0},
        {"negative cpucount",
         "cpucount=-2\n",
         {"WARN\t[MAIN] Invalid cpucount -2 - using the processor count", "INFO\t" + threadsLine},
         0},
        {"portbase 0",
         "portbase=0\n",
         {"ERROR\t[MAIN] Invalid port 0 for `portbase' (a port is 1 to 65535)"},
         -2},
        {"portbase 99999",
         "portbase=99999\n",
         {"ERROR\t[MAIN] Invalid port 99999 for `portbase' (a port is 1 to 65535)"},
         -2},
        {"portbase abc",
         "portbase=abc\n",
         {"ERROR\t[MAIN] Invalid port abc for `portbase' (a port is 1 to 65535)"},
         -2},
        {"portbase 65535 leaves no room for its legacy port",
         "portbase=65535\nportlegacy=-1\n",
         {"ERROR\t[MAIN] Invalid port 65536 for `portlegacy' (a port is 1 to 65535)"},
         -2},
        {"policy port abc",
         "flashpolicyserverport=abc\n",
         {"ERROR\t[MAIN] Invalid port abc for `flashpolicyserverport' (a port is 1 to 65535)"},
         -2},
        {"stream legacy port 70001",
         "streamid_1=1\nstreamportlegacy_1=70001\n",
         {"WARN\t[CONFIG] Invalid port 70001 for `streamportlegacy_1' (a port is 1 to 65535, or -1 for none) "
          "- "
          "stream #1 gets no legacy source port of its own"},
         0},
        {"main legacy port taken",
         "portlegacy=" + portText(taken.port()) + "\n",
         {"ERROR\t[MICROSERVER] Error opening port " + portText(taken.port()) + " because "},
         -2},
    };

    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row gives it a log of its own, so no line of an earlier row can
        // satisfy a later one.
        e2e::serverProcess server;
        server.start(server.standardConfig(c.extra));
        if (c.exitCode == 0) {
            ASSERT_TRUE(server.waitForLog(listeningLine("source and client connections", server.basePort())))
                << server.log() << server.err();
            ASSERT_TRUE(server.waitForLog("[MICROSERVER] Flash policy file server not enabled"))
                << server.log();
            // Nothing listens on a port the log does not name.
            const std::vector<int> bound = e2e::listeningPortsOf(server.pid());
            // Without this, two empty lists would pass the comparison below.
            EXPECT_FALSE(bound.empty());
            EXPECT_EQ(bound, e2e::loggedListeningPorts(server.log())) << server.log();
            EXPECT_EQ(server.stop(SIGTERM), 0);
        } else {
            // A refused start has to end by itself; no signal is sent.
            EXPECT_EQ(server.waitForExit(), c.exitCode);
        }
        // In both branches the process has ended by now, so the log is complete.
        const std::string log = server.log();
        for (const std::string &line : c.want)
            EXPECT_TRUE(hasLineStarting(log, line)) << line << "\n" << log;
        // A refused start closes its log with the shutdown line too.
        EXPECT_TRUE(std::regex_match(lastText(log), std::regex(shutdownPattern))) << log;
        if (c.exitCode != 0) {
            // The refusal comes before the run proper, so there are no threads to wind up.
            EXPECT_EQ(log.find("[MAIN] Exiting threads..."), std::string::npos) << log;
        }
    }
}

TEST(ServerRun, TakenStreamPortWarnsWithTheSocketErrorFirst) {
    e2e::heldPort taken;
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\nstreamportlegacy_1=" + portText(taken.port()) + "\n"));
    const std::string willNot = "[MICROSERVER] Legacy source connections on port " + portText(taken.port()) +
                                " for stream #1 will not work.";
    ASSERT_TRUE(server.waitForLog(willNot)) << server.log();
    const auto texts = e2e::logTexts(server.log());
    // The position is needed because the reason must stand directly before the warning, not just
    // somewhere in the log.
    const long at = indexOf(texts, willNot);
    // Rules out both a missing line (-1) and a first line (0), either of which would make at - 1
    // an invalid index.
    ASSERT_GT(at, 0);
    EXPECT_EQ(texts[static_cast<std::size_t>(at - 1)].rfind(
                  "[MICROSERVER] Error opening port " + portText(taken.port()) + " because ", 0),
              0u)
        << texts[static_cast<std::size_t>(at - 1)];
    // The server still serves.
    const int fd = e2e::connectLoopback(server.basePort());
    // A stream's lost legacy port must not take the main port down with it.
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerRun, HangUpRotatesTheLogsAndTheServerRunsOn) {
    e2e::serverProcess server;
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog(listeningLine("source and client connections", server.basePort())));
    server.signal(SIGHUP);
    // Waiting for the closing line makes sure that the rotation is over before the old generation
    // is read.
    ASSERT_TRUE(server.waitForLog("[MAIN] Rotated log and W3C files")) << server.log();
    // The first line went to the file before it became generation 1; the second opens the new file.
    const std::string generation = e2e::readTextFile(server.dir().path() + "/qv_serv_1.log");
    EXPECT_TRUE(hasLineStarting(generation, "INFO\t[MAIN] Rotating log and W3C files")) << generation;
    EXPECT_EQ(server.stop(), 0);
    // The shutdown lines reach the log after the rotation, so the server did not lose its file.
    EXPECT_NE(server.log().find("[MAIN] Exiting threads..."), std::string::npos);
}
