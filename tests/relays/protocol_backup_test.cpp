// The backup connector against fake upstreams: the same-source check, the alternation with the relay URL
// after failures at the source (agent, log lines, reader kind), the option the index-page rule corrects by
// role, the single attempt of a stream without a relay URL, the retry limit, shutdown, and a live source that
// comes back before the backup connects.
#include "relays/protocol_backup.h"
#include "relays/relayTestKit.h"

#include "service/runState.h"
#include "service/serverInfo.h"

using namespace relayTestKit;

namespace {

std::string backupPrefix(int port, const std::string &path, unsigned long sid = 1) {
    return "[BACKUP 127.0.0.1:" + std::to_string(port) + (path == "/" ? "" : path) +
           " sid=" + std::to_string(sid) + "] ";
}

// A loopback port nobody listens on: connections to it are refused.
int closedPort() {
    fakeUpstream gone;
    // The number outlives the listener, which is destroyed as the function returns.
    return gone.port();
}
std::string closedURL(int port, const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Returns what stands between the colon and the end of the line, or "" when the header is missing.
// The 11 is the length of "User-Agent:". A space after the colon would stay in the result, so the
// comparisons below also hold the connector to sending none.
std::string agentOf(const std::string &head) {
    const auto at = head.find("User-Agent:");
    if (at == std::string::npos)
        return "";
    return head.substr(at + 11, head.find("\r\n", at) - at - 11);
}

bool beginsWith(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

// A complete response head that leads to an icy reader. Its type agrees with the one backup()
// gives the connector to expect.
const std::string icyAnswer = "HTTP/1.0 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n";

class backupTest : public relayTest {
protected:
    // The connector is told to expect 128000 and audio/mpeg. Tests that get as far as a reader
    // check that these two values were passed on to it.
    static drivenRelay backup(unsigned long sid) {
        return drivenRelay(new protocol_backup(record(sid), 128000, utf8("audio/mpeg")));
    }
    // The upstream takes the connector's connection and reads its request; the caller answers on fd.
    static std::string takeRequest(fakeUpstream &up, int &fd) {
        // A negative fd means that no connection came, and the request is then "". Otherwise the
        // caller owns fd and has to close it.
        fd = up.acceptNext();
        return fd < 0 ? std::string() : fakeUpstream::readHead(fd);
    }
    // Reads the URL of stream 1 from the configuration as it is now, so a test can see whether the
    // connector rewrote it.
    static std::string option(const std::string &name) {
        return name == "relay" ? plain(globalConfig().stream_relayURL(1))
                               : plain(globalConfig().stream_backupURL(1));
    }
};

TEST_F(backupTest, BackupNamingTheRelaySourceIsRejected) {
    struct Case {
        const char *name;
        std::string relayPath;
        std::string backupHost;
        // Points the backup at the second upstream, so that its port differs from the relay's and
        // still accepts connections.
        bool otherPort;
        std::string backupPath;
        bool rejected;
    } cases[] = {
        {"same host, port and path", "/stream/1", "127.0.0.1", false, "/stream/1", true},
        {"the same stream with its trailing slash", "/stream/1", "127.0.0.1", false, "/stream/1/", true},
        {"another port", "/stream/1", "127.0.0.1", true, "/stream/1", false},
        {"another stream", "/stream/1", "127.0.0.1", false, "/stream/2/", false},
        {"another path", "/live", "127.0.0.1", false, "/backup", false},
        {"the host by another name", "/stream/1", "localhost", false, "/stream/1", false},
    };
    for (const Case &c : cases) {
        fakeUpstream relayUp, otherUp;
        fakeUpstream &target = c.otherPort ? otherUp : relayUp;
        const std::string backupURL =
            "http://" + c.backupHost + ":" + std::to_string(target.port()) + c.backupPath;
        configure("streamid_1=1\nstreamrelayurl_1=" + relayUp.url(c.relayPath) +
                  "\nstreambackupurl_1=" + backupURL + "\n");
        // Drops the lines logged so far, so the ERROR checks below see this case alone.
        log.take();
        // Set to 2 before the connector exists, so that a constructor that touched the status
        // would show.
        streamData::setRelayStatus(1, 2);
        drivenRelay b = backup(1);
        EXPECT_EQ(relayStatus(1), 2) << c.name << ": the constructor leaves the status alone";
        streamData::setRelayStatus(1, 1);
        b.settle();
        if (c.rejected) {
            // The refusal names the backup path as configured, so the trailing slash case expects
            // "/stream/1/" here while the request that follows asks for "/stream/1".
            const std::string refusal = "[BACKUP " + c.backupHost + ":" + std::to_string(target.port()) +
                                        c.backupPath + " sid=1] Backup source rejected. The backup " +
                                        "cannot be the same as the original relay source.";
            EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{refusal}) << c.name;
            // The stream still wants its relay: the connector asks for the relay URL instead, as a relay.
            EXPECT_FALSE(b.driver->done) << c.name;
            int fd = -1;
            const std::string head = takeRequest(relayUp, fd);
            EXPECT_TRUE(beginsWith(head, "GET " + c.relayPath + " HTTP/1.1\r\n")) << c.name << head;
            EXPECT_EQ(agentOf(head), plain(serverIdent) + " Relay") << c.name;
            // A failure there is retried with the relay URL again, never the refused backup.
            ::close(fd);
            b.settle();
            ASSERT_TRUE(b.waitingToReconnect()) << c.name;
            b.retryNow();
            EXPECT_TRUE(beginsWith(takeRequest(relayUp, fd), "GET " + c.relayPath + " HTTP/1.1\r\n"))
                << c.name;
            ::close(fd);
            // Still one after two attempts: the refusal is not repeated with each retry.
            EXPECT_EQ(log.count(refusal), 1) << c.name;
        } else {
            EXPECT_FALSE(b.driver->done) << c.name;
            EXPECT_TRUE(log.texts("ERROR").empty()) << c.name;
            int fd = -1;
            // The agent is what tells the roles apart: " Relay Backup" for the backup URL, "
            // Relay" for the relay URL. The port would not do, since in all cases but "another
            // port" both URLs lead to the same upstream.
            EXPECT_EQ(agentOf(takeRequest(target, fd)), plain(serverIdent) + " Relay Backup") << c.name;
            ::close(fd);
        }
    }
}

// Follows one connector through its alternation: attempt 1 is refused at the backup's closed port,
// attempt 2 goes to the relay URL, and if that fails as well attempt 3 returns to the backup URL.
// The first case stops at attempt 2, where the relay answers.
TEST_F(backupTest, FailedBackupGoesBackToTheRelayAndThenToTheBackupAgain) {
    struct Case {
        const char *name;
        bool relayAnswers;
    } cases[] = {{"the relay answers", true}, {"the relay fails too", false}};
    for (const Case &c : cases) {
        // The list of readers is shared by the cases, and the size checks below count from empty.
        readersMade().clear();
        fakeUpstream relayUp, backupUp;
        const int gone = closedPort();
        configure("streamid_1=1\nstreamrelayurl_1=" + relayUp.url("/live") +
                  "\nstreambackupurl_1=" + closedURL(gone, "/backup") + "\n");
        log.take();
        drivenRelay b = backup(1);
        b.settle();
        ASSERT_TRUE(b.waitingToReconnect()) << c.name;
        ASSERT_EQ(log.texts("ERROR").size(), 1u) << c.name;
        EXPECT_TRUE(beginsWith(log.texts("ERROR")[0], backupPrefix(gone, "/backup"))) << c.name;
        EXPECT_EQ(relayStatus(1), 1) << c.name << ": a stream with a relay URL wants its source";

        // Attempt 2: the stream's relay URL, as a relay.
        b.retryNow();
        // This line still carries the address of the backup that failed, not that of the relay
        // about to be tried.
        EXPECT_EQ(log.count(backupPrefix(gone, "/backup") +
                            "Trying to restore connection to source relay as backup source did not work."),
                  1)
            << c.name;
        int fd = -1;
        const std::string head = takeRequest(relayUp, fd);
        EXPECT_TRUE(beginsWith(head, "GET /live HTTP/1.1\r\n")) << c.name;
        EXPECT_EQ(agentOf(head), plain(serverIdent) + " Relay") << c.name;
        if (c.relayAnswers) {
            fakeUpstream::send(fd, icyAnswer);
            ::close(fd);
            b.settle();
            EXPECT_TRUE(b.driver->done) << c.name;
            ASSERT_EQ(readersMade().size(), 1u) << c.name;
            EXPECT_EQ(readersMade()[0].kind, "icy");
            // The reader's role follows the URL that answered, not the connector that made the
            // call.
            EXPECT_FALSE(readersMade()[0].isBackup);
            EXPECT_EQ(readersMade()[0].port, relayUp.port());
            EXPECT_EQ(readersMade()[0].path, "/live");
            // The expected bitrate and type given to the connector reach the reader in the relay
            // role too.
            EXPECT_EQ(readersMade()[0].expectedBitrate, 128000);
            EXPECT_EQ(readersMade()[0].expectedContentType, "audio/mpeg");
            for (const std::string &line : log.texts("INFO"))
                EXPECT_EQ(line.find("Connecting to source backup"), std::string::npos) << line;
            continue;
        }
        fakeUpstream::send(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
        ::close(fd);
        b.settle();
        ASSERT_TRUE(b.waitingToReconnect()) << c.name;
        // The label stays BACKUP while the address is already that of the relay URL being tried.
        EXPECT_EQ(log.texts("ERROR").back(),
                  "[BACKUP 127.0.0.1:" + std::to_string(relayUp.port()) +
                      "/live sid=1] Source responded with error [HTTP/1.1 404 Not Found]");

        // Attempt 3: the backup URL again, as configured now.
        globalConfig().setOption(utf8("streambackupurl_1"), utf8(backupUp.url("/backup")));
        // The option was changed while the connector was waiting. The connection to the new port
        // shows that the URL is read again for the attempt rather than kept from the start.
        b.retryNow();
        EXPECT_EQ(log.texts("INFO").back(),
                  backupPrefix(backupUp.port(), "/backup") + "Connecting to source backup [attempt #3]");
        EXPECT_EQ(agentOf(takeRequest(backupUp, fd)), plain(serverIdent) + " Relay Backup");
        fakeUpstream::send(fd, icyAnswer);
        ::close(fd);
        b.settle();
        EXPECT_TRUE(b.driver->done);
        // One reader in total: the relay attempt that ended in a 404 made none.
        ASSERT_EQ(readersMade().size(), 1u);
        EXPECT_TRUE(readersMade()[0].isBackup);
        EXPECT_EQ(readersMade()[0].port, backupUp.port());
    }
}

// Each case fails in another way before a usable answer is there: no host to resolve, an error
// status, a status that is not supported, and redirects without end. All of them must make the
// next attempt use the relay URL.
TEST_F(backupTest, EveryFailureAtTheSourceSwitchesToTheRelayURL) {
    struct Case {
        const char *name;
        std::string backupURL; // "" for the fake backup upstream
        std::string answer;    // what the backup upstream answers, every time ({up}: its own address)
        std::string error;     // the ERROR line after the prefix
    } cases[] = {
        {"no address", "http://:8000/", "", "Could not resolve host address"},
        {"error status", "", "HTTP/1.1 503 Service Unavailable\r\n\r\n",
         "Source responded with error [HTTP/1.1 503 Service Unavailable]"},
        {"unsupported status", "", "HTTP/1.1 204 No Content\r\n\r\n",
         "Unsupported HTTP response code [HTTP/1.1 204 No Content]"},
        {"too many redirects", "", "HTTP/1.1 302 Found\r\nLocation: {up}/again\r\n\r\n",
         "Max redirects exceeded"},
    };
    for (const Case &c : cases) {
        fakeUpstream relayUp, backupUp;
        // The low redirect limit lets the upstream that keeps redirecting to itself reach it
        // within a few rounds.
        configure("maxhttpredirects=1\nstreamid_1=1\nstreamrelayurl_1=" + relayUp.url("/live") +
                  "\nstreambackupurl_1=" + (c.backupURL.empty() ? backupUp.url("/") : c.backupURL) + "\n");
        log.take();
        drivenRelay b = backup(1);
        b.settle();
        // A bad status ends the attempt after one round, while the redirect case needs a new
        // connection for each hop the connector follows. The case without an address sends no
        // request, so its empty answer skips the loop.
        while (!c.answer.empty() && !b.waitingToReconnect() && !b.driver->done) {
            int fd = -1;
            if (takeRequest(backupUp, fd).empty())
                break;
            std::string answer = c.answer;
            // The upstream's port is known only once it listens, so the table holds a placeholder
            // that is filled in here.
            if (const auto at = answer.find("{up}"); at != std::string::npos)
                answer.replace(at, 4, backupUp.url());
            fakeUpstream::send(fd, answer);
            ::close(fd);
            b.settle();
        }
        ASSERT_TRUE(b.waitingToReconnect()) << c.name;
        ASSERT_FALSE(log.texts("ERROR").empty()) << c.name;
        const std::string error = log.texts("ERROR").back();
        EXPECT_EQ(error.substr(error.find("] ") + 2), c.error) << c.name;

        b.retryNow();
        int fd = -1;
        EXPECT_EQ(agentOf(takeRequest(relayUp, fd)), plain(serverIdent) + " Relay") << c.name;
        ::close(fd);
        EXPECT_EQ(log.count(error.substr(0, error.find("] ") + 2) +
                            "Trying to restore connection to source relay as backup source did not work."),
                  1)
            << c.name;
    }
}

// The counterpart of the test above: a source that answers with something that is no status line
// is retried at the same URL, and the relay is left alone.
TEST_F(backupTest, FailureAfterTheConnectionKeepsTheBackupURL) {
    fakeUpstream relayUp, backupUp;
    configure("streamid_1=1\nstreamrelayurl_1=" + relayUp.url("/live") +
              "\nstreambackupurl_1=" + backupUp.url("/backup") + "\n");
    drivenRelay b = backup(1);
    b.settle();
    int fd = -1;
    takeRequest(backupUp, fd);
    fakeUpstream::send(fd, "garbage\r\n\r\n");
    ::close(fd);
    b.settle();
    ASSERT_TRUE(b.waitingToReconnect());
    EXPECT_EQ(log.texts("ERROR").back(),
              backupPrefix(backupUp.port(), "/backup") + "Badly formed response line [garbage]");

    b.retryNow();
    EXPECT_EQ(log.texts("INFO").back(),
              backupPrefix(backupUp.port(), "/backup") + "Connecting to source backup [attempt #2]");
    EXPECT_EQ(agentOf(takeRequest(backupUp, fd)), plain(serverIdent) + " Relay Backup");
    ::close(fd);
    EXPECT_FALSE(relayUp.connectionWaiting());
}

// A redirect to the index page is not followed. The connector asks for the same URL with a slash
// added, and stores the corrected URL in the option of the role it is trying.
TEST_F(backupTest, IndexPageRuleCorrectsTheURLBeingTried) {
    struct Case {
        const char *name;
        bool whileRelay; // the backup failed, the relay URL is tried
    } cases[] = {{"backup URL tried", false}, {"relay URL tried", true}};
    for (const Case &c : cases) {
        fakeUpstream relayUp, backupUp;
        const int gone = closedPort();
        // Only the URL to be corrected has the path "/stream/1". The other gets a different path,
        // so the two do not count as the same source and a change to the wrong option would show.
        const std::string relayURL = c.whileRelay ? relayUp.url("/stream/1") : relayUp.url("/live");
        const std::string backupURL = c.whileRelay ? closedURL(gone, "/backup") : backupUp.url("/stream/1");
        configure("streamid_1=1\nstreamrelayurl_1=" + relayURL + "\nstreambackupurl_1=" + backupURL + "\n");
        drivenRelay b = backup(1);
        b.settle();
        if (c.whileRelay)
            b.retryNow();
        fakeUpstream &answering = c.whileRelay ? relayUp : backupUp;
        int fd = -1;
        takeRequest(answering, fd);
        fakeUpstream::send(fd, "HTTP/1.1 302 Found\r\nLocation: /index.html?sid=1\r\n\r\n");
        ::close(fd);
        b.settle();

        EXPECT_TRUE(beginsWith(takeRequest(answering, fd), "GET /stream/1/ HTTP/1.1\r\n")) << c.name;
        ::close(fd);
        // Checks both options, as "/stream/1" has to become "/stream/1/" in one of them and the
        // other has to stay as configured.
        EXPECT_EQ(option("relay"), c.whileRelay ? relayURL + "/" : relayURL) << c.name;
        EXPECT_EQ(option("backup"), c.whileRelay ? backupURL : backupURL + "/") << c.name;
    }
}

// The first failure leads to the usual wait. That there is no relay URL to turn to comes into play
// at the retry, which ends the connector without a second connection.
TEST_F(backupTest, StreamWithoutRelayMakesOneAttempt) {
    const int gone = closedPort();
    configure("streamid_1=1\nstreambackupurl_1=" + closedURL(gone, "/") + "\n");
    drivenRelay b = backup(1);
    b.settle();
    ASSERT_TRUE(b.waitingToReconnect());
    b.retryNow();
    EXPECT_TRUE(b.driver->done);
    // The one ERROR is that of the failed connection, as giving up is logged as INFO.
    EXPECT_EQ(log.texts("ERROR").size(), 1u);
    EXPECT_EQ(log.texts("INFO").back(),
              backupPrefix(gone, "/") + "Aborting trying to re-connect to the source backup");
    EXPECT_EQ(relayStatus(1), 0);
}

// The limit counts attempts at both URLs together: with 2, the refused backup is the first and the
// refused relay the second, and the connector ends there without another wait.
TEST_F(backupTest, RetryLimitEndsWithOneErrorAndStatusZero) {
    const int goneBackup = closedPort(), goneRelay = closedPort();
    configure("relayconnectretries=2\nstreamid_1=1\nstreamrelayurl_1=" + closedURL(goneRelay, "/live") +
              "\nstreambackupurl_1=" + closedURL(goneBackup, "/backup") + "\n");
    drivenRelay b = backup(1);
    b.settle();
    ASSERT_TRUE(b.waitingToReconnect());
    b.retryNow();
    EXPECT_TRUE(b.driver->done);
    const auto errors = log.texts("ERROR");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(beginsWith(errors[1], "[BACKUP 127.0.0.1:" + std::to_string(goneRelay) + "/live sid=1] "));
    EXPECT_EQ(relayStatus(1), 0);
}

// The stream has a relay URL and status 1, so it would go on wanting its source. The run state has
// to win: no connection is made and the status drops to 0.
TEST_F(backupTest, ShutdownEndsTheBackupWithStatusZero) {
    fakeUpstream backupUp;
    configure("streamid_1=1\nstreamrelayurl_1=http://relay.example.org/\nstreambackupurl_1=" +
              backupUp.url("/") + "\n");
    streamData::setRelayStatus(1, 1);
    setRunState(1);
    drivenRelay b = backup(1);
    b.settle();
    // Put back before the checks, so that the state does not carry over into later tests.
    setRunState(0);
    EXPECT_TRUE(b.driver->done);
    EXPECT_FALSE(backupUp.connectionWaiting());
    EXPECT_EQ(relayStatus(1), 0);
}

// With a live source on the stream, the backup has nothing to do unless the stream has a relay
// URL, in which case it still connects.
TEST_F(backupTest, ReturningLiveSourceEndsTheBackupOfAStreamWithoutRelay) {
    struct Case {
        const char *name;
        bool hasRelay;
    } cases[] = {{"no relay URL", false}, {"relayed stream", true}};
    for (const Case &c : cases) {
        fakeUpstream backupUp;
        const std::string relayURL = c.hasRelay ? "http://relay.example.org/" : "";
        configure("streamid_1=1\nstreambackupurl_1=" + backupUp.url("/") +
                  (c.hasRelay ? "\nstreamrelayurl_1=" + relayURL : "") + "\n");
        // The live source takes stream 1 before the connector makes its first step, with the same
        // URLs as the configuration.
        streamData *live =
            streamData::createStreamV1("", 1, "", "", {}, "127.0.0.1", 0, urlUtils::urlBuilder(),
                                       utf8(relayURL), utf8(backupUp.url("/")), 0, 0, true, false);
        ASSERT_NE(live, nullptr) << c.name;
        log.take();
        drivenRelay b = backup(1);
        b.settle();
        EXPECT_EQ(b.driver->done, !c.hasRelay) << c.name;
        EXPECT_EQ(backupUp.connectionWaiting(), c.hasRelay) << c.name;
        if (!c.hasRelay) {
            // Giving way to a live source is no failure, so nothing is logged.
            EXPECT_TRUE(log.take().empty()) << c.name;
        }
        // The connector goes first, then the live source gives the stream back, so the next case
        // can create stream 1 anew.
        b.driver.reset();
        streamData::streamSourceLost("", live);
    }
}

} // namespace
