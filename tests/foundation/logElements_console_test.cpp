// The console element: plain INFO lines on standard output, coloured lines by type, errors on standard error,
// and both failure texts. Descriptors 1 and 2 are pointed at files while a test writes.
#include "foundation/logElements.h"

#include "testDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

using KTQ_logger::message;

namespace {

// The fixed time stamp lets the tests compare whole output lines byte for byte.
message stamped(message::message_t type, const char *text) {
    message m(type, {{"msg", text}});
    m.timestamp = "2020-03-07 14:05:09";
    return m;
}

// Points descriptors 1 and 2 at two files for its lifetime.
struct capturedConsole {
    testDir dir;
    int savedOut, savedErr;
    capturedConsole() {
        // Text still buffered in stdio belongs to the real console; without these flushes it could
        // be written later into the capture files.
        fflush(stdout);
        fflush(stderr);
        savedOut = dup(1);
        savedErr = dup(2);
        int o = open(dir.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(dir.at("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // Descriptors 1 and 2 now refer to the open files themselves, so the extra descriptors can
        // go without ending the capture.
        close(o);
        close(e);
    }
    // Puts the saved descriptors back and marks them -1, so the destructor's second call does
    // nothing after an explicit one. Stdio is not flushed here: only bytes that reached
    // descriptors 1 and 2 before this call are in the files.
    void restore() {
        if (savedOut < 0)
            return;
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(savedOut);
        close(savedErr);
        savedOut = savedErr = -1;
    }
    ~capturedConsole() { restore(); }
};

struct Case {
    message::message_t type;
    std::string out, err;
};

TEST(ConsoleLogger, ColoursByTypeAndSendsErrorsToStandardError) {
    const std::string line = "2020-03-07 14:05:09\t";
    // The last row uses a value outside the named types: its type text is empty but both tabs
    // stay, giving stamp, tab, tab, "hello", uncoloured on standard output.
    const Case cases[] = {
        {message::info, line + "INFO\thello\n", ""},
        {message::error, "", "\x1b[01;31m" + line + "ERROR\thello\n\x1b[0m"},
        {message::warning, "\x1b[01;33m" + line + "WARN\thello\n\x1b[0m", ""},
        {message::debug, "\x1b[0;32m" + line + "DEBUG\thello\n\x1b[0m", ""},
        {static_cast<message::message_t>('X'), line + "\thello\n", ""},
    };
    for (const auto &c : cases) {
        // Declared outside the block so that the checks run after the capture has ended and their
        // failure messages reach the real console.
        std::string out, err;
        {
            capturedConsole cap;
            KTQ_logger::consoleLogger_element e("qv_diri2");
            e.log(stamped(c.type, "hello"));
            cap.restore();
            out = cap.dir.read("out");
            err = cap.dir.read("err");
        }
        EXPECT_EQ(out, c.out) << char(c.type);
        EXPECT_EQ(err, c.err) << char(c.type);
    }
}

// Replaces the descriptors once the base is constructed, so each failure can be provoked without
// touching the process's own 1 and 2.
struct brokenConsole : KTQ_logger::consoleLogger_element {
    brokenConsole(int out, int err) : consoleLogger_element("qv_diri2") {
        stdoutFd = out;
        stderrFd = err;
    }
};

TEST(ConsoleLogger, FailuresCarryTheSignatureText) {
    const std::string sig = "virtual void KTQ_logger::consoleLogger_element::log(const KTQ_logger::message&)";
    auto thrown = [](KTQ_logger::logger_element &e, const message &m) {
        try {
            e.log(m);
        } catch (const std::runtime_error &ex) {
            return std::string(ex.what());
        }
        // A marker instead of an exception text, so a silent success shows up as a mismatch in the
        // comparison.
        return std::string("(nothing thrown)");
    };

    brokenConsole noHandle(-1, -1);
    EXPECT_EQ(thrown(noHandle, stamped(message::info, "x")),
              sig + " Error writing to console - invalid handle");
    EXPECT_EQ(thrown(noHandle, stamped(message::error, "x")),
              sig + " Error writing to console - invalid handle");

    // A valid descriptor that refuses writes: it gets past the invalid-handle case that -1
    // triggers and fails in the write itself.
    int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    brokenConsole cannotWrite(readOnly, 2);
    EXPECT_EQ(thrown(cannotWrite, stamped(message::warning, "x")),
              sig + " Error writing to console - write issue");
    close(readOnly);
}

TEST(LogLine, EmptyKeysAreSkippedAndValuesGoOutUnescaped) {
    message m(message::info, {{"", "hidden"}, {"a", "1\t2"}, {"msg", "text\nmore"}});
    m.timestamp = "2020-03-07 14:05:09";
    EXPECT_EQ(KTQ_logger::logLine(m).toStdString(), "2020-03-07 14:05:09\tINFO\t1\t2\ttext\nmore\n");

    // With no field left, the line ends right after the type, without a trailing tab.
    message onlyEmpty(message::warning, {{"", "x"}});
    onlyEmpty.timestamp = "T";
    EXPECT_EQ(KTQ_logger::logLine(onlyEmpty).toStdString(), "T\tWARN\n");
}

} // namespace
