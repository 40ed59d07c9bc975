// The client runner: its thread drives connections, sleeps while they are idle, wakes for a queued request,
// adapts its wait while a socket is awaited, and keeps its list changes safe from other threads.
#include "httplib/httpClient_Runner.h"

#include "clientTestKit.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testKit::fakeHttpServer;

// The numeric address makes the endpoint directly, so these tests need no name look-up.
httpClient_Connection::target loopback(int port) { return {"127.0.0.1", socketOps::endpoint("127.0.0.1", port)}; }

// Results reported on the runner thread, read by the test thread.
struct results {
    // Guards the two lists and fromCallback. The runner and connection pointers are set before a
    // request is queued and not changed afterwards.
    std::mutex lock;
    std::vector<std::string> bodies, errors;
    std::string fromCallback; // what a blocking call inside a callback threw
    httpClient_Runner *runner = nullptr;
    httpClient_Connection *connection = nullptr;

    // Takes the lock itself, so a caller already holding it would deadlock: std::mutex is not
    // recursive.
    std::size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return bodies.size() + errors.size();
    }
};

// Runs on the runner's thread. When a connection is set, it first tries a blocking call on that
// connection and then one through the runner, and keeps both messages joined by a bar.
void gotResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> r, void *u) {
    results &out = *static_cast<results *>(u);
    std::string thrown;
    if (out.connection) {
        try {
            std::string body;
            refPtr<httpClient_Request> again(new httpClient_Request("127.0.0.1", out.connection->endpoint.port, "/"));
            again->execute(body, *out.connection);
        } catch (const std::logic_error &e) {
            thrown = e.what();
        }
        try {
            std::string body;
            refPtr<httpClient_Request> again(new httpClient_Request("127.0.0.1", out.connection->endpoint.port, "/"));
            again->execute(body, *out.runner);
        } catch (const std::logic_error &e) {
            thrown += std::string("|") + e.what();
        }
    }
    // Body and message are stored under one lock, so a test that sees the count rise and then
    // takes the lock finds fromCallback filled in too.
    std::lock_guard<std::mutex> g(out.lock);
    out.bodies.push_back(r->body);
    out.fromCallback = thrown;
}

// Failures count towards count() as well, so a waiting test goes on and fails on its comparison
// instead of running into the time limit.
void gotError(refPtr<httpClient_Request>, const std::string &text, void *u) {
    results &out = *static_cast<results *>(u);
    std::lock_guard<std::mutex> g(out.lock);
    out.errors.push_back(text);
}

TEST(ClientRunner, AnIdleRunnerMakesNoPassUntilARequestIsQueuedFromAnotherThread) {
    fakeHttpServer server;
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nidle");
    results out;
    // Held by pointer so that the runner can be destroyed in mid-test while the connections are
    // still referenced. The results come before it, so they outlive its thread.
    auto runner = std::make_unique<httpClient_Runner>(httpClient_Runner::selectTimeouts{1000, 100, 100});
    auto first = runner->createConnection(loopback(server.port()));
    auto second = runner->createConnection(loopback(server.port()));
    EXPECT_EQ(runner->connectionCount(), 2u);

    // Settled: both connections idle, the counter stays where it is.
    uint64_t seen = runner->passCount();
    // Two equal readings 20 ms apart are taken as settled; the loop gives up after 100 rounds,
    // about two seconds.
    for (int settle = 0; settle < 100; ++settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t now = runner->passCount();
        if (now == seen)
            break;
        seen = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runner->passCount(), seen);

    std::thread other([&] {
        // The request goes to the second connection, so the wake-up has to work for one that is
        // not first in the list.
        second->queueRequest(second->createRequest("GET", "/from-another-thread"), &gotResponse, &gotError, nullptr,
                             &out);
    });
    // This ends the queueing alone; the answer arrives later on the runner's thread, hence the
    // wait that follows.
    other.join();
    ASSERT_TRUE(fakeHttpServer::waitFor([&] { return out.count() == 1; }));
    EXPECT_EQ(out.bodies, std::vector<std::string>{"idle"});
    EXPECT_NE(server.requests().at(0).find("GET /from-another-thread HTTP/1.1\r\n"), std::string::npos);
    runner.reset(); // returns at once: the thread is woken, not waited out
    EXPECT_EQ(first->clientSocket != -1, true); // still held here, so still open
}

