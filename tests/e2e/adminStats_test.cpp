// The admin statistics reports of the running qv_serv with an ICY source on air and one listener: the XML
// summary parses and counts the listener, page 2 is the bare head, the JSONP listener list wraps valid JSON,
// and a stream administrator gets the stream's pages but not the server's stream configurations.
#include "e2e/harness.h"

#include "foundation/ktqxml.h"
#include "testKit/jsonChecker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A reference to the harness's string, so setting it up copies nothing. The value is passed to
// `ask` as ready-made request header text.
const std::string &globalAdmin = e2e::globalAdminAuth;
// The password must match `streamadminpassword_1=own` in the configuration below, or the checks on
// the stream's administrator would test a wrong login instead.
const std::string streamAdmin = "Authorization: Basic YWRtaW46b3du\r\n"; // admin:own

std::string ask(int port, const std::string &target, const std::string &headers) {
    return e2e::askWhole(port, target, headers);
}

// The head ends at the first blank line, and the 4 skips its two CRLF pairs. A reply without one
// gives an empty body, so the text checks on it fail.
std::string bodyOf(const std::string &reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(AdminStats, ReportsOfTheRunningServer) {
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\nstreamadminpassword_1=own\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Stats Radio");
    ASSERT_GE(source, 0) << server.log();
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(port, "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    std::string xml;
    // The listener may be counted a little after its connection is up, so the page is asked for
    // again until it shows one. The first request goes out without a pause; up to 599 pauses of 50
    // ms then bound the sleeping to about 30 seconds. If the count never comes, the check after
    // the loop fails and prints the last body.
    for (int i = 0; i < 600 && xml.find("<CURRENTLISTENERS>1</CURRENTLISTENERS>") == std::string::npos; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        xml = bodyOf(ask(port, "/admin.cgi?sid=1&mode=viewxml", globalAdmin));
    }
    EXPECT_NE(xml.find("<CURRENTLISTENERS>1</CURRENTLISTENERS>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<SERVERTITLE>Stats Radio</SERVERTITLE>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<USERAGENT>ExamplePlayer/1.0</USERAGENT>"), std::string::npos) << xml;
    // Only an exception fails this check. The `unique_ptr` takes over the returned tree, so it is
    // freed.
    EXPECT_NO_THROW(std::unique_ptr<ktqxml::node>(ktqxml::node::parse(xml))) << xml;

    const std::string bare = ask(port, "/admin.cgi?sid=1&mode=viewxml&page=2", globalAdmin);
    // The whole reply is compared, so a body byte or an extra header would fail it.
    EXPECT_EQ(bare, "HTTP/1.1 200 OK\r\n" + e2e::adminDataSafetyHeads + "Content-Type:text/xml\r\n\r\n");

    // JSONP counts no saved login, only pass=.
    EXPECT_EQ(ask(port, "/admin.cgi?sid=1&mode=viewjson&page=3&callback=cb", globalAdmin).substr(0, 12),
              "HTTP/1.0 401");
    // The headers are empty here, which leaves `pass=` as the only credential.
    const std::string jsonp =
        bodyOf(ask(port, "/admin.cgi?sid=1&mode=viewjson&page=3&callback=cb&pass=admin-test-secret", ""));
    // Stops the test on a short reply, since `size() - 2` and `size() - 4` below are unsigned and
    // would wrap around.
    ASSERT_GE(jsonp.size(), 4u) << jsonp;
    EXPECT_EQ(jsonp.substr(0, 4), "cb([") << jsonp;
    EXPECT_EQ(jsonp.substr(jsonp.size() - 2), "])") << jsonp;
    // Drops the three characters of `cb(` and the closing bracket: `cb([{}])` has 8 characters, so
    // `substr(3, 4)` leaves `[{}]` for the checker.
    EXPECT_EQ(testKit::jsonChecker::fault(jsonp.substr(3, jsonp.size() - 4)), "") << jsonp;
    EXPECT_NE(jsonp.find("\"useragent\":\"ExamplePlayer\\/1.0\""), std::string::npos) << jsonp;

    const std::string own = ask(port, "/admin.cgi?sid=1&mode=viewxml&page=1", streamAdmin);
    EXPECT_EQ(own.substr(0, own.find("\r\n")), "HTTP/1.1 200 OK") << own;
    EXPECT_NE(own.find("<STREAMSTATUS>1</STREAMSTATUS>"), std::string::npos) << own;
    // The same login that just opened page 1 is refused page 6, so the refusal comes from the page
    // and not from the password.
    const std::string refused = ask(port, "/admin.cgi?sid=1&mode=viewxml&page=6", streamAdmin);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 401 Unauthorized") << refused;

    // Both connections stay open until here because the reports above count the listener and show
    // the stream on air.
    close(listener);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
