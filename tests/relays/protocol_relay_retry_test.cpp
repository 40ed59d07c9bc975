// The relay's status checks, retries and fall-over against a fake upstream: a moved stream, a stop asked for
// before and between attempts, the retry limit, the backup source taking a failing stream, the returned
// reconnect wait, shutdown, and the relay start by status.
#include "relays/relayTestKit.h"
#include "relays/startRelay.h"

#include "service/runState.h"
#include "service/threadedRunner.h"

#include <cerrno>
#include <chrono>
#include <thread>

using namespace relayTestKit;

namespace {

// The check for a moved stream comes before any network work, and it ends the relay for good
// instead of leading to a retry.
TEST_F(relayTest, MovedStreamNeverConnects) {
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() +
              "\nstreammovedurl_1=http://elsewhere.example.org/\n");
    drivenRelay relay(record(1));
    relay.settle();
    EXPECT_TRUE(relay.driver->done);
    EXPECT_FALSE(up.connectionWaiting());
    // Unlike a failed attempt, which keeps 1, giving up releases the status, so a later start can
    // make a relay again.
    EXPECT_EQ(relayStatus(1), 0);
    EXPECT_EQ(log.texts("ERROR"),
              std::vector<std::string>{prefixOf(up, "/", 1) +
                                       "Relay connection aborted. Stream is configured as having moved."});
}

TEST_F(relayTest, StopAskedBeforeConnectingEndsTheRelay) {
    struct Case {
        const char *name;
        // Chooses when the stop arrives: before the first slice, or while the relay waits after a
        // failed attempt. The two moments are logged with different words.
        bool afterAFailure;
        std::string line;
    } cases[] = {
        {"first attempt", false, "Aborting trying to connect to the source relay"},
        {"between attempts", true, "Aborting trying to re-connect to the source relay"},
    };
    for (const Case &c : cases) {
        fakeUpstream up;
        configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\n");
        log.take();
        drivenRelay relay(record(1));
        if (c.afterAFailure) {
            relay.settle();
            answer(up, "HTTP/1.1 404 Not Found\r\n\r\n");
            relay.settle();
            ASSERT_TRUE(relay.waitingToReconnect()) << c.name;
        }
        // The stop is only a status value. The relay notices it in its next slice, which settle
        // runs right away, and puts the status back to 0.
        streamData::setRelayStatus(1, 2); // the admin's source kill, or a reload
        relay.settle();
        EXPECT_TRUE(relay.driver->done) << c.name;
        EXPECT_EQ(relayStatus(1), 0) << c.name;
        EXPECT_EQ(log.texts("INFO").back(), prefixOf(up, "/", 1) + c.line) << c.name;
        // The stop is looked at before connecting, so the upstream must not see a new connection
        // in either case.
        EXPECT_FALSE(up.connectionWaiting()) << c.name;
    }
}

// The limit counts attempts, not repeats: with relayconnectretries=3 the third failure is the
// last.
TEST_F(relayTest, RetryLimitEndsWithOneErrorAndAStartWorksAgain) {
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\nrelayconnectretries=3\n");
    drivenRelay relay(record(1));
    relay.settle();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        answer(up, "HTTP/1.1 404 Not Found\r\n\r\n");
        relay.settle();
        // After the third failure there is no wait to check and nothing left to retry, as the
        // relay has ended.
        if (attempt < 3) {
            ASSERT_TRUE(relay.waitingToReconnect()) << attempt;
            relay.retryNow();
        }
    }
    EXPECT_TRUE(relay.driver->done);
    const std::string error = prefixOf(up, "/", 1) + "Source responded with error [HTTP/1.1 404 Not Found]";
    // The last attempt had an error text of its own, so no separate line about giving up follows
    // it.
    EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>(3, error)); // two retries, then the end
    EXPECT_EQ(log.texts("INFO").back(), prefixOf(up, "/", 1) + "Connecting to source relay [attempt #3]");
    EXPECT_EQ(relayStatus(1), 0);

    // With status 0 the start makes a new relay, which a worker runs up to the upstream.
    auto *worker = new threadedRunner;
    // The worker has to run before the start, since a relay that is made while no worker exists is
    // refused and deleted.
    worker->start();
    startRelay(record(1));
    const int fd = up.acceptNext();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fakeUpstream::readHead(fd), expectedRequest("/"));
    // The upstream has not answered yet, so the relay is still waiting on this connection and its
    // status can be read without a race.
    EXPECT_EQ(relayStatus(1), 1);
    // The worker is stopped and joined before the upstream side is closed; closing it earlier
    // would look like a failed attempt and set off a retry.
    worker->stop(true);
    worker->join();
    delete worker;
    ::close(fd);
}

