// The blocking client calls and getURL against a scripted server on 127.0.0.1, with the address look-up
// replaced so no query leaves the machine.
#include "httplib/httpClient_Request.h"

#include "httplib/httpClient_Connection.h"
#include "httplib/httpClient_Runner.h"
#include "httplib/httpClient_addressLookup.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using testKit::fakeHttpServer;

// Zeroed before each test by SetUp; atomic, so the count holds whichever thread makes the look-up.
std::atomic<int> lookups{0};

// Knows one name; every other look-up fails.
int testLookup(std::string &address, const std::string &host, int) {
    // Counted before the name is judged, so a failed look-up adds to the total as well.
    ++lookups;
    address = host == "server1.example.org" ? "127.0.0.1" : "";
    // Zero means the name was found; the one known name maps to the loopback address, where the
    // scripted server listens.
    return address.empty() ? -2 : 0;
}

// Test base that owns a server and swaps the address look-up around each test. googletest builds a
// new object for each test, so scripts, recorded requests and the accepted count start afresh.
class BlockingCalls : public ::testing::Test {
protected:
    void SetUp() override {
        httpClient_addressLookup::setLookup(&testLookup);
        lookups = 0;
    }
    // The look-up outlives the fixture object, so it is put back here; otherwise tests run later
    // in the same process would still get testLookup.
    void TearDown() override { httpClient_addressLookup::setLookup(nullptr); }

    // The port is asked of the running server, so URLs are built inside the tests. The path must
    // bring its own leading slash.
    std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
    fakeHttpServer server;
};

