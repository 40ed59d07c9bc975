// What belongs to streams at start-up and shutdown, seen from outside a real qv_serv: the ban and reserved
// lists are in force from the first connection, the W3C log gets its lines, and at shutdown the source is
// ended, the lists are saved and the final figures logged; a start that fails leaves the lists alone.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::readHeadLines;
using e2e::readUpTo;
using e2e::sendAll;

const char *const banEntries = "127.0.0.2;255;e2e banned peer\n192.0.2.40;255;second entry\n";
const char *const reservedEntries = "127.0.0.3\n198.51.100.7\n";
const char *const terminatingLine = "[MAIN] Terminating sources (may take up to 10 seconds if required)";
const char *const directoryWaitLine =
    "[MAIN] Waiting for final YP actions (may take up to 10 seconds if required)";

// A connected socket from a loopback address of our choosing (any of 127/8 works on Linux), or -1.
int connectFrom(const char *address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The head a listener from `address` gets for the stream; before the source is on air that is a 401, so
// it asks again until another answer comes.
std::vector<std::string> listenerHead(const char *address, int port, int &fd) {
    const std::string request = "GET / HTTP/1.0\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n";
    std::vector<std::string> head;
    for (int attempt = 0; attempt < 600; ++attempt) {
        fd = connectFrom(address, port);
        if (fd < 0)
            return {};
        head = sendAll(fd, request) ? readHeadLines(fd) : std::vector<std::string>{};
        if (head.empty() || head[0].rfind("ICY 401", 0) != 0)
            return head;
        ::close(fd);
        ::usleep(50 * 1000);
    }
    fd = -1;
    return head;
}

// An ICY source on the legacy port that sends audio until the server ends the connection.
class feedingSource {
public:
    explicit feedingSource(int port) : m_fd(e2e::connectLoopback(port)) {}
    ~feedingSource() {
        m_stop = true;
        if (m_feeder.joinable())
            m_feeder.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The login, then the feeder; false when the server did not take the source.
    bool start() {
        if (m_fd < 0 || !sendAll(m_fd, "source-test-secret\r\n") ||
            readUpTo(m_fd, 20) != "OK2\r\nicy-caps:11\r\n\r\n")
            return false;
        if (!sendAll(m_fd, "icy-name:E2E Radio\r\nicy-genre:Test\r\nicy-pub:0\r\nicy-br:128\r\n"
                           "content-type:audio/mpeg\r\n\r\n"))
            return false;
        m_feeder = std::thread([this] {
            const std::string audio = e2e::audioPattern(4096);
            while (!m_stop && sendAll(m_fd, audio))
                ::usleep(5 * 1000);
            m_ended = !m_stop;
        });
        return true;
    }
    // Waits for the feeder to find the connection gone, then reads what is left: true at its end.
    bool endedByServer() {
        if (m_feeder.joinable())
            m_feeder.join();
        if (!m_ended)
            return false;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
        }
    }

private:
    int m_fd;
    std::thread m_feeder;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
};

struct fileId {
    ino_t inode = 0;
    unsigned mode = 0;
};

fileId idOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {st.st_ino, static_cast<unsigned>(st.st_mode & 07777)};
}

long indexOfPrefix(const std::vector<std::string> &texts, const std::string &prefix) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i].rfind(prefix, 0) == 0)
            return static_cast<long>(i);
    return -1;
}

// Waits until the file has a line beginning with the text; a generous watchdog only stops a hang.
bool waitForFileLine(const std::string &path, const std::string &prefix) {
    for (int i = 0; i < 1200; ++i) {
        const std::string text = "\n" + e2e::readTextFile(path);
        if (text.find("\n" + prefix) != std::string::npos)
            return true;
        ::usleep(50 * 1000);
    }
    return false;
}

class StreamServicesRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_oldMask = ::umask(022); // the saved lists' mode is then the server's own
        banFile = server.dir().writeFile("qv_serv.ban", banEntries);
        ripFile = server.dir().writeFile("qv_serv.rip", reservedEntries);
        // Not the mode a new list file gets: a rewrite keeps the file's own.
        ::chmod(banFile.c_str(), 0600);
        ::chmod(ripFile.c_str(), 0600);
        before = {idOf(banFile), idOf(ripFile)};
    }
    void TearDown() override { ::umask(m_oldMask); }

    e2e::serverProcess server;
    std::string banFile, ripFile;
    std::vector<fileId> before;
    mode_t m_oldMask = 022;
};

} // namespace

