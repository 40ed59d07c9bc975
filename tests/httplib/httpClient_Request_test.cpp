// The client request record: its defaults and the exact request text.
#include "httplib/httpClient_Request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text is built from the fields at the time of the call, so setting the body afterwards
// changes the next text. The length digit goes from 0 to 3 without growing, and three body bytes
// turn 69 into 72.
TEST(ClientRequest, DefaultsAndTheExactText) {
    httpClient_Request get("server1", "/stats");
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.maxAttempts, 1);
    EXPECT_EQ(get.timeoutMs, 30000);
    EXPECT_EQ(get.url.authority.port, "80");
    const std::string text = get.buildRequestText();
    EXPECT_EQ(text, "GET /stats HTTP/1.1\r\nAccept: */*\r\nHost: server1\r\nContent-Length:0\r\n\r\n");
    EXPECT_EQ(text.size(), 69u);

    get.body = "abc";
    EXPECT_EQ(get.buildRequestText(),
              "GET /stats HTTP/1.1\r\nAccept: */*\r\nHost: server1\r\nContent-Length:3\r\n\r\nabc");
    EXPECT_EQ(get.buildRequestText().size(), 72u);
}

// The order is by byte value, not by insertion: capitals sort before small letters, so x-tag comes
// last. Both spellings of the length header are dropped, and 4, the size of the body, is written
// after the others.
TEST(ClientRequest, HeaderLinesGoInMapOrderAndOnlyOneLengthLine) {
    httpClient_Request post("server1", 8000, "POST", "/a b");
    EXPECT_EQ(post.url.authority.port, "8000");
    post.headers["x-tag"] = "1";
    post.headers["User-Agent"] = "ExamplePlayer/1.0";
    post.headers["Content-Type"] = "text/xml";
    post.headers["content-length"] = "999"; // the real length is what goes out
    post.headers["Content-Length"] = "7";
    post.body = "<a/>";
    EXPECT_EQ(post.buildRequestText(), "POST /a%20b HTTP/1.1\r\nAccept: */*\r\nContent-Type: text/xml\r\n"
                                       "Host: server1\r\nUser-Agent: ExamplePlayer/1.0\r\nx-tag: 1\r\n"
                                       "Content-Length:4\r\n\r\n<a/>");
}

// Host is the bare name even though the port is 8080, and the query entry is joined to the path as
// ?sid=1.
TEST(ClientRequest, FromAUrlKeepsItsQueryAndTakesItsHost) {
    urlUtils::urlBuilder url(uniString::utf8("example.org"), "8080", uniString::utf8("/x"));
    url.query.push_back(urlUtils::urlQueryEntry("sid", "1"));
    httpClient_Request r(url, "HEAD");
    EXPECT_EQ(r.headers.at("Host"), "example.org");
    EXPECT_EQ(r.buildRequestText(), "HEAD /x?sid=1 HTTP/1.1\r\nAccept: */*\r\nHost: example.org\r\n"
                                    "Content-Length:0\r\n\r\n");
}

TEST(ClientRequest, ResponseQueueKeepsOrderAndSetsItsEvent) {
    httpClient_Request r("server1", "/");
    EXPECT_TRUE(r.hasNoResponses());
    // Popping an empty queue gives an empty reference and does not throw.
    EXPECT_FALSE(r.popResponse());
    r.pushResponse(new httpClient_RequestResponseEntry(httpClient_RequestResponseEntry::STATUS_ENTRY, "one"));
    r.pushResponse(new httpClient_RequestResponseEntry(httpClient_RequestResponseEntry::ERROR_ENTRY, "two"));
    EXPECT_TRUE(r.responseQueued.syncObjectTimedWait(0));
    // Two pushes before a wait leave one signal, so a waiter must pop until the queue is empty;
    // waiting once for each entry would hang on the second.
    EXPECT_FALSE(r.responseQueued.syncObjectTimedWait(0)); // automatic reset
    EXPECT_FALSE(r.hasNoResponses());
    EXPECT_EQ(r.popResponse()->text, "one");
    EXPECT_EQ(r.popResponse()->text, "two");
    EXPECT_TRUE(r.hasNoResponses());
}

} // namespace