// Gives the message getURL threw, or a marker text that no expected message equals. A
// std::logic_error is not caught and so fails the calling test.
std::string thrownBy(const std::string &url) {
    try {
        int status;
        std::string body;
        httpClient_Request::getURL(url, status, body);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST_F(BlockingCalls, GetUrlGivesStatusAndBodyAndSendsTheQueryAsWritten) {
    // Replies are used in the order they were scripted, so "hello" answers /x and the empty one
    // answers the query request.
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    int status = 0;
    std::string body;
    httpClient_Request::getURL(url("/x"), status, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
    httpClient_Request::getURL(url("/a?x=1&y=two"), status, body);
    const auto requests = server.requests();
    // Stops the test here if a request is absent, since the lines below index both.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /x HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\nContent-Length:0\r\n\r\n");
    // Compares just the request line, cut at the first line break; the question mark and ampersand
    // must not be percent-encoded.
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /a?x=1&y=two HTTP/1.1");
    EXPECT_EQ(lookups, 0); // a dotted address is used as it is
}

// A 404 is an answer, not a failure: execute does not throw, and the caller has to look at the
// status.
TEST_F(BlockingCalls, A404IsReturnedWithItsReasonHeadersAndBody) {
    server.script("HTTP/1.1 404 Not Found\r\nX-Why: gone\r\nContent-Length: 4\r\n\r\nnope");
    refPtr<httpClient_Request> r(new httpClient_Request("127.0.0.1", server.port(), "/missing"));
    refPtr<httpClient_RequestResponseEntry> response;
    r->execute(response);
    EXPECT_EQ(response->type, httpClient_RequestResponseEntry::RESPONSE_ENTRY);
    EXPECT_EQ(response->statusCode, 404);
    EXPECT_EQ(response->text, "Not Found");
    EXPECT_EQ(response->headers.at("X-Why"), "gone");
    EXPECT_EQ(response->body, "nope");
    EXPECT_TRUE(r->hasNoResponses()); // the response was the last entry

    // The same request object is run a second time, now through the overload that fills separate
    // variables.
    server.script("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
    std::string version, body;
    int status = 0;
    // A leftover entry shows that the map is replaced, not merged: afterwards it holds
    // Content-Length alone.
    std::map<std::string, std::string> headers{{"stale", "1"}};
    r->execute(version, status, headers, body);
    EXPECT_EQ(version, "HTTP/1.1");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Content-Length", "2"}}));
    EXPECT_EQ(body, "no");
}

TEST_F(BlockingCalls, AChunkedReplyGivesTheJoinedChunks) {
    // Chunks of 3 and 2 bytes give a body of 5; the size lines and the closing zero chunk must not
    // show up in it.
    server.script("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    refPtr<httpClient_Request> r(new httpClient_Request("127.0.0.1", server.port(), "/"));
    int status = 0;
    std::string body;
    r->execute(status, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "abcde");
}

// The limit counts the first try too: with 3 allowed, two drops use up two and the third brings
// the body. One fewer would end in an exception.
TEST_F(BlockingCalls, TwoDroppedAttemptsOfThreeThenTheThirdAnswerIsReturned) {
    server.script("", true);
    server.script("", true);
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthird");
    refPtr<httpClient_Request> r(new httpClient_Request("127.0.0.1", server.port(), "/"));
    r->maxAttempts = 3;
    std::string body;
    r->execute(body);
    EXPECT_EQ(body, "third");
    // Three accepts for one execute show that a dropped attempt is repeated on a new connection.
    EXPECT_EQ(server.accepted(), 3);
}

TEST_F(BlockingCalls, AFailedCallHasRemovedItsConnectionAndTheNextMakesANewOne) {
    // The runner is passed in so that its connection count can be read after the calls.
    httpClient_Runner runner({1000, 100, 100});
    server.script("", true);
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    refPtr<httpClient_Request> r(new httpClient_Request("127.0.0.1", server.port(), "/"));
    std::string body;
    try {
        // The request keeps its default of one attempt, so the first drop is thrown to the caller,
        // not retried.
        r->execute(body, runner);
        FAIL() << "a dropped reply was an answer";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Premature end of stream");
    }
    // The connection made for the call is taken out on the failing path as well; if it were not, a
    // long-lived runner would gather dead ones.
    EXPECT_EQ(runner.connectionCount(), 0u);
    r->execute(body, runner);
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(runner.connectionCount(), 0u);
}

// Contrast to calls given just a runner: here the connection belongs to the caller, survives the
// first call and carries the second.
TEST_F(BlockingCalls, OnAGivenConnectionTheRunnerKeepsItForTheNextCall) {
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
    httpClient_Runner runner({1000, 100, 100});
    auto c = runner.createConnection({"127.0.0.1", socketOps::endpoint("127.0.0.1", server.port())});
    std::string one, two;
    c->createRequest("GET", "/1")->execute(one, *c);
    c->createRequest("GET", "/2")->execute(two, *c);
    EXPECT_EQ(one + two, "12");
    // Two answers over one accept prove that the socket was reused.
    EXPECT_EQ(server.accepted(), 1);
    runner.removeConnection(c);
}

TEST_F(BlockingCalls, NamesAreLookedUpAndAnUnknownOneFailsBeforeAnyConnection) {
    server.script("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nby");
    httpClient_Runner runner({1000, 100, 100});
    refPtr<httpClient_Request> named(new httpClient_Request("server1.example.org", server.port(), "/"));
    std::string body;
    named->execute(body, runner);
    EXPECT_EQ(body, "by");
    // The Host line carries the name as the caller wrote it, not the address it resolved to.
    EXPECT_NE(server.requests().at(0).find("\r\nHost: server1.example.org\r\n"), std::string::npos);

    refPtr<httpClient_Request> unknown(new httpClient_Request("nohost.example.org", server.port(), "/"));
    try {
        unknown->execute(body, runner);
        FAIL() << "an unknown name was used";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Could not resolve address for nohost.example.org");
    }
    EXPECT_EQ(runner.connectionCount(), 0u);
    EXPECT_EQ(server.accepted(), 1);
    // One look-up for the known name and one for the unknown; the single accept above belongs to
    // the known one.
    EXPECT_EQ(lookups, 2);
    // Digits and a dot: taken as the address, never looked up; the connect then decides.
    const std::string thrown = thrownBy("http://1.bad:" + std::to_string(server.port()) + "/");
    // The text of the connect failure is left open; what matters is that something was thrown and
    // that it was not the look-up's message.
    EXPECT_NE(thrown, "(nothing thrown)");
    EXPECT_EQ(thrown.find("Could not resolve"), std::string::npos) << thrown;
    EXPECT_EQ(lookups, 2);
}

TEST_F(BlockingCalls, GetUrlRefusesWhatIsNotAPlainHttpUrl) {
    EXPECT_EQ(thrownBy("https://127.0.0.1/"), "Not an http url");
    // The scheme is compared with case, so capitals are refused just like https.
    EXPECT_EQ(thrownBy("HTTP://127.0.0.1/"), "Not an http url");
    EXPECT_EQ(thrownBy("http:///x"), "Address is blank");
    // A port alone does not make an authority; the host part before the colon must not be empty.
    EXPECT_EQ(thrownBy("http://:8000/"), "Address is blank");
    // All four were refused from the text of the URL, before any name was looked up.
    EXPECT_EQ(lookups, 0);
    // No slash: the path is "/"; no port: 80, looked up like any name.
    EXPECT_EQ(thrownBy("http://server2"), "Could not resolve address for server2");
    EXPECT_EQ(lookups, 1);
}

} // namespace
