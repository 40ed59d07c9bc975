// One server run in this process: where the stream services are called, what the failure path still does,
// and setup mode's two endings. The network part runs on free loopback ports.
#include "service/qv_diri2_service.h"

#include "config/config.h"
#include "foundation/systemLogger.h"
#include "service/runState.h"
#include "service/serviceSignals.h"
#include "service/setupMode.h"
#include "service/stdService.h"
#include "service/streamServiceHooks.h"
#include "service/threadedRunner.h"
#include "sniffTestKit.h"
#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using sniffTestKit::freePort;
using runLog = testKit::capturedLog;

// Whole server runs go through app.go with a silent frame, while hooks in place of the stream
// services record when they were called and whether workers were alive. A test loads a
// configuration, starts the log capture, arranges for a stop, runs go and then compares the
// records, the log and the run state. Options, stop event, run state, hooks and PATH are shared by
// the process, so the fixture sets them up and resets them around each test.
bool has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A frame that leaves the logger to the test.
struct quietService : stdServiceUnixgeneric {
    void addPanicLogElements() override {}
    void addConsoleLogElements() override {}
    void addNormalLogElements(bool) override {}
    void preloop() override {}
    int loop(const serviceArgList &) override { return 0; }
    void startLogger(bool) override {}
};

// What the stream-service hooks saw, and whether a worker was there to take a runnable at that moment.
std::mutex callsLock;
// Guarded by callsLock, since a test may read the records while the server runs on another thread.
std::vector<std::string> calls;

struct probe : runnable {
    timeSliceResult timeSlice() override {
        timeSliceResult r;
        // Done after its first pass, so a probe that a worker takes does not stay in the schedule.
        r.done = true;
        return r;
    }
    uniString::utf8 name() const override { return "probe"; }
};

// Tests for workers by offering one something to run. If schedule accepts the probe it belongs to
// the worker and must not be touched again; if it refuses, the probe is still owned here and is
// deleted.
std::string workersNow() {
    probe *p = new probe;
    if (threadedRunner::schedule(p))
        return "+workers";
    delete p;
    return "-workers";
}

void record(const std::string &what) {
    std::lock_guard<std::mutex> g(callsLock);
    calls.push_back(what);
}

// Returns a copy made under the lock, so the caller can look through it while hooks go on
// recording.
std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> g(callsLock);
    return calls;
}

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The server looks for qv_serv.conf by its bare name, so the run has to take place in the
        // temporary folder.
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        const char *path = std::getenv("PATH");
        // Copied at once, because the pointer from getenv may no longer be valid after the setenv
        // below.
        savedPath = path ? path : "";
        ::setenv("PATH", "", 1); // no browser in setup mode
        globalConfig().clearAll();
        setRunState(0);
        stopEvent.reset();
        {
            std::lock_guard<std::mutex> g(callsLock);
            calls.clear();
        }
        streamServiceHooks hooks;
        hooks.openStreamFiles = [](const config::streamConfigs_t &streams) {
            record("open " + std::to_string(streams.size()) + " " + workersNow());
        };
        hooks.startStreamServices = [] { record("start " + workersNow()); };
        hooks.drainStreamServices = [] { record("drain " + workersNow()); };
        hooks.closeStreamFiles = [] { record("close " + workersNow()); };
        hooks.logStreamTotals = [] { record("totals"); };
        // The hooks that were installed before are kept for TearDown, so these recorders do not
        // outlast the test.
        previousHooks = setStreamServiceHooks(hooks);
    }
    void TearDown() override {
        setStreamServiceHooks(previousHooks);
        stopEvent.reset();
        setRunState(0);
        globalConfig().clearAll();
        ::setenv("PATH", savedPath.c_str(), 1);
    }

    std::string writeConfig(const std::string &name, const std::string &text) {
        return folder.write(name, text);
    }
    // Builds the common part of a configuration on fresh ports. Its cpucount=2 is what the log
    // later shows as 2 network threads, and streamid_1 is the one stream counted in "open 1".
    std::string serverConfig(const std::string &extra, bool withStream = true) {
        return "portbase=" + std::to_string(freePort()) + "\nportlegacy=" + std::to_string(freePort()) +
               "\nsrcip=127.0.0.1\ndstip=127.0.0.1\nlog=0\ncpucount=2\n" +
               (withStream ? "streamid_1=1\n" : "") + extra;
    }

    testKit::tempDir folder{"qv_run"}; // the working folder of the run
    // Initialised from folder, so it has to be declared after it.
    const std::string dir = folder.path();
    std::string savedPath;
    streamServiceHooks previousHooks;
};

} // namespace

TEST_F(ServiceRun, StreamServicesRunAtTheirPointsOfStartAndShutdown) {
    ASSERT_TRUE(
        globalConfig().load(writeConfig("a.conf", serverConfig("password=p1\nadminpassword=p2\n")), true));
    runLog log;
    stopEvent.set(); // taken at the first wait of the loop
    quietService frame;
    qv_diri2_service app;
    EXPECT_EQ(app.go(frame), 0);

    // The order is the point: draining happens while workers still run, but the files close only
    // after the workers are gone, when none can still be using a stream.
    const std::vector<std::string> want = {"open 1 +workers", "start +workers", "drain +workers",
                                           "close -workers", "totals"};
    EXPECT_EQ(recorded(), want);
    const auto lines = log.lines();
    EXPECT_TRUE(has(lines, "INFO [MAIN] Exiting threads..."));
    EXPECT_TRUE(has(lines, "INFO [MAIN] Starting 2 network threads"));
    // An ordinary run that was stopped leaves the run state at 1, unlike a stop in setup mode,
    // which puts it back to 0.
    EXPECT_EQ(getRunState(), 1);
}

