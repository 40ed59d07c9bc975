// Client connections beyond the reading rules: queueing checks, retries, abort, time limits (a reply
// trickled within the idle limit too), keep-alive,
// the blocking calls' queue entries, and the clock's wrap rule.
#include "clientTestKit.h"

#include "httplib/phaseClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

using namespace clientTestKit;

// Exercises a client connection around the reading of replies: which requests it accepts, how it
// shares a socket, retries, aborts and times out, and what happens to its queue when it is
// destroyed. Most tests queue a request and then alternate between runUntil(), which waits for a
// condition, and peer.write(), which hands over the next bytes; callbacks gather the results in an
// outcome. requestArrived() also reads what is pending at the peer, so it has to be called
// repeatedly to see progress. The form of queueRequest() without callbacks leaves its results on
// the request, and the last test calls phaseTimedOut() alone.
bool requestArrived(scriptedPeer &peer, std::size_t from = 0) {
    if (peer.current() >= 0)
        peer.readAll();
    return peer.received().find("\r\n\r\n", from) != std::string::npos;
}

// Compares whole texts, so "Connecting" does not count a longer status that merely contains it.
int countOf(const std::vector<std::string> &texts, const std::string &text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// No peer is needed, because the checks happen while queueing and the connection is not run.
TEST(ClientConnection, QueueingChecksHostByteForByteAndPortByValue) {
    connectionRef c = makeConnection(8000, "server1");
    outcome o;
    // The exception text starts with the signature of the overload that was called. This is the
    // form with four callbacks and a pointer; the call with only a request further down expects
    // its own, shorter signature.
    const std::string full = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, "
                             "void (*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), "
                             "void (*)(refPtr<httpClient_Request>, const std::string&, void*), void "
                             "(*)(refPtr<httpClient_Request>, const std::string&, void*), bool "
                             "(*)(refPtr<httpClient_Request>, void*), void*)";
    try {
        // Differs from the connection's host in one letter's case only, which is enough to be
        // refused.
        c->queueRequest(new httpClient_Request("Server1", 8000, "/"), &onResponse, &onError, &onStatus, &onAbortPoll, &o);
        FAIL() << "a host in another case was queued";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), full + " - IP host in request does not match connection object");
    }
    try {
        c->queueRequest(new httpClient_Request("server1", 8001, "/"));
        FAIL() << "another port was queued";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "refPtr<httpClient_Request> httpClient_Connection::queueRequest("
                                         "refPtr<httpClient_Request>) - IP port in request does not match connection "
                                         "object");
    }
    // The port is given as text with a leading zero. Its value is 8000, so it matches although the
    // characters differ from "8000".
    urlUtils::urlBuilder url(uniString::utf8("server1"), "08000", uniString::utf8("/"));
    EXPECT_NO_THROW(c->queueRequest(new httpClient_Request(url, "GET"), &onResponse, &onError, &onStatus, &o));
    EXPECT_NO_THROW(c->queueRequest(c->createRequest("GET", "/")));
    // Two requests were accepted and two refused; a size of 2 shows that the refused ones left
    // nothing in the queue.
    EXPECT_EQ(c->requests.size(), 2u);
}

TEST(ClientConnection, TwoRequestsShareOneConnectionAndReportTheirProgress) {
    scriptedPeer peer;
    connectionRef c = makeConnection(peer.port());
    outcome o;
    queue(c, o, "GET", "/one");
    // Queued before the first request has run, so it has to wait its turn behind it.
    queue(c, o, "GET", "/two");
    ASSERT_TRUE(runUntil(c, &peer, [&] { return requestArrived(peer); }));
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    // received() still holds the first request and its blank line. The condition therefore finds
    // the start of the second request and looks for a blank line only from there on.
    ASSERT_TRUE(runUntil(c, &peer, [&] {
        requestArrived(peer);
        const std::size_t two = peer.received().find("GET /two ");
        return two != std::string::npos && requestArrived(peer, two);
    }));
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
    ASSERT_TRUE(runUntil(c, &peer, [&] { return o.finished() == 2; }));
    EXPECT_EQ(peer.acceptedCount(), 1);
    // The bodies "1" and "2" also show that results come in the order of queueing.
    ASSERT_EQ(o.responses.size(), 2u);
    EXPECT_EQ(o.responses[0]->body, "1");
    EXPECT_EQ(o.responses[1]->body, "2");
    EXPECT_EQ(countOf(o.statuses, "Connecting"), 1); // the second went out on the kept connection
    EXPECT_EQ(countOf(o.statuses, "Sending request"), 2);
    EXPECT_EQ(countOf(o.statuses, "Reading response status"), 2);
    EXPECT_EQ(countOf(o.statuses, "Reading response headers"), 2);
    EXPECT_EQ(countOf(o.statuses, "Reading response body (identity encoding)"), 2);
    EXPECT_TRUE(c->connected);
}