TEST_F(StreamServicesRun, ListsServeTheFirstConnectionAndShutdownEndsSourcesSavesListsAndLogsTotals) {
    server.start(server.standardConfig());
    ASSERT_TRUE(server.waitForLog("[RIP] Reserved 2 IP's from global rip file")) << server.log();
    {
        // The sockets are bound (and logged) before the lists load, but take no connection until the lists
        // are in: the very first request below is refused.
        const auto texts = e2e::logTexts(server.log());
        EXPECT_GE(indexOfPrefix(texts, "[BAN] Banned 2 IP's from global ban file"), 0) << server.log();
        EXPECT_GE(indexOfPrefix(texts, "[RIP] Reserved 2 IP's from global rip file"), 0) << server.log();
    }

    // The very first request on the server port, from a banned address.
    int banned = -1;
    const auto refusal = listenerHead("127.0.0.2", server.basePort(), banned);
    ASSERT_FALSE(refusal.empty()) << server.log();
    EXPECT_EQ(refusal[0], "HTTP/1.1 403 Service Forbidden");
    if (banned >= 0)
        ::close(banned);

    feedingSource source(server.legacyPort());
    ASSERT_TRUE(source.start()) << server.log();
    int listener = -1;
    const auto head = listenerHead("127.0.0.1", server.basePort(), listener);
    ASSERT_FALSE(head.empty()) << server.log();
    EXPECT_EQ(head[0], "ICY 200 OK");
    EXPECT_EQ(readUpTo(listener, 8192).size(), 8192u);
    ::close(listener);
    // The listener's line is there without any rotation signal.
    EXPECT_TRUE(waitForFileLine(server.dir().path() + "/qv_w3c.log", "127.0.0.1 127.0.0.1 "))
        << e2e::readTextFile(server.dir().path() + "/qv_w3c.log");

    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    EXPECT_TRUE(source.endedByServer());

    const std::string log = server.log();
    const auto texts = e2e::logTexts(log);
    const long exiting = indexOfPrefix(texts, "[MAIN] Exiting threads...");
    const long terminating = indexOfPrefix(texts, terminatingLine);
    const long peaks = indexOfPrefix(texts, "[STATS] Peak numbers: #1:1,Total: 1");
    const long totals = indexOfPrefix(texts, "[BANDWIDTH] Total: ");
    const long shutdown = indexOfPrefix(texts, "[MAIN] Shutdown");
    EXPECT_LT(exiting, terminating) << log;
    EXPECT_GE(exiting, 0) << log;
    EXPECT_LT(terminating, peaks) << log;
    EXPECT_LT(peaks, totals) << log;
    EXPECT_LT(totals, shutdown) << log;
    EXPECT_EQ(indexOfPrefix(texts, directoryWaitLine), -1) << log;

    const std::string w3c = e2e::readTextFile(server.dir().path() + "/qv_w3c.log");
    EXPECT_EQ(w3c.rfind("#Software: ", 0), 0u) << w3c;
    EXPECT_NE(w3c.find("ExamplePlayer%2F1.0"), std::string::npos) << w3c;

    // Saved: rewritten in place (a new file keeping the list file's mode) with the same entries.
    const std::vector<std::string> files = {banFile, ripFile};
    const std::vector<std::string> entries = {banEntries, reservedEntries};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(e2e::readTextFile(files[i]), entries[i]);
        EXPECT_EQ(idOf(files[i]).mode, before[i].mode);
        EXPECT_NE(idOf(files[i]).inode, before[i].inode);
    }
}

TEST_F(StreamServicesRun, AReservedAddressPassesAReservedOnlyStreamFromTheStart) {
    server.start(server.standardConfig("riponly=1\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    feedingSource source(server.legacyPort());
    ASSERT_TRUE(source.start()) << server.log();

    int reserved = -1;
    const auto head = listenerHead("127.0.0.3", server.basePort(), reserved);
    ASSERT_FALSE(head.empty()) << server.log();
    EXPECT_EQ(head[0], "ICY 200 OK");
    if (reserved >= 0)
        ::close(reserved);
    // Another address of the same host is not on the list.
    int other = -1;
    const auto refusal = listenerHead("127.0.0.4", server.basePort(), other);
    ASSERT_FALSE(refusal.empty()) << server.log();
    EXPECT_EQ(refusal[0], "HTTP/1.1 403 Service Forbidden");
    if (other >= 0)
        ::close(other);
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST_F(StreamServicesRun, AStartThatFailsAtThePasswordsLeavesTheListFilesAsTheyWere) {
    server.start(server.standardConfig("password=\nadminpassword=\n"));
    EXPECT_EQ(server.waitForExit(), -2) << server.log();
    EXPECT_NE(server.log().find("You must specify a password for `adminpassword' and `password'."),
              std::string::npos)
        << server.log();
    const std::vector<std::string> files = {banFile, ripFile};
    const std::vector<std::string> entries = {banEntries, reservedEntries};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(e2e::readTextFile(files[i]), entries[i]);
        EXPECT_EQ(idOf(files[i]).inode, before[i].inode);
        EXPECT_EQ(idOf(files[i]).mode, 0600u);
    }
}
