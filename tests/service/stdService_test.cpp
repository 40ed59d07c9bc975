/*
 * Runs the service frame against a fake configuration, a fake application and fake log elements,
 * so exit codes, passes and log routing can be checked without real files or a console. A test
 * scripts the passes, runWith drives the frame, and every line written lands in one tagged list.
 * The fakes share global state, which SetUp clears before a run; a test that runs the frame twice
 * must call SetUp in between or reset the parts it uses.
 */
#include "service/stdService.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What the frame asks of its configuration, with the answers a test sets.
struct fakeConfig {
    // Grows with each load, so a run of two passes leaves the same argument here twice.
    serviceArgList loaded;
    uniString::utf8 logFileValue;
    bool screenLogValue = false;
    bool throwOnScreenLog = false;
    std::map<std::string, std::string> optionsSet;

    // Consumes the first argument and returns the rest, which the frame treats as bad parameters:
    // {"a.conf", "b", "c"} leaves b and c.
    serviceArgList loadFromCommandLine(const serviceArgList &args) {
        if (args.empty())
            return {};
        loaded.push_back(args.front());
        return serviceArgList(args.begin() + 1, args.end());
    }
    uniString::utf8 logFile() const { return logFileValue; }
    bool screenLog() const {
        if (throwOnScreenLog)
            throw std::runtime_error("screenLog failed");
        return screenLogValue;
    }
    static const uniString::utf8 &serviceName() {
        static const uniString::utf8 name("qv_diri2");
        return name;
    }
    int logRotates() const { return 7; }
    bool logArchive() const { return true; }
    // Recorded in a map of plain strings, so a test can compare everything the frame set in one
    // go.
    void setOption(const uniString::utf8 &name, const uniString::utf8 &value) {
        optionsSet[name.toStdString()] = value.toStdString();
    }
    std::vector<std::string> deferred;
    void addDeferredMessage(const uniString::utf8 &text) { deferred.push_back(text.toStdString()); }
};

fakeConfig theFakeConfig;

// Every line any element wrote, tagged with the element ("console:" or the file name).
std::mutex recordLock;
std::vector<std::string> recorded;

// Swapping empties the shared list under the lock, so a second call returns just the lines written
// since the first.
std::vector<std::string> takeRecorded() {
    std::lock_guard<std::mutex> g(recordLock);
    std::vector<std::string> out;
    out.swap(recorded);
    return out;
}

class recordingElement : public KTQ_logger::logger_element {
public:
    explicit recordingElement(std::string tag) : m_tag(std::move(tag)) {}
    void install() override {}
    void uninstall() override {}
    void log(const KTQ_logger::message &m) override {
        std::lock_guard<std::mutex> g(recordLock);
        // The line has the form tag:type:text, which lets one ordered list show both which element
        // received a message and in what order.
        recorded.push_back(m_tag + ":" + m.typeText.toStdString() + ":" + m.text().toStdString());
    }

private:
    std::string m_tag;
};

// Holds the arguments of one fakeFile call that succeeded, copied to plain strings for comparison.
struct fileRequest {
    std::string name, file, fallback;
    int rotations;
    bool archive;
    int64_t interval;
};
std::vector<fileRequest> fileRequests;
bool reportFallback = false;
bool failFileElement = false;

KTQ_logger::logger_element *fakeConsole(const uniString::utf8 &name) {
    return new recordingElement("console(" + name.toStdString() + ")");
}

KTQ_logger::logger_element *fakeFile(const uniString::utf8 &name, const uniString::utf8 &file,
                                     const uniString::utf8 &fallback, bool &usedFallback, int rotations,
                                     bool archive, int64_t interval) {
    // Thrown before the request is recorded, so a failed opening leaves no entry in fileRequests.
    if (failFileElement)
        throw std::runtime_error("Logger could not open the log file \"" + file.toStdString() + "\"");
    fileRequests.push_back(
        {name.toStdString(), file.toStdString(), fallback.toStdString(), rotations, archive, interval});
    // Tells the caller which path was taken; the element's tag below follows the same flag, so
    // recorded lines name the file really used.
    usedFallback = reportFallback;
    return new recordingElement(reportFallback ? fallback.toStdString() : file.toStdString());
}

// The application: each pass runs the next scripted step.
struct script {
    std::vector<std::function<int(stdServiceBase &)>> passes;
    size_t next = 0;
    int appsMade = 0;
};
script theScript;