TEST(ClientConnection, EveryAttemptFailsThenTwoStatusCallbacksAndOneError) {
    scriptedPeer peer;
    connectionRef c = makeConnection(peer.port());
    outcome o;
    refPtr<httpClient_Request> r = c->createRequest("GET", "/x");
    // Three attempts, of which the first two report their failure as a status and only the last as
    // an error.
    r->maxAttempts = 3;
    c->queueRequest(r, &onResponse, &onError, &onStatus, &onAbortPoll, &o);
    // Each round waits for a new accept, so a retry has to open a fresh socket. The sum of failure
    // statuses and final results then equals the number of attempts made: 1 + 0, 2 + 0, and 2 + 1
    // after the third.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(runUntil(c, &peer, [&] { return peer.acceptedCount() == attempt; }));
        peer.write("garbage\r\n"); // waits in the new connection until the client reads its reply
        ASSERT_TRUE(runUntil(c, &peer, [&] {
            return countOf(o.statuses, "Badly formed server response") + o.finished() == attempt;
        })) << ::testing::PrintToString(o.statuses);
    }
    EXPECT_EQ(countOf(o.statuses, "Badly formed server response"), 2);
    ASSERT_EQ(o.errors, std::vector<std::string>{"Badly formed server response"});
    EXPECT_TRUE(o.responses.empty());
    EXPECT_EQ(c->requests.size(), 0u);
    // The count of 1 is the local r.
    EXPECT_EQ(r->referenceCount(), 1); // the connection let go of it
}

// With no attempt left, the failure goes to the error callback alone. The status list is checked
// for the same text to show that it was not reported twice. There is no peer to run, hence the
// null pointer.
TEST(ClientConnection, RefusedConnectWithOneAttemptIsOnlyAnError) {
    connectionRef c = makeConnection(testRefusedPort());
    outcome o;
    queue(c, o);
    ASSERT_TRUE(runUntil(c, nullptr, [&] { return o.finished() == 1; }));
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], socketOps::errMsg(ECONNREFUSED));
    EXPECT_EQ(countOf(o.statuses, o.errors[0]), 0);
}

TEST(ClientConnection, AnAbortPollThatSaysNoFailsTheAttemptAndIsRetried) {
    scriptedPeer peer;
    connectionRef c = makeConnection(peer.port());
    outcome o;
    refPtr<httpClient_Request> r = c->createRequest("GET", "/x");
    // Two attempts let the abort be seen both ways: as a status after the first and as the error
    // after the second.
    r->maxAttempts = 2;
    c->queueRequest(r, &onResponse, &onError, &onStatus, &onAbortPoll, &o);
    ASSERT_TRUE(runUntil(c, &peer, [&] { return requestArrived(peer); }));
    // Set only after the request has arrived, so the first attempt is aborted while it waits for a
    // reply. The answer stays false, which makes the second attempt fail as well.
    o.abortAnswer = false;
    ASSERT_TRUE(runUntil(c, &peer, [&] { return o.finished() == 1; }));
    // "User abort" being the last status means that the second attempt reported none of its own,
    // not even "Connecting", before it failed.
    EXPECT_EQ(o.statuses.back(), "User abort");
    EXPECT_EQ(countOf(o.statuses, "User abort"), 1);
    EXPECT_EQ(o.errors, std::vector<std::string>{"User abort"});
}

TEST(ClientConnection, ASilentServerTimesOutAndAnIdleOneHitsTheIdleLimit) {
    {
        scriptedPeer peer;
        connectionRef c = makeConnection(peer.port());
        outcome o;
        refPtr<httpClient_Request> r = c->createRequest("GET", "/x");
        // The peer accepts but sends nothing, so the request's own limit of 200 ms has to end the
        // wait. The expected text is "Timeout", not the "Connect timeout" of a connection that was
        // not established.
        r->timeoutMs = 200;
        c->queueRequest(r, &onResponse, &onError, &onStatus, &onAbortPoll, &o);
        ASSERT_TRUE(runUntil(c, &peer, [&] { return o.finished() == 1; }));
        EXPECT_EQ(o.errors, std::vector<std::string>{"Timeout"});
        EXPECT_GE(peer.acceptedCount(), 1);
    }
    {
        // No request limit, but nothing arrives for longer than the idle limit.
        scriptedPeer peer;
        connectionRef c = makeConnection(peer.port());
        c->idleLimitMs = 200;
        outcome o;
        refPtr<httpClient_Request> r = c->createRequest("GET", "/x");
        // Zero turns the request's limit off, which leaves the idle limit as the only one that can
        // end this attempt.
        r->timeoutMs = 0;
        c->queueRequest(r, &onResponse, &onError, &onStatus, &onAbortPoll, &o);
        ASSERT_TRUE(runUntil(c, &peer, [&] { return requestArrived(peer); }));
        // A complete status line but no end of the head: the reply has begun and the client still
        // waits for more when the peer falls silent.
        peer.write("HTTP/1.1 200 OK\r\n");
        ASSERT_TRUE(runUntil(c, &peer, [&] { return o.finished() == 1; }));
        EXPECT_EQ(o.errors, std::vector<std::string>{"Idle timeout"});
    }
}

