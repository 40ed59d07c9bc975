// A real qv_serv A whose ICY source leaves falls over to its backup URL: an ICY upstream the test answers
// itself (the relay tests' fakeUpstream), or another real qv_serv B on air that answers A's backup request
// as a framed listener. A's v1 listener hears the backup, then A's returning source, which the backup gives
// way to. A backup announcing another bitrate than the lost source is refused and not tried again.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"
#include "relays/fakeUpstream.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using relayTestKit::fakeUpstream;

namespace {

constexpr std::size_t chunk = 16 * 1024;
constexpr int watchdogMs = 30000;

using e2e::readUntilTail;

void startServer(serverProcess &server, const std::string &extra) {
    server.start(server.standardConfig("password=pass\nbuffertype=0\nfixedbuffersize=1048576\n" + extra));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
}

std::string icyBackupConfig(const fakeUpstream &backup) {
    return "autodumpusers=0\nrelayreconnecttime=1\nstreamid_1=1\nstreambackupurl_1=" + backup.url("/") + "\n";
}

std::string backupConfig(const serverProcess &backup) {
    return "autodumpusers=0\nrelayreconnecttime=1\nstreamid_1=1\nstreambackupurl_1=http://127.0.0.1:" +
           std::to_string(backup.basePort()) + "/\n";
}

// B's source, fed over and over with its pattern in small steps until stopped, so B's stream always flows.
class feeder {
public:
    feeder(int source, const std::string &bytes) : m_source(source), m_bytes(bytes) {
        m_thread = std::thread([this] {
            for (std::size_t at = 0; !m_stop; at = (at + 4096) % m_bytes.size()) {
                if (!sendAll(m_source, m_bytes.data() + at, std::min<std::size_t>(4096, m_bytes.size() - at)))
                    return;
                usleep(2000);
            }
        });
    }
    ~feeder() {
        m_stop = true;
        m_thread.join();
        ::close(m_source);
    }

private:
    int m_source;
    std::string m_bytes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The backup takes the connection the server makes once its source left, and answers with an ICY head.
int answerBackup(fakeUpstream &backup, const std::string &icyBitrate, std::string &request) {
    const int fd = backup.acceptNext();
    if (fd < 0)
        return -1;
    request = fakeUpstream::readHead(fd);
    fakeUpstream::send(fd, "ICY 200 OK\r\nicy-name:Backup Stream\r\nicy-br:" + icyBitrate +
                               "\r\ncontent-type:audio/mpeg\r\n\r\n");
    return fd;
}

std::string agentOf(const std::string &head) {
    const auto at = head.find("User-Agent:");
    return at == std::string::npos ? "" : head.substr(at + 11, head.find("\r\n", at) - at - 11);
}

} // namespace

TEST(BackupSource, FramedServerFeedsTheStreamUntilTheSourceReturns) {
    // One pattern cut in three: A's source, B's stream, A's returning source; every window occurs once.
    const std::string audio = audioPattern(40 * chunk);
    const std::string first = audio.substr(0, chunk);
    const std::string second = audio.substr(chunk, chunk);
    const std::string onB = audio.substr(8 * chunk);

    serverProcess b;
    startServer(b, "");
    const int bSource = connectIcySource(b.legacyPort(), "pass");
    ASSERT_GE(bSource, 0) << b.log();
    feeder feedingB(bSource, onB);

    serverProcess a;
    startServer(a, backupConfig(b));
    int source = connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(source, 0) << a.log();
    ASSERT_TRUE(sendAll(source, first.substr(0, 4096)));
    std::vector<std::string> head;
    const int fd = connectV1Listener(a.basePort(), "", head);
    ASSERT_GE(fd, 0) << a.log();
    ASSERT_TRUE(sendAll(source, first.substr(4096)));
    std::string got;
    ASSERT_TRUE(readUntilTail(fd, first.substr(first.size() - 256), got, 4 * chunk)) << a.log();

    close(source);
    const std::string prefix = "[BACKUP 127.0.0.1:" + std::to_string(b.basePort()) + " sid=1] ";
    ASSERT_TRUE(a.waitForLog(prefix + "Connected to Quorvane 2 source backup.")) << a.log();
    const std::string fromBackup = readUpTo(fd, 2 * chunk, watchdogMs);
    EXPECT_EQ(fromBackup.size(), 2 * chunk) << a.log();
    // B's feed goes round its pattern, so what A's listener hears is one unbroken stretch of it twice.
    expectUnbrokenSlice(fromBackup, onB + onB, "the backup's audio on A");

    // A's source comes back; the backup gives way, and the listener hears the source again.
    source = connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(source, 0) << a.log();
    ASSERT_TRUE(
        a.waitForLog(prefix + "Disconnected from Quorvane 2 source backup - original source connected."))
        << a.log();
    ASSERT_TRUE(sendAll(source, second));
    std::string later;
    EXPECT_TRUE(readUntilTail(fd, second.substr(second.size() - 256), later, 64 * 1024 * 1024))
        << "the returning source's audio never reached the listener\n"
        << a.log();

    close(fd);
    close(source);
    EXPECT_EQ(a.stop(), 0) << a.log();
    EXPECT_EQ(b.stop(), 0) << b.log();
}

TEST(BackupSource, FramedServerWithAnotherBitrateIsRefusedAndNotTriedAgain) {
    serverProcess b;
    startServer(b, "");
    const int bSource = connectIcySource(b.legacyPort(), "pass", "", "icy-br:64\r\n");
    ASSERT_GE(bSource, 0) << b.log();
    feeder feedingB(bSource, audioPattern(8 * chunk));

    serverProcess a;
    startServer(a, backupConfig(b));
    const int source = connectIcySource(a.legacyPort(), "pass");
    ASSERT_GE(source, 0) << a.log();
    ASSERT_TRUE(sendAll(source, audioPattern(4096)));
    close(source);

    const std::string refused =
        "[BACKUP 127.0.0.1:" + std::to_string(b.basePort()) +
        " sid=1] Backup source rejected. The bitrate does not match the original stream "
        "source - detected 64000bps instead of 128000bps.";
    EXPECT_TRUE(a.waitForLog(refused)) << a.log();
    // A second attempt would come after relayreconnecttime (1 s); none does.
    EXPECT_FALSE(a.waitForLogCount(refused, 2, 3)) << a.log();
    EXPECT_EQ(a.log().find("Connected to Quorvane 2 source backup."), std::string::npos) << a.log();
    EXPECT_EQ(a.stop(), 0) << a.log();
    EXPECT_EQ(b.stop(), 0) << b.log();
}

TEST(BackupSource, IcyUpstreamFeedsTheStreamUntilTheSourceReturns) {
    fakeUpstream backup;
    serverProcess server;
    startServer(server, icyBackupConfig(backup));

    // One pattern cut in three: the source, the backup, the returning source; every window occurs once.
    const std::string audio = audioPattern(8 * chunk);
    const std::string first = audio.substr(0, chunk);
    const std::string fromBackup = audio.substr(chunk, 2 * chunk);
    const std::string second = audio.substr(4 * chunk, chunk);

    int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, first.substr(0, 4096)));
    std::vector<std::string> head;
    const int fd = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(fd, 0) << server.log();
    ASSERT_TRUE(sendAll(source, first.substr(4096)));
    std::string got;
    ASSERT_TRUE(readUntilTail(fd, first.substr(first.size() - 256), got, 4 * chunk)) << server.log();

    close(source);
    std::string request;
    const int upstream = answerBackup(backup, "128", request);
    ASSERT_GE(upstream, 0) << server.log();
    EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(agentOf(request).find(" Relay Backup"), std::string::npos) << request;
    ASSERT_TRUE(server.waitForLog("Connected to Quorvane 1 source backup.")) << server.log();
    ASSERT_TRUE(fakeUpstream::send(upstream, fromBackup));
    std::string fromUpstream;
    EXPECT_TRUE(readUntilTail(fd, fromBackup.substr(fromBackup.size() - 256), fromUpstream, 64 * chunk))
        << "the backup's audio never reached the listener\n"
        << server.log();

    // The source comes back; the backup reader sees it at its next pass, which the upstream's bytes bring.
    source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    const std::string yielded = "Disconnected from Quorvane 1 source backup - original source connected.";
    bool gaveWay = false;
    for (int i = 0; i < 60 && !gaveWay; ++i) {
        fakeUpstream::send(upstream, std::string(1024, '\0'));
        gaveWay = server.waitForLog(yielded, 1);
    }
    EXPECT_TRUE(gaveWay) << server.log();
    close(upstream);

    ASSERT_TRUE(sendAll(source, second));
    std::string later;
    EXPECT_TRUE(readUntilTail(fd, second.substr(second.size() - 256), later, 64 * 1024 * 1024))
        << "the returning source's audio never reached the listener\n"
        << server.log();

    close(fd);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(BackupSource, IcyUpstreamWithAnotherBitrateIsRefusedAndNotTriedAgain) {
    fakeUpstream backup;
    serverProcess server;
    startServer(server, icyBackupConfig(backup));

    const int source = connectIcySource(server.legacyPort(), "pass");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, audioPattern(4096)));
    close(source);

    std::string request;
    const int upstream = answerBackup(backup, "64", request);
    ASSERT_GE(upstream, 0) << server.log();
    EXPECT_TRUE(server.waitForLog("Backup source rejected. The bitrate does not match the original stream "
                                  "source - detected 64000bps instead of 128000bps."))
        << server.log();
    // Two reconnect times pass without a second connection.
    EXPECT_LT(backup.acceptNext(2500), 0) << server.log();
    EXPECT_EQ(server.log().find("Connected to Quorvane 1 source backup."), std::string::npos);
    close(upstream);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// An encoder that hangs with its connection open is dropped at autodumptime, and one whose connection is torn