TEST(ClientRunner, RemovingTwiceThrowsAndAddingGivesAFreshSocket) {
    httpClient_Runner runner({1000, 100, 100});
    // No server is needed: the test looks at the socket's number and never sends a request.
    auto c = runner.createConnection(loopback(8000));
    const int before = c->clientSocket;
    runner.removeConnection(c);
    // Removal closes the socket although the test still holds the connection, so the same object
    // can be added again.
    EXPECT_EQ(c->clientSocket, -1);
    try {
        runner.removeConnection(c);
        FAIL() << "a missing connection was removed";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_"
                               "Connection, trigger> >) Connection for 127.0.0.1:8000 does not exist");
    }
    runner.addConnection(c); // the locks were released on the throw
    // Checked just for being open: the system may hand out the number that was closed a moment
    // ago, so a comparison with the old one would prove nothing.
    EXPECT_NE(c->clientSocket, -1);
    (void)before;
    EXPECT_EQ(runner.connectionCount(), 1u);
}

TEST(ClientRunner, WhileASocketIsAwaitedTheWaitGrowsToItsLargest) {
    // Declared before the runner, so it is destroyed after it and the connection has its peer to
    // the end.
    clientTestKit::scriptedPeer silent; // its backlog completes the connect; nothing ever answers
    httpClient_Runner runner({5000, 100, 100});
    auto c = runner.createConnection(loopback(silent.port()));
    refPtr<httpClient_Request> r = c->createRequest("GET", "/");
    // Both limits are set to zero so that neither ends the silent exchange before the wait has
    // grown to 5000; the final count confirms that the connection is still there.
    r->timeoutMs = 0;
    c->idleLimitMs = 0;
    // No handlers are given, as no answer is expected.
    c->queueRequest(r, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(fakeHttpServer::waitFor([&] { return runner.currentTimeout() == 5000; }));
    EXPECT_EQ(runner.connectionCount(), 1u);
}

TEST(ClientRunner, BlockingCallsFromACallbackThrowInsteadOfWaitingForever) {
    fakeHttpServer server;
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\ncb");
    // Must outlive the runner, whose thread writes into it, so it is declared first.
    results out;
    httpClient_Runner runner({1000, 100, 100});
    auto c = runner.createConnection(loopback(server.port()));
    out.runner = &runner;
    // Setting this pointer is what makes gotResponse try its blocking calls; it has to happen
    // before the request is queued.
    out.connection = c.get();
    c->queueRequest(c->createRequest("GET", "/"), &gotResponse, &gotError, nullptr, &out);
    ASSERT_TRUE(fakeHttpServer::waitFor([&] { return out.count() == 1; }));
    std::lock_guard<std::mutex> g(out.lock);
    const std::string text =
        "httpClient_Request::execute() - Blocking call on the thread of the runner that would answer it";
    // The same text twice: the call on the connection and the call through the runner are both
    // refused.
    EXPECT_EQ(out.fromCallback, text + "|" + text);
}

// An fd_set commonly has room for descriptors below 1024, so a runner waiting with select would
// fail here. The test fills the low numbers to push the new sockets above that.
TEST(ClientRunner, AConnectionOnADescriptorAbove1024Completes) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200)
        GTEST_SKIP() << "the hard descriptor limit is below 1200";
    // Copied before the change, so that the soft limit can be put back for the tests that follow.
    const rlimit saved = limit;
    // Raising the soft limit up to the hard one needs no privilege, which is why just the hard
    // limit can cause a skip.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1200) {
        limit.rlim_cur = 1200;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // Started before the numbers are used up, so its listening socket is not one of the high ones.
    fakeHttpServer server;
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhigh");
    std::vector<int> fillers;
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup returns the lowest free number, so once everything through 1030 is taken, the next
    // socket must lie above 1024.
    for (int fd = ::dup(devnull); fd >= 0 && fd <= 1030; fd = ::dup(devnull))
        fillers.push_back(fd);
    {
        // The inner block destroys the runner before the fillers are closed and the limit is
        // lowered again.
        httpClient_Runner runner({1000, 100, 100});
        auto c = runner.createConnection(loopback(server.port()));
        EXPECT_GT(c->clientSocket, 1024);
        std::string body;
        refPtr<httpClient_Request> r(new httpClient_Request("127.0.0.1", server.port(), "/"));
        // This call makes a connection of its own, next to the one created above, so a full
        // exchange runs among the high numbers.
        r->execute(body, runner);
        EXPECT_EQ(body, "high");
        runner.removeConnection(c);
    }
    for (int fd : fillers)
        ::close(fd);
    ::close(devnull);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
