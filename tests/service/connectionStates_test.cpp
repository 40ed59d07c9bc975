// The shared "read one line, then go on" and "send this buffer, then go on" states, driven the way a worker
// drives a handler: slice, wait on what it asks for, slice again.
#include "service/connectionStates.h"

#include "config/config.h"
#include "foundation/monotonicClock.h"
#include "service/logPrefix.h"
#include "tests/service/loopbackPair.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

namespace {

// Echoes each line back as "got <line>" until it reads "bye", then ends.
class echoHandler : public runnable, public connectionStates<echoHandler> {
public:
    explicit echoHandler(socketOps::tSOCKET s) : connectionStates(s, srcAddrLogString("127.0.0.1", 0)) {
        m_state = &echoHandler::state_Start;
    }
    timeSliceResult timeSlice() override { return runState(); }
    uniString::utf8 name() const override { return "echoHandler"; }

    std::vector<std::string> lines;

private:
    timeSliceResult state_Start() {
        readLineThen(&echoHandler::state_GotLine);
        return again();
    }
    timeSliceResult state_GotLine() {
        lines.push_back(m_lineBuffer.toStdString());
        if (m_lineBuffer.toStdString() == "bye\r\n")
            return finished();
        sendThen("got " + m_lineBuffer.toStdString(), &echoHandler::state_Start);
        return again();
    }
};

// Slices until the handler is done, waiting on what each slice asks for, like a worker would.
void drive(runnable &r, int maxSlices = 10000) {
    for (int i = 0; i < maxSlices; ++i) {
        const runnable::timeSliceResult res = r.timeSlice();
        if (res.done)
            return;
        if (res.runAgainNow)
            continue;
        std::vector<pollfd> fds;
        for (int fd : res.readSockets)
            fds.push_back({fd, POLLIN, 0});
        for (int fd : res.writeSockets)
            fds.push_back({fd, POLLOUT, 0});
        ASSERT_FALSE(fds.empty()) << "a waiting state names its socket";
        EXPECT_GE(res.timeoutSeconds, 1);
        ::poll(fds.data(), fds.size(), 5000);
    }
    FAIL() << "handler did not finish";
}

TEST(ConnectionStates, ReadsWholeLinesSendsRepliesAndMovesOn) {
    globalConfig().clearAll();
    loopbackPair p;
    const int far = p.far;
    p.writeFar("one\r\ntw");
    echoHandler *h = new echoHandler(p.near);
    p.near = -1; // the handler owns it now

    // The second line is incomplete: the handler must wait for the rest, not take half a line.
    for (int i = 0; i < 50; ++i) {
        const auto res = h->timeSlice();
        if (!res.runAgainNow && h->lines.size() == 1 && res.readSockets.size() == 1)
            break;
    }
    ASSERT_EQ(h->lines.size(), 1u);
    p.writeFar("o\r\nbye\r\nafter");
    drive(*h);
    EXPECT_EQ(h->lines, (std::vector<std::string>{"one\r\n", "two\r\n", "bye\r\n"}));
    delete h; // closes the socket

    std::string back;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(far, buf, sizeof(buf));
        if (n <= 0)
            break;
        back.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, "got one\r\ngot two\r\n");
}

// Reads a head of lines under the overall head limit, its clock started as the test says.
class headHandler : public runnable, public connectionStates<headHandler> {
public:
    headHandler(socketOps::tSOCKET s, long headStarted)
        : connectionStates(s, srcAddrLogString("127.0.0.1", 0)) {
        startHeadClock(headStarted);
        m_state = &headHandler::state_Start;
    }
    timeSliceResult timeSlice() override { return runState(); }
    uniString::utf8 name() const override { return "headHandler"; }
    bool traceSharedStates() const { return true; }
    long started() const { return m_headStarted; }

private:
    friend class connectionStates<headHandler>;
    timeSliceResult state_Start() {
        readLineThen(&headHandler::state_Start);
        return again();
    }
};

// A peer dripping bytes slowly keeps the socket active; the head's age alone ends it, with the usual text.
TEST(ConnectionStates, HeadMustBeCompleteWithinOneLimitFromItsFirstByte) {
    globalConfig().clearAll();
    globalConfig().setOption("microserverdebug", "1");
    const long now = monotonicClock::seconds();
    struct Case {
        long startedAgo; // -1: the clock starts at the first byte
        bool endsNow;
    } const cases[] = {{40, true}, {31, true}, {5, false}, {-1, false}};
    for (const Case &c : cases) {
        loopbackPair p;
        p.writeFar("G");
        headHandler h(p.near, c.startedAgo < 0 ? 0 : now - c.startedAgo);
        p.near = -1;
        std::string error;
        runnable::timeSliceResult res;
        try {
            res = h.timeSlice();
            res = h.timeSlice();
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        EXPECT_EQ(!error.empty(), c.endsNow) << c.startedAgo;
        if (c.endsNow) {
            EXPECT_NE(error.find("Timeout waiting for data ("), std::string::npos) << error;
            continue;
        }
        // Still waiting: never longer than what is left of the head's time.
        EXPECT_GE(res.timeoutSeconds, 1);
        EXPECT_LE(res.timeoutSeconds, c.startedAgo < 0 ? 30 : 30 - c.startedAgo + 1);
        if (c.startedAgo < 0) {
            EXPECT_NE(h.started(), 0); // the first byte started the clock
        }
    }
    globalConfig().clearAll();
}

} // namespace