struct fakeApp {
    // Counts constructions, which shows that one application object serves all passes of a run.
    fakeApp() { ++theScript.appsMade; }
    int go(stdServiceBase &service) {
        // Running out of steps ends the run with 0, so a test that cares only about the logger
        // needs no script.
        if (theScript.next >= theScript.passes.size())
            return 0;
        // next is advanced before the step runs, so a step that throws still counts as started.
        return theScript.passes[theScript.next++](service);
    }
};

class StdService : public ::testing::Test {
protected:
    void SetUp() override {
        // The factories go in before any run, so the frame gets recording elements where it would
        // otherwise create console and file ones.
        previous = setLogElementFactories({&fakeConsole, &fakeFile});
        theFakeConfig = fakeConfig();
        theFakeConfig.logFileValue = "/var/log/test.log";
        theScript = script();
        fileRequests.clear();
        reportFallback = false;
        failFileElement = false;
        // Discards lines left by an earlier run, which would otherwise appear at the front of the
        // next comparison.
        takeRecorded();
        // A finished run leaves the event set, so it is cleared here to give each test the same
        // start.
        stopEvent.reset();
    }
    void TearDown() override {
        KTQ_logger::destroySystemLogger();
        setLogElementFactories(previous);
    }

    int runWith(const serviceArgList &args) { return runService<fakeApp, fakeConfig>(args); }

    logElementFactories previous{};
};

} // namespace

// Gives the frame the one global configuration, so what a test or a scripted pass changes in it is
// seen by the frame's next call.
template <> fakeConfig &serviceConfig<fakeConfig>() { return theFakeConfig; }

TEST_F(StdService, PassRepeatsOnlyOn45AndLogsThroughTheFileElement) {
    theScript.passes = {
        [](stdServiceBase &) {
            EXPECT_NE(systemLogger.load(), nullptr);
            // A wait of 0 only polls: false means the event is not set, so the pass starts without
            // a pending stop.
            EXPECT_FALSE(stopEvent.syncObjectTimedWait(0));
            logInfo("first pass");
            stopEvent.set(); // reset again by the next pass
            return 45;
        },
        [](stdServiceBase &) {
            EXPECT_FALSE(stopEvent.syncObjectTimedWait(0));
            logInfo("second pass");
            return 0;
        },
    };
    EXPECT_EQ(runWith({"my.conf"}), 0);
    EXPECT_EQ(theScript.next, 2u);
    EXPECT_EQ(theScript.appsMade, 1);
    // The arguments are loaded again for the second pass, which is why the same name appears
    // twice.
    EXPECT_EQ(theFakeConfig.loaded, (serviceArgList{"my.conf", "my.conf"}));
    EXPECT_EQ(systemLogger.load(), nullptr);
    EXPECT_TRUE(stopEvent.syncObjectTimedWait(0)); // cleanup sets it
    EXPECT_EQ(takeRecorded(), (std::vector<std::string>{"/var/log/test.log:INFO:first pass",
                                                        "/var/log/test.log:INFO:second pass"}));
    ASSERT_EQ(fileRequests.size(), 2u);
    const fileRequest &r = fileRequests[0];
    EXPECT_EQ(r.name, "qv_diri2");
    EXPECT_EQ(r.file, "/var/log/test.log");
    EXPECT_EQ(r.fallback, "/tmp/qv_serv.log");
    EXPECT_EQ(r.rotations, 7);
    EXPECT_TRUE(r.archive);
    EXPECT_EQ(r.interval, 86400000);
}

TEST_F(StdService, ResultOfGoIsTheExitStatus) {
    for (int code : {0, -1, -2, 3}) {
        // A fresh script puts next back to 0; otherwise the second code's step would lie before
        // the index and never run.
        theScript = script();
        theScript.passes = {[code](stdServiceBase &) { return code; }};
        EXPECT_EQ(runWith({}), code);
        EXPECT_TRUE(theFakeConfig.loaded.empty());
    }
}

TEST_F(StdService, EscapingFailuresEndWithOnePanicLineOnTheConsole) {
    struct Case {
        serviceArgList args;
        std::function<int(stdServiceBase &)> pass;
        std::string panicLine;
        bool goCalled;
    };
    // The failure text gets one "<***> " in front. The bad-parameter text already carries its own
    // and so shows two, while a thrown int has no text and is reported as unknown.
    const Case cases[] = {
        {{"a.conf", "b", "c"}, nullptr, "<***> <***> Bad cmd line parameters: `b c '", false},
        {{}, [](stdServiceBase &) -> int { throw std::runtime_error("boom"); }, "<***> boom", true},
        {{}, [](stdServiceBase &) -> int { throw 42; }, "<***> Unknown exception", true},
    };
    for (const Case &c : cases) {
        // Each case is a complete run, so the script, the recorded lines and the stop event must
        // be renewed inside the loop.
        SetUp();
        if (c.pass)
            theScript.passes = {[&c](stdServiceBase &s) {
                logInfo("before the failure");
                return c.pass(s);
            }};
        EXPECT_EQ(runWith(c.args), -1);
        EXPECT_EQ(theScript.next, c.goCalled ? 1u : 0u);
        std::vector<std::string> expected;
        if (c.goCalled)
            expected.push_back("/var/log/test.log:INFO:before the failure");
        // The panic line is expected from the console element alone: the file element saw the
        // earlier message but must not receive this one.
        expected.push_back("console(qv_diri2):ERROR:" + c.panicLine);
        EXPECT_EQ(takeRecorded(), expected);
        EXPECT_EQ(systemLogger.load(), nullptr);
        EXPECT_TRUE(stopEvent.syncObjectTimedWait(0));
    }
}