TEST_F(ServiceRun, FailedStartSkipsTheServicesButShutsDownInOrder) {
    ASSERT_TRUE(globalConfig().load(
        writeConfig("a.conf", serverConfig("password=same\nadminpassword=same\n")), true));
    runLog log;
    quietService frame;
    qv_diri2_service app;
    // Two equal passwords are refused, and go reports the failed start as -2.
    EXPECT_EQ(app.go(frame), -2);

    // Neither open nor start appears, yet the three shutdown hooks do. The workers were already up
    // when the start failed, so they have to be ended before the close here too.
    const std::vector<std::string> want = {"drain +workers", "close -workers", "totals"};
    EXPECT_EQ(recorded(), want);
    const auto lines = log.lines();
    EXPECT_TRUE(has(lines, "ERROR [CONFIG] You need to specify different passwords for `adminpassword' and "
                           "`password'."));
    EXPECT_FALSE(has(lines, "INFO [MAIN] Exiting threads..."));
    // Must be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("INFO [MAIN] Shutdown", 0), 0u) << lines.back();
}

TEST_F(ServiceRun, OnlyASourcePasswordBecomesTheAdminPasswordToo) {
    // No stream of its own: a stream inheriting two equal passwords is refused.
    ASSERT_TRUE(globalConfig().load(writeConfig("a.conf", serverConfig("password=only\n", false)), true));
    runLog log;
    stopEvent.set();
    quietService frame;
    qv_diri2_service app;
    // Read at the point the stream files open, before the shutdown clears every option.
    streamServiceHooks hooks = installedStreamServiceHooks();
    // Replaces only the open hook in a copy of the installed set; the other recorders stay. It has
    // to be installed before go, which calls it.
    hooks.openStreamFiles = [](const config::streamConfigs_t &) {
        record("admin=" + globalConfig().adminPassword().toStdString());
    };
    setStreamServiceHooks(hooks);
    EXPECT_EQ(app.go(frame), 0);
    const auto seen = recorded();
    EXPECT_TRUE(has(seen, "admin=only"));
}

TEST_F(ServiceRun, StopInSetupModeReturnsZeroWithTheRunStateBackAtZero) {
    // The word "setup" is not a file name here: it selects setup mode, as "builder" does in the
    // next test.
    globalConfig().load("setup", true);
    const int port = freePort();
    globalConfig().setOption("portbase", std::to_string(port));
    runLog log;
    stopEvent.set();
    quietService frame;
    qv_diri2_service app;
    EXPECT_EQ(app.go(frame), 0);
    EXPECT_EQ(getRunState(), 0);
    // Setup mode ended by a stop never reaches the stream services, so not even the shutdown hooks
    // are called.
    EXPECT_TRUE(recorded().empty());
    const auto lines = log.lines();
    EXPECT_TRUE(has(lines, "INFO [MAIN] Stopping setup mode. Shutting down..."));
    // The token differs from run to run, so the line is matched only up to "token=".
    bool urlLine = false;
    for (const std::string &l : lines)
        urlLine =
            urlLine || (l.rfind("INFO [MAIN] Entering setup mode - Open 127.0.0.1:" + std::to_string(port) +
                                    "/setup?token=",
                                0) == 0 &&
                        l.size() > 40);
    EXPECT_TRUE(urlLine);
    EXPECT_TRUE(setupToken().empty()); // forgotten once setup mode ended
    for (const std::string &l : lines)
        EXPECT_EQ(l.find("Shutdown after"), std::string::npos) << l;
}

TEST_F(ServiceRun, FinishedSetupRestartsOnTheWrittenConfigurationWithoutASecondBanner) {
    globalConfig().load("builder", true);
    const int setupPort = freePort();
    globalConfig().setOption("portbase", std::to_string(setupPort));
    runLog log;
    quietService frame;
    qv_diri2_service app;
    // A value that none of these runs returns, so the check for 0 shows that go really finished.
    int result = 99;
    // go blocks until the server ends, so it runs on its own thread while this one plays the part
    // of the setup pages.
    std::thread run([&] { result = app.go(frame); });

    // Setup mode is up once its token exists; then "the pages" save a configuration and finish.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (setupToken().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken now, because the token is forgotten once setup mode ends, and the log line is checked
    // against it later.
    const std::string token = setupToken().toStdString();
    // The file has to be complete before the run state changes, since the change makes the server
    // leave setup mode and load it.
    writeConfig("qv_serv.conf", serverConfig("password=s1\nadminpassword=s2\n"));
    setRunState(2);
    // The first record comes from the open hook of the restarted run. Setting the stop event
    // earlier could end setup mode itself, and the server would shut down instead of restarting.
    while (recorded().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopEvent.set();
    // The join also makes result readable here, as the other thread writes it.
    run.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(getSetupCompleted(), 1);
    EXPECT_FALSE(token.empty());
    const auto lines = log.lines();
    EXPECT_TRUE(has(lines, "INFO [MAIN] Entering builder mode - Open 127.0.0.1:" + std::to_string(setupPort) +
                               "/builder?token=" + token + " in"));
    EXPECT_TRUE(has(lines, "INFO [MAIN] Stopping setup mode. Preparing for broadcasting..."));
    EXPECT_TRUE(has(lines, "INFO [MAIN] Loaded config from qv_serv.conf"));
    EXPECT_TRUE(has(lines, "INFO [MAIN] Exiting threads..."));
    // A banner has one row of 63 stars above and one below, so 2 rows mean one banner; a second
    // one after the restart would make 4.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO " + std::string(63, '*')), 2); // one banner
    EXPECT_EQ(recorded().front(), "open 1 +workers");
}
