// The bandwidth reports and the source login details of the running qv_serv with an ICY source on air and a
// listener that got data: the page, the XML with listener traffic counted, JSONP, the refresh element, the
// login page with the request's host and no password, and a stream administrator refused both.
#include "e2e/harness.h"

#include "testKit/jsonChecker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string &globalAdmin = e2e::globalAdminAuth;
const std::string streamAdmin = "Authorization: Basic YWRtaW46b3du\r\n"; // admin:own

std::string ask(int port, const std::string &target, const std::string &headers,
                const std::string &host = "127.0.0.1") {
    return e2e::askWhole(port, target, headers, host);
}

using e2e::bodyOf;
using e2e::statusOf;

// The number in <CLIENTSENT>...<V1>N</V1>; 0 when it is not there.
unsigned long long v1ClientBytes(const std::string &xml) {
    const std::size_t group = xml.find("<CLIENTSENT>");
    if (group == std::string::npos)
        return 0;
    const std::size_t from = xml.find("<V1>", group);
    if (from == std::string::npos)
        return 0;
    return std::stoull(xml.substr(from + 4, xml.find("</V1>", from) - from - 4));
}

TEST(AdminBandwidthSources, ReportsAndLoginDetailsOfTheRunningServer) {
    e2e::serverProcess server;
    server.start(server.standardConfig("streamid_1=1\nstreamadminpassword_1=own\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Bandwidth Radio");
    ASSERT_GE(source, 0) << server.log();
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(port, "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();
    ASSERT_TRUE(e2e::sendAll(source, std::string(64 * 1024, 'a')));
    EXPECT_FALSE(e2e::readUpTo(listener, 1024).empty());

    std::string xml;
    for (int i = 0; i < 600 && v1ClientBytes(xml) == 0; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        xml = bodyOf(ask(port, "/admin.cgi?mode=bandwidth&type=xml", globalAdmin));
    }
    EXPECT_GT(v1ClientBytes(xml), 0u) << xml;

    const std::string page = ask(port, "/admin.cgi?mode=bandwidth", globalAdmin);
    EXPECT_EQ(statusOf(page), "HTTP/1.1 200 OK") << page;
    EXPECT_NE(page.find("Total: <b>"), std::string::npos) << page;
    EXPECT_NE(page.find("Content-Length: "), std::string::npos) << page;
    EXPECT_EQ(page.find("http-equiv"), std::string::npos);
    EXPECT_NE(
        ask(port, "/admin.cgi?mode=bandwidth&refresh=30", globalAdmin)
            .find(
                "<meta http-equiv=\"refresh\"content=\"30; url=admin.cgi?sid=0&mode=bandwidth&refresh=30\">"),
        std::string::npos);

    // JSONP counts no saved login, only pass=.
    EXPECT_EQ(ask(port, "/admin.cgi?mode=bandwidth&type=json&callback=cb", globalAdmin).substr(0, 12),
              "HTTP/1.0 401");
    const std::string jsonp =
        bodyOf(ask(port, "/admin.cgi?mode=bandwidth&type=json&callback=cb&pass=admin-test-secret", ""));
    ASSERT_GE(jsonp.size(), 5u) << jsonp;
    EXPECT_EQ(jsonp.substr(0, 4), "cb({") << jsonp;
    EXPECT_EQ(jsonp.back(), ')') << jsonp;
    EXPECT_EQ(testKit::jsonChecker::fault(jsonp.substr(3, jsonp.size() - 4)), "") << jsonp;

    const std::string login = ask(port, "/admin.cgi?mode=sources", globalAdmin, "radio.example.org:8000");
    EXPECT_EQ(statusOf(login), "HTTP/1.1 200 OK") << login;
    EXPECT_NE(login.find("Server Address: <b>radio.example.org</b>"), std::string::npos) << login;
    EXPECT_NE(login.find("Source Port: <b>" + std::to_string(port) + "</b>"), std::string::npos) << login;
    EXPECT_EQ(login.find("source-test-secret"), std::string::npos);
    EXPECT_EQ(login.find("admin-test-secret"), std::string::npos);
    EXPECT_EQ(login.find("pass="), std::string::npos);

    EXPECT_EQ(statusOf(ask(port, "/admin.cgi?sid=1&mode=bandwidth", streamAdmin)),
              "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(statusOf(ask(port, "/admin.cgi?sid=1&mode=sources", streamAdmin)), "HTTP/1.0 401 Unauthorized");

    close(listener);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