struct drippedReply {
    const char *name;
    std::string head; // sent at once, then the body one byte a second
    std::string body;
};

void PrintTo(const drippedReply &c, std::ostream *os) { *os << c.name; }

class DrippedReplies : public ::testing::TestWithParam<drippedReply> {};

// Each byte well inside the idle limit: the request's own limit ends the trickle.
TEST_P(DrippedReplies, EndAtTheRequestLimit) {
    const drippedReply &d = GetParam();
    // Three seconds is longer than the one-second gap between bytes, so several bytes arrive
    // before the limit, and far shorter than the 30 seconds or more the whole body would take.
    const int limitMs = 3000;
    scriptedPeer peer;
    connectionRef c = makeConnection(peer.port());
    outcome o;
    refPtr<httpClient_Request> r = c->createRequest("GET", "/x");
    r->timeoutMs = limitMs;
    // Read before the request is queued, so the measured time cannot come out shorter than the
    // time the request itself has spent.
    const auto started = std::chrono::steady_clock::now();
    c->queueRequest(r, &onResponse, &onError, &onStatus, &onAbortPoll, &o);
    ASSERT_TRUE(runUntil(c, &peer, [&] { return requestArrived(peer); }));
    ASSERT_TRUE(peer.write(d.head));
    for (std::size_t i = 0; i < d.body.size() && o.finished() == 0; ++i) {
        if (!peer.write(d.body.substr(i, 1)))
            break; // the client has given up and closed
        // The pause runs through runUntil() instead of a sleep, so the client keeps reading and
        // can time out during it. Its result is ignored, as the next loop test looks at finished()
        // anyway.
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        runUntil(c, &peer, [&] { return o.finished() > 0 || std::chrono::steady_clock::now() >= next; });
    }
    ASSERT_TRUE(runUntil(c, &peer, [&] { return o.finished() > 0; }));
    // Guards against giving up early. Together with the text "Timeout" it shows that the request's
    // limit ended the reply and not the idle limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(limitMs));
    EXPECT_EQ(o.errors, std::vector<std::string>{"Timeout"});
    EXPECT_TRUE(o.responses.empty());
}

// At one byte a second only the first few bytes go out before the limit. The identity row is then
// inside a body declared as 60000 bytes, and the chunked row is still around its size line, "1e"
// for 30 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, DrippedReplies,
    ::testing::Values(drippedReply{"identity", "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n",
                                   std::string(30, 'b')},
                      drippedReply{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                   "1e\r\n" + std::string(30, 'c') + "\r\n0\r\n\r\n"}),
    [](const ::testing::TestParamInfo<drippedReply> &i) { return std::string(i.param.name); });

TEST(ClientConnection, AConnectThatNeverCompletesTimesOutAsAConnect) {
    // A listener whose accept queue is full drops further handshakes, so the connect stays in progress.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one; getsockname() after bind() then writes
    // it back into the same address for the connects below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // More connects than a backlog of 0 can hold. They are non-blocking so that the ones left
    // waiting do not stall the test, and they stay open until the end to keep the queue full.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(f);
    }
    connectionRef c = makeConnection(ntohs(a.sin_port));
    outcome o;
    refPtr<httpClient_Request> r = c->createRequest("GET", "/x");
    r->timeoutMs = 200;
    c->queueRequest(r, &onResponse, &onError, &onStatus, &onAbortPoll, &o);
    // EXPECT instead of ASSERT, so that a failure still reaches the lines that close the fillers
    // and the listener.
    EXPECT_TRUE(runUntil(c, nullptr, [&] { return o.finished() == 1; }));
    EXPECT_EQ(o.errors, std::vector<std::string>{"Connect timeout"});
    for (int f : fillers)
        ::close(f);
    ::close(listener);
}