TEST_F(StdService, UnopenableLogFileEndsTheRunWithItsText) {
    failFileElement = true;
    EXPECT_EQ(runWith({}), -1);
    EXPECT_EQ(theScript.next, 0u);
    EXPECT_EQ(takeRecorded(),
              (std::vector<std::string>{"console(qv_diri2):ERROR:<***> Logger could not open the log file "
                                        "\"/var/log/test.log\""}));
}

TEST_F(StdService, FallbackFileBecomesTheLogfileOption) {
    reportFallback = true;
    EXPECT_EQ(runWith({}), 0);
    EXPECT_EQ(theFakeConfig.optionsSet,
              (std::map<std::string, std::string>{{"logfile", "/tmp/qv_serv.log"}}));
    // The console, which does not exist yet, is told where the log went.
    ASSERT_EQ(theFakeConfig.deferred.size(), 1u);
    // rfind with position 0 tests for a prefix. The reason inside the parentheses is not compared;
    // the text after it is checked separately.
    EXPECT_EQ(theFakeConfig.deferred[0].rfind("[MAIN] Log file `/var/log/test.log' cannot be used (", 0), 0u);
    EXPECT_NE(theFakeConfig.deferred[0].find(") - logging to `/tmp/qv_serv.log' instead"), std::string::npos);

    // Clears the fallback flag, the requests and the recorded options, so the checks below concern
    // the second run alone.
    SetUp();
    theFakeConfig.logFileValue = ""; // logging off: no element, no fallback rule
    theScript.passes = {[](stdServiceBase &) {
        logInfo("nowhere");
        return 0;
    }};
    EXPECT_EQ(runWith({}), 0);
    EXPECT_TRUE(fileRequests.empty());
    EXPECT_TRUE(theFakeConfig.optionsSet.empty());
    EXPECT_TRUE(takeRecorded().empty());
}

TEST_F(StdService, UpdatingTheLogFileKeepsTheEarlierElement) {
    theScript.passes = {[](stdServiceBase &s) {
        logInfo("one");
        theFakeConfig.logFileValue = "/var/log/new.log";
        // Called inside a pass, so the new file is added to a running logger. The expected lines
        // show the notice and everything after it reaching both files, the earlier one first.
        s.startLogger(true);
        logInfo("two");
        return 0;
    }};
    EXPECT_EQ(runWith({}), 0);
    EXPECT_EQ(takeRecorded(), (std::vector<std::string>{
                                  "/var/log/test.log:INFO:one",
                                  "/var/log/test.log:INFO:[MAIN] Logger updating log file to use",
                                  "/var/log/new.log:INFO:[MAIN] Logger updating log file to use",
                                  "/var/log/test.log:INFO:two",
                                  "/var/log/new.log:INFO:two",
                              }));
}

TEST_F(StdService, UpdatingWithLoggingOffLeavesTheLoggerRunning) {
    theFakeConfig.logFileValue = "";
    theScript.passes = {[](stdServiceBase &s) {
        s.tryAddConsoleLogElements(); // screenLog false: nothing
        theFakeConfig.screenLogValue = true;
        s.tryAddConsoleLogElements();
        theFakeConfig.throwOnScreenLog = true;
        s.tryAddConsoleLogElements(); // the exception is swallowed
        // With an empty file name this adds no file element, but it must neither stop the logger
        // nor drop the console element.
        s.startLogger(true);
        logInfo("still running");
        return 0;
    }};
    EXPECT_EQ(runWith({}), 0);
    // Each line appears once, so the three calls above added a single console element: the first
    // was switched off and the third threw.
    EXPECT_EQ(takeRecorded(), (std::vector<std::string>{
                                  "console(qv_diri2):INFO:[MAIN] Logger updating log file to use",
                                  "console(qv_diri2):INFO:still running",
                              }));
}