// down (a reset, not a close) ends at once: each is lost as surely as one that closed, and the backup URL
// takes over with the same one line, for either source protocol.
TEST(BackupSource, ASourceLostWithoutClosingHandsTheStreamToTheBackup) {
    struct Case {
        const char *name;
        bool framed;
        bool reset; // else it stalls
        const char *handedOver;
        const char *plainEnd;
    };
    const Case cases[] = {
        {"ICY stalls", false, false, "Quorvane 1 source disconnected - trying source backup.",
         "Quorvane 1 source disconnected."},
        {"framed stalls", true, false, "Quorvane 2 source disconnected - trying source backup.",
         "Quorvane 2 source disconnected."},
        {"ICY reset", false, true, "Quorvane 1 source disconnected - trying source backup.",
         "Quorvane 1 source disconnected."},
        {"framed reset", true, true, "Quorvane 2 source disconnected - trying source backup.",
         "Quorvane 2 source disconnected."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeUpstream backup;
        serverProcess server;
        startServer(server, icyBackupConfig(backup) + "autodumptime=2\n");

        int icy = -1;
        std::unique_ptr<framedTestSource> framed;
        if (c.framed) {
            framed = std::make_unique<framedTestSource>(server.basePort());
            ASSERT_TRUE(framed->connected());
            ASSERT_EQ(framed->logIn("1", "", "pass"),
                      framedReply(0x1009, "ACK:plomek") + framedReply(0x1001, "ACK:2.1:Allow"));
            ASSERT_EQ(framed->request(0x1040, "audio/mpeg"), framedReply(0x1040, "ACK"));
            ASSERT_EQ(framed->request(0x1004, ""), framedReply(0x1004, "ACK:Data transfer mode"));
            ASSERT_TRUE(framed->send(0x7000, audioPattern(4096)));
        } else {
            icy = connectIcySource(server.legacyPort(), "pass");
            ASSERT_GE(icy, 0) << server.log();
            ASSERT_TRUE(sendAll(icy, audioPattern(4096)));
        }
        if (c.reset) {
            // A close with a zero linger sends a reset in place of the orderly end.
            const linger abort{1, 0};
            const int fd = c.framed ? framed->fd() : icy;
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            framed.reset();
            if (icy >= 0)
                close(icy);
            icy = -1;
        }

        // Stalled or reset, the loss asks the backup for the stream.
        std::string request;
        const int upstream = answerBackup(backup, "128", request);
        ASSERT_GE(upstream, 0) << "no backup was asked for\n" << server.log();
        EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
        ASSERT_TRUE(server.waitForLog("Connected to Quorvane 1 source backup.")) << server.log();
        EXPECT_TRUE(server.waitForLogCount(c.handedOver, 1)) << server.log();
        EXPECT_EQ(server.log().find(c.plainEnd), std::string::npos) << server.log();

        close(upstream);
        if (icy >= 0)
            close(icy);
        framed.reset();
        EXPECT_EQ(server.stop(), 0) << server.log();
    }
}