TEST(ClientConnection, SocketMisuseIsALogicError) {
    // A new connection already owns a socket, which is why the createSocket() call below has to
    // throw.
    connectionRef c = makeConnection(8000);
    try {
        c->createSocket();
        FAIL() << "a second socket was made";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    }
    // Leaves clientSocket at -1, the state the next call needs in order to fail.
    c->closeSocket();
    EXPECT_EQ(c->clientSocket, -1);
    try {
        c->setNonblock(true);
        FAIL() << "an invalid socket was changed";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    }
    // Called on a closed connection, this has to end with a usable socket again, where
    // setNonblock() has just refused to work.
    c->resetSocket();
    EXPECT_NE(c->clientSocket, -1);
}

TEST(ClientConnection, TheRequestOnlyFormQueuesEveryResultOnTheRequest) {
    scriptedPeer peer;
    connectionRef c = makeConnection(peer.port());
    refPtr<httpClient_Request> r = c->createRequest("GET", "/q");
    r->maxAttempts = 2;
    // Without callbacks there is no outcome to watch. The test follows the peer's accepts and the
    // queue's size instead, and reads the results from the request afterwards.
    c->queueRequest(r);
    ASSERT_TRUE(runUntil(c, &peer, [&] { return requestArrived(peer); }));
    peer.write("nonsense\r\n");
    ASSERT_TRUE(runUntil(c, &peer, [&] { return peer.acceptedCount() == 2 && requestArrived(peer, 10); }));
    peer.write("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
    // The request leaves the queue when it is finished, so an empty queue stands in for the result
    // callback.
    ASSERT_TRUE(runUntil(c, &peer, [&] { return c->requests.size() == 0; }));
    std::vector<std::pair<int, std::string>> entries;
    refPtr<httpClient_RequestResponseEntry> e;
    // popResponse() removes entries until it gives back an empty reference, which ends the loop.
    // The copies in entries keep the order in which the entries were queued.
    while ((e = r->popResponse()))
        entries.push_back({e->type, e->text});
    ASSERT_FALSE(entries.empty());
    // The response comes last, after the statuses, and its text is the reason phrase. A 404 is a
    // valid reply, so it ends the request and is not retried.
    EXPECT_EQ(entries.back(), std::make_pair(int(httpClient_RequestResponseEntry::RESPONSE_ENTRY), std::string("Not Found")));
    // Of the two attempts only the first failed, so its text appears once, while "Connecting"
    // below appears once for each attempt.
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         std::make_pair(int(httpClient_RequestResponseEntry::STATUS_ENTRY),
                                        std::string("Badly formed server response"))),
              1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         std::make_pair(int(httpClient_RequestResponseEntry::STATUS_ENTRY), std::string("Connecting"))),
              2);
}

TEST(ClientConnection, ADestroyedConnectionDropsItsQueueWithoutCallbacks) {
    // Declared outside the inner block, because the callbacks were given its address and it has to
    // outlive the connection.
    outcome o;
    refPtr<httpClient_Request> r;
    {
        connectionRef c = makeConnection(testRefusedPort());
        r = queue(c, o);
        // One reference is the local r, the other belongs to the queue. The connection is not run,
        // so no attempt has started when the block ends.
        EXPECT_EQ(r->referenceCount(), 2);
    }
    // The destructor released the queue's reference, and r is the only holder left.
    EXPECT_EQ(r->referenceCount(), 1);
    EXPECT_EQ(o.finished(), 0);
    EXPECT_TRUE(o.statuses.empty());
}

TEST(PhaseClock, LimitsAndTheWrapRule) {
    // Not const, because phaseTimedOut() may move the start. At 1200 exactly 200 ms have passed,
    // which is still within the limit; 1201 is the first value over it.
    uint32_t start = 1000;
    EXPECT_FALSE(phaseTimedOut(start, 200, 1200));
    EXPECT_TRUE(phaseTimedOut(start, 200, 1201));
    EXPECT_FALSE(phaseTimedOut(start, 0, 999999)); // no limit
    // Plain unsigned subtraction would give 0x10 - 0xFFFFFF00 = 272, more than the limit of 200.
    // The expected false shows that a smaller now restarts the phase instead of being counted
    // across the wrap.
    start = 0xFFFFFF00u;
    EXPECT_FALSE(phaseTimedOut(start, 200, 0x10u)); // a wrapped count restarts the phase
    EXPECT_EQ(start, 0x10u);
    start = 5000;
    EXPECT_FALSE(phaseTimedOut(start, 200, 100)); // a start ahead of now restarts the phase
    EXPECT_EQ(start, 100u);
    // The restarted phase is timed from its new start: 301 - 100 = 201, one over the limit.
    EXPECT_TRUE(phaseTimedOut(start, 200, 301));
}

} // namespace