// A negative limit does not mean endless retries: the first failure is already the last.
TEST_F(relayTest, NegativeRetryLimitGivesUpAtTheFirstSilentFailure) {
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\nrelayconnectretries=-1\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(up, ""); // closes without a byte: the line step ends the attempt without a text
    relay.settle();
    EXPECT_TRUE(relay.driver->done);
    // An attempt that ends without a text would leave no trace in the log, so in this case the
    // relay reports that it gives up.
    EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{prefixOf(up, "/", 1) +
                                                           "Giving up on the source relay after attempt #1"});
    EXPECT_EQ(relayStatus(1), 0);
}

TEST_F(relayTest, RefusedConnectionIsRetriedWithTheConnectError) {
    int closedPort = 0;
    {
        fakeUpstream gone; // its port refuses connections once it is closed
        closedPort = gone.port();
    }
    configure("streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" + std::to_string(closedPort) + "\n");
    drivenRelay relay(record(1));
    relay.settle();
    ASSERT_TRUE(relay.waitingToReconnect());
    // The expected text is built from the error code, so the test does not depend on how the
    // system words it.
    EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{"[RELAY 127.0.0.1:" + std::to_string(closedPort) +
                                                           " sid=1] " + socketOps::errMsg(ECONNREFUSED)});
}

TEST_F(relayTest, FailureWithABackupUrlHandsTheStreamToTheBackupUnlessItIsOnIt) {
    struct Case {
        const char *name;
        bool onBackup; // the stream is already fed by its backup source
    } cases[] = {{"source lost", false}, {"already on its backup", true}};
    for (const Case &c : cases) {
        // These records are static and SetUp runs once per test, not per case, so the second case
        // would otherwise see the first one's backup.
        backupsStarted().clear();
        // Empties the captured log too; the check below expects exactly one ERROR for each case.
        log.take();
        fakeUpstream up;
        const std::string backupURL = "http://backup.example.org/";
        configure("streamid_4=4\nstreamrelayurl_4=" + up.url() + "\nstreambackupurl_4=" + backupURL + "\n");
        streamData *fedByBackup = nullptr;
        if (c.onBackup)
            fedByBackup =
                streamData::createStreamV1("", 4, "", "", {}, "127.0.0.1", 0, urlUtils::urlBuilder(),
                                           utf8(up.url()), utf8(backupURL), 0, 0, true, true);
        // Makes sure the setup took hold, since the rest of the case means nothing if the stream
        // is not fed the way the row says.
        ASSERT_EQ(streamData::isBackupStream(4), c.onBackup) << c.name;
        drivenRelay relay(record(4));
        relay.settle();
        answer(up, "HTTP/1.1 404 Not Found\r\n\r\n");
        relay.settle();

        EXPECT_EQ(log.texts("ERROR"),
                  std::vector<std::string>{prefixOf(up, "/", 4) +
                                           "Source responded with error [HTTP/1.1 404 Not Found]"})
            << c.name;
        // The status stays 1 in both cases, even where the relay itself has ended and the backup
        // has taken over, so a start does not put a second relay beside it.
        EXPECT_EQ(relayStatus(4), 1) << c.name;
        if (c.onBackup) {
            // A stream already on its backup has nothing further to fall over to, so its relay
            // keeps trying the main source.
            EXPECT_TRUE(relay.waitingToReconnect()) << c.name;
            EXPECT_TRUE(backupsStarted().empty()) << c.name;
            // Removes the stream made for this case, because streams are held globally and
            // TearDown does not clear them.
            streamData::killSource(4);
            streamData::streamSourceLost("", fedByBackup);
            continue;
        }
        EXPECT_TRUE(relay.driver->done) << c.name;
        ASSERT_EQ(backupsStarted().size(), 1u) << c.name;
        EXPECT_EQ(backupsStarted()[0].streamID, 4u);
        EXPECT_EQ(backupsStarted()[0].backupURL, backupURL);
        EXPECT_EQ(backupsStarted()[0].bitrate, 0);
        EXPECT_EQ(backupsStarted()[0].contentType, "");
    }
}

