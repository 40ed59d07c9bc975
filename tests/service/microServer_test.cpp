// Listening sockets driven pass by pass (no worker, so every accepted connection is refused scheduling and
// closed): opening and its failure text, the listening lines, one accept per pass, the stop, and the
// one-second back-off while the process has no descriptor left.
#include "service/microServer.h"

#include "config/config.h"
#include "service/runState.h"
#include "sniffTestKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

using namespace sniffTestKit;

namespace {

// The listeners here open on loopback ports, and the tests call timeSlice by hand, then read the
// result it returns: the sockets to wait on, the timeout and the done flag. A client that sees its
// stream end is the proof that its connection was accepted. The log capture is made before the
// listener, because the constructor already writes the listening line. Run state, descriptor limit
// and configuration belong to the whole process, so a test that changes one puts it back before
// its checks.
bool eventuallyClosed(client &c) {
    std::string ignored;
    return c.readToEnd(ignored);
}

} // namespace

TEST(microServer, ListeningLineFollowsTheKindInItsTestOrder) {
    struct Case {
        unsigned kind;
        const char *text;
    };
    // Kinds that carry two bits show which one wins: 6 is 4+2 and reads as flash policy, 10 is 8+2
    // and reads as legacy, 9 is 8+1 and reads as source. 3 is 1+2 and has a text of its own.
    const Case cases[] = {
        {0, "Listening for connections on port "},
        {1, "Listening for client connections on port "},
        {2, "Listening for legacy source connections on port "},
        {3, "Listening for source and client connections on port "},
        {4, "Listening for flash policy server connection on port "},
        {8, "Listening for source connections on port "},
        {6, "Listening for flash policy server connection on port "},
        {10, "Listening for legacy source connections on port "},
        {9, "Listening for source connections on port "},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(microServer::listeningText(c.kind), c.text) << "kind " << c.kind;
}

TEST(microServer, OpenLogsTheLineAndSetAllowConnectLogsAgain) {
    capturedLog log;
    const int port = freePort();
    // The mask and the kind are separate arguments: getAllowConnect gives back the mask 0x07,
    // while the last argument, 1, picks the text that is logged.
    microServer server("127.0.0.1", port, microServer::allowConnect_t(0x07), 1);
    EXPECT_EQ(server.getAllowConnect(), 0x07u);
    server.setAllowConnect(microServer::allowConnect_t(0x17), 8);
    EXPECT_EQ(server.getAllowConnect(), 0x17u);
    const std::string p = std::to_string(port);
    EXPECT_EQ(log.texts("INFO"), (std::vector<std::string>{
                                     "[MICROSERVER] Listening for client connections on port " + p,
                                     "[MICROSERVER] Listening for source connections on port " + p,
                                 }));
    EXPECT_EQ(server.name(), uniString::utf8("microServer"));
}

TEST(microServer, BusyPortThrowsWithTheLowerCasedReason) {
    const int port = freePort();
    // Stays alive to the end of the test, so the port is still held when the second listener tries
    // it.
    microServer first("127.0.0.1", port, microServer::allowConnect_t(0x07), 1);
    try {
        microServer second("127.0.0.1", port, microServer::allowConnect_t(0x07), 1);
        FAIL() << "a second listener on one port opened";
    } catch (const std::runtime_error &e) {
        const std::string text = e.what();
        const std::string head = "[MICROSERVER] Error opening port " + std::to_string(port) + " because ";
        // rfind from position 0 is a starts-with test. It must be an ASSERT, since the substr
        // below would throw on a text shorter than the head.
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        const std::string reason = text.substr(head.size());
        EXPECT_NE(reason.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << reason;
        EXPECT_NE(reason.find("address already in use"), std::string::npos) << reason;
        // Only the reason is checked for capitals, because the fixed head has its own.
        for (char c : reason)
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << reason;
    }
}

TEST(microServer, TakesEveryWaitingConnectionInOnePassAndWaitsOnItsSocket) {
    const int port = freePort();
    microServer server("127.0.0.1", port, microServer::allowConnect_t(0x17), 3);
    // Blocking connects: all three wait in the queue before the pass.
    std::vector<std::unique_ptr<client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<client>(port));

    const runnable::timeSliceResult r = server.timeSlice();
    EXPECT_FALSE(r.done);
    // All three connections are taken in this one call, so the listener has no cause to ask for
    // another pass at once.
    EXPECT_FALSE(r.runAgainNow);
    EXPECT_EQ(r.readSockets.size(), 1u);
    EXPECT_TRUE(r.writeSockets.empty());
    EXPECT_LE(r.timeoutSeconds, 0);
    // No worker takes the connections, so the pass closes them all.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(eventuallyClosed(*clients[i])) << "client " << i + 1;
    // Nothing pending: still just waiting on the socket.
    const runnable::timeSliceResult idle = server.timeSlice();
    EXPECT_EQ(idle.readSockets.size(), 1u);
    EXPECT_FALSE(idle.done);
}

TEST(microServer, StopsAtTheFirstPassAfterTheRunStateLeavesRunning) {
    const int port = freePort();
    // Held by pointer so that the listener can be destroyed at a chosen moment, before the connect
    // below.
    auto server = std::make_unique<microServer>("127.0.0.1", port, microServer::allowConnect_t(0x07), 1);
    setRunState(1);
    const runnable::timeSliceResult r = server->timeSlice();
    // Reset before the checks, so no later test starts with a server that is already stopping.
    setRunState(0);
    EXPECT_TRUE(r.done);
    server.reset(); // what the worker does with a done runnable
    // The client's constructor throws when it cannot connect, which shows that destroying the
    // listener closed its socket.
    EXPECT_THROW(client c(port), std::runtime_error);
}

TEST(microServer, OutOfDescriptorsBacksOffOnATimerThenAccepts) {
    const int port = freePort();
    microServer server("127.0.0.1", port, microServer::allowConnect_t(0x07), 1);
    // Connects before the limit drops, because the client needs a descriptor too. The kernel
    // completes the connection in the listen queue, so it can wait there without an accept.
    client waiting(port);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit, so the accept cannot get one.
    const int lowestFree = ::fcntl(0, F_DUPFD, 0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // The limit is one above the highest number a new descriptor may get. If 9 is the lowest free,
    // a limit of 9 leaves 0 to 8, all in use, and accept fails.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    const runnable::timeSliceResult starved = server.timeSlice();
    // A second starved pass must give the same answer as the first, so the back-off holds for as
    // long as the shortage does.
    const runnable::timeSliceResult starvedAgain = server.timeSlice();
    // Restored before any check, so a failure cannot leave the rest of the process short of
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    for (const runnable::timeSliceResult &r : {starved, starvedAgain}) {
        EXPECT_FALSE(r.done);
        EXPECT_TRUE(r.readSockets.empty()) << "a listener that cannot accept must not wait on its socket";
        EXPECT_EQ(r.timeoutSeconds, microServer::backOffSeconds);
        EXPECT_EQ(microServer::backOffSeconds, 1);
    }
    // The failed accepts left the connection in the queue; the peer has noticed nothing.
    EXPECT_FALSE(waiting.closedNow());

    // Called at once, without waiting out the second: a pass that can accept again drops the timer
    // and returns to waiting on its socket.
    const runnable::timeSliceResult freed = server.timeSlice();
    EXPECT_EQ(freed.readSockets.size(), 1u);
    EXPECT_LE(freed.timeoutSeconds, 0);
    EXPECT_TRUE(eventuallyClosed(waiting));
}

TEST(microServer, NameLookupsKeepTheAddressWhenNoNameComesBack) {
    // 127.0.0.1 resolves on every host; either way the listener accepts and hands on without failing.
    globalConfig().setOption("namelookups", "1");
    const int port = freePort();
    microServer server("127.0.0.1", port, microServer::allowConnect_t(0x07), 1);
    client c(port);
    const runnable::timeSliceResult r = server.timeSlice();
    globalConfig().setOption("namelookups", "0");
    EXPECT_EQ(r.readSockets.size(), 1u);
    EXPECT_TRUE(eventuallyClosed(c));
}

TEST(MicroServer, LogsTheBoundPortAndRefusesPortsPastTheRange) {
    testKit::capturedLog log;
    {
        // Port 0 lets the system choose a free port, so the number in the log has to come from the
        // bound socket and not from the argument.
        microServer any("127.0.0.1", 0, microServer::allowConnect_t(0x07), 1);
        const auto lines = log.texts("INFO");
        ASSERT_EQ(lines.size(), 1u);
        const std::string head = "[MICROSERVER] Listening for client connections on port ";
        ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
        EXPECT_GT(std::stoi(lines[0].substr(head.size())), 0); // the port really bound, not 0
    }
    // Cut to 16 bits these would be usable numbers: 65536 becomes 0, 99999 becomes 34463 and -1
    // becomes 65535. The range check therefore has to come before any such conversion.
    for (const int port : {65536, 99999, -1}) {
        try {
            microServer bad("127.0.0.1", port, microServer::allowConnect_t(0x07), 1);
            // Records the failure without leaving the test, so the remaining ports are still
            // tried.
            ADD_FAILURE() << port << " opened";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind("[MICROSERVER] Error opening port " + std::to_string(port) +
                                                      " because port out of range",
                                                  0),
                      0u)
                << e.what();
        }
    }
}