TEST_F(relayTest, FailureWithoutABackupWaitsTheReconnectTimeThenTriesAgain) {
    fakeUpstream up;
    // configure writes relayreconnecttime=0 first, and this later line overrides it.
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\nrelayreconnecttime=30\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(up, "HTTP/1.1 404 Not Found\r\n\r\n");
    relay.settle();
    ASSERT_TRUE(relay.waitingToReconnect());
    EXPECT_EQ(relay.driver->last.timeoutSeconds, 30);
    // Slices during the wait ask for the rest of it and do nothing else.
    relay.settle();
    EXPECT_TRUE(relay.waitingToReconnect());
    // The rest of the wait depends on the time that has passed, so a range is checked. It may not
    // fall to 0 while the wait is still running.
    EXPECT_LE(relay.driver->last.timeoutSeconds, 30);
    EXPECT_GE(relay.driver->last.timeoutSeconds, 1);
    EXPECT_EQ(log.texts("INFO").size(), 1u);

    // The wait is measured against the current option, not the value it began with, so lowering it
    // to 0 ends a wait already under way.
    globalConfig().setOption("relayreconnecttime", "0"); // the wait is over
    relay.retryNow();
    EXPECT_EQ(log.texts("INFO").back(), prefixOf(up, "/", 1) + "Connecting to source relay [attempt #2]");
    EXPECT_EQ(answer(up, "ICY 200 OK\r\n\r\n"), expectedRequest("/"));
    EXPECT_TRUE(backupsStarted().empty());
}

TEST_F(relayTest, AfterALostUpstreamFailuresBackOffFromOneSecondUpToTheReconnectTime) {
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\nrelayreconnecttime=3\n");
    auto *connector = new protocol_relay(record(1), 0);
    // Has to be called before the first slice. It switches the waits from the fixed reconnect time
    // to a back-off that starts at one second.
    connector->recoverFromLostUpstream();
    drivenRelay relay(connector);
    relay.settle();
    // Each failure's wait: 1 s, 1 s, 2 s (attempts 1 s, 2 s, 4 s after the loss), then 4 s held to
    // relayreconnecttime.
    const int waits[] = {1, 1, 2, 3};
    for (int attempt = 0; attempt < 4; ++attempt) {
        answer(up, "HTTP/1.1 404 Not Found\r\n\r\n");
        relay.settle();
        ASSERT_TRUE(relay.waitingToReconnect()) << attempt;
        EXPECT_EQ(relay.driver->last.timeoutSeconds, waits[attempt]) << attempt;
        EXPECT_EQ(relay.driver->last.timeoutMicroseconds, 0) << attempt;
        if (attempt == 3)
            break;
        // Early slices ask for the rest of the wait; the attempt comes once it is over.
        relay.settle();
        ASSERT_TRUE(relay.waitingToReconnect()) << attempt;
        // The back-off runs on real time, so the test sleeps through 1, 1 and 2 seconds, with 50
        // ms on top so that the wait is surely over.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * waits[attempt] + 50));
        relay.settle();
        // The loop counts from 0 and the first attempt was #1, so the failure in round 0 is
        // followed by attempt #2.
        EXPECT_EQ(log.texts("INFO").back(), prefixOf(up, "/", 1) + "Connecting to source relay [attempt #" +
                                                std::to_string(attempt + 2) + "]");
    }
}

TEST_F(relayTest, AnUpstreamThatAnswersAgainAfterSilentAttemptsIsBackedOffFromOneSecondAgainOnce) {
    fakeUpstream up;
    // A reconnect time of 8 leaves room for the back-off to grow: without the new start the fourth
    // wait would be 4 seconds, which a limit of 3 would have cut short.
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\nrelayreconnecttime=8\n");
    auto *connector = new protocol_relay(record(1), 0);
    connector->recoverFromLostUpstream();
    drivenRelay relay(connector);
    relay.settle();
    // Three attempts that reach no one (closed without a byte), then the restarted upstream answers (no
    // stream yet): the back-off starts from 1 s again.
    struct Step {
        const char *reply;
        int wait;
    };
    // An empty reply closes the connection without a byte and lets the back-off go on growing. The
    // 404 is a failure too, but it shows that the upstream is alive, so the wait drops from 2
    // seconds back to 1.
    const Step steps[] = {{"", 1}, {"", 1}, {"", 2}, {"HTTP/1.1 404 Not Found\r\n\r\n", 1}};
    for (const Step &step : steps) {
        answer(up, step.reply);
        relay.settle();
        ASSERT_TRUE(relay.waitingToReconnect()) << step.wait;
        EXPECT_EQ(relay.driver->last.timeoutSeconds, step.wait);
        // step is a reference into the array, so its address tells the last entry apart; after
        // that one there is no need to sleep.
        if (&step == &steps[3])
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * step.wait + 50));
        relay.settle();
    }
}

TEST_F(relayTest, RetryTakesTheRelayUrlFromTheConfigurationAgain) {
    fakeUpstream first, second;
    configure("streamid_1=1\nstreamrelayurl_1=" + first.url("/one") + "\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(first, "HTTP/1.1 404 Not Found\r\n\r\n");
    relay.settle();
    ASSERT_TRUE(relay.waitingToReconnect());
    // The relay was made from a record that still holds the first URL, so reaching the second
    // upstream proves that the retry reads the configuration again.
    globalConfig().setOption("streamrelayurl_1", utf8(second.url("/two"))); // an admin change meanwhile
    relay.retryNow();
    EXPECT_EQ(answer(second, "ICY 200 OK\r\n\r\n"), expectedRequest("/two"));
    relay.settle();
    ASSERT_EQ(readersMade().size(), 1u);
    EXPECT_EQ(readersMade()[0].port, second.port());
    EXPECT_EQ(log.texts("INFO").back(),
              prefixOf(second, "/two", 1) + "Connecting to source relay [attempt #2]");
}

TEST_F(relayTest, ShutdownEndsAWaitingRelayAndKeepsItsStatus) {
    fakeUpstream up;
    // With 30 seconds to wait, nothing but the shutdown can end the relay within this test.
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\nrelayreconnecttime=30\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(up, "HTTP/1.1 404 Not Found\r\n\r\n");
    relay.settle();
    ASSERT_TRUE(relay.waitingToReconnect());
    setRunState(1);
    relay.settle();
    // The run state is global, so it is put back before the checks and later tests do not start in
    // a shutdown.
    setRunState(0);
    EXPECT_TRUE(relay.driver->done);
    // A shutdown leaves the status at 1, while a requested stop sets it to 0.
    EXPECT_EQ(relayStatus(1), 1);
}

TEST_F(relayTest, StartGoesByTheRelayStatus) {
    struct Case {
        const char *name;
        int status; // -1: no entry
        bool makesRelay;
    } cases[] = {{"no entry", -1, true},
                 {"none wanted", 0, true},
                 {"stop requested", 2, false},
                 {"running", 1, false}};
    fakeUpstream up;
    configure("streamid_4=4\nstreamrelayurl_4=" + up.url() + "\n");
    for (const Case &c : cases) {
        // A copy, so changing the stream id for the row without an entry does not touch the
        // configuration.
        config::streamConfig r = record(4);
        if (c.status < 0)
            r.streamID = 9; // a stream that never had a relay
        else
            streamData::setRelayStatus(4, c.status);
        // No worker runs here: a relay that is made is refused, deleted, and gives its status back.
        startRelay(r);
        // A relay that was made has already given its status back, which leaves 0. With status 2
        // no relay is made, but the status turns to 1: the start withdraws the pending stop, and
        // the relay that is already there carries on.
        EXPECT_EQ(relayStatus(r.streamID), c.makesRelay ? 0 : 1) << c.name;
    }
}

} // namespace
