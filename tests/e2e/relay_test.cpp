// A real qv_serv relaying from a scripted upstream (testKit/fakeHttpServer.h): the start-up's relay sends
// its request, logs the upstream's error and tries again after relayreconnecttime; a reload that adds a
// relay stream starts its relay.
#include "e2e/harness.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using testKit::fakeHttpServer;

// Ends at the opening quote, so the wait does not depend on the path of the configuration that
// follows it.
const char *const reloaded = "[CONFIG] Completed stream config reload from `";
const char *const notFound = "HTTP/1.1 404 Not Found\r\n\r\n";

std::string urlOf(const fakeHttpServer &up) { return "http://127.0.0.1:" + std::to_string(up.port()) + "/"; }
std::string prefixOf(const fakeHttpServer &up, unsigned long sid) {
    return "[RELAY 127.0.0.1:" + std::to_string(up.port()) + " sid=" + std::to_string(sid) + "] ";
}

TEST(Relay, UpstreamErrorIsLoggedAndRetried) {
    fakeHttpServer up;
    for (int i = 0; i < 3; ++i)
        up.script(notFound, true);
    e2e::serverProcess server;
    server.start(
        server.standardConfig("streamid_1=1\nstreamrelayurl_1=" + urlOf(up) + "\nrelayreconnecttime=1\n"));

    const std::string prefix = prefixOf(up, 1);
    ASSERT_TRUE(server.waitForLog(prefix + "Source responded with error [HTTP/1.1 404 Not Found]"))
        << server.log();
    ASSERT_TRUE(server.waitForLog(prefix + "Connecting to source relay [attempt #2]")) << server.log();
    // Only the first attempt logs the text with the dots, a later one carries its number. A count
    // of 1 thus shows that the retry went on counting instead of beginning a new relay.
    EXPECT_EQ(e2e::logLinesWithText(server.log(), prefix + "Connecting to source relay...").size(), 1u);

    const auto requests = up.requests();
    ASSERT_FALSE(requests.empty());
    // This check and the next leave out what stands between "Quorvane Server " and " Relay", so
    // that part may change. The second ends with the blank line, which pins the last headers and
    // their order.
    EXPECT_EQ(
        requests[0].rfind("GET / HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:Meridax/2.1 Quorvane Server ", 0),
        0u)
        << requests[0];
    EXPECT_NE(
        requests[0].find(" Relay\r\nMeridax transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n"),
        std::string::npos)
        << requests[0];
    EXPECT_EQ(server.stop(), 0);
}

TEST(Relay, ReloadThatAddsARelayStreamStartsItsRelay) {
    fakeHttpServer up;
    up.script(notFound, true);
    e2e::serverProcess server;
    const std::string base = server.standardConfig("streamid_1=1\nrelayreconnecttime=30\n");
    server.start(base);
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    // Stream 1 has no relay URL, so a contact seen later can only come from the reload.
    EXPECT_EQ(up.accepted(), 0);

    // Repeats the base settings, so ports and passwords stay as they were and only stream 2 is
    // new.
    server.dir().writeFile("test.conf", base + "streamid_2=2\nstreamrelayurl_2=" + urlOf(up) + "\n");
    server.signal(SIGUSR1);
    ASSERT_TRUE(server.waitForLog(reloaded)) << server.log();
    ASSERT_TRUE(server.waitForLog(prefixOf(up, 2) + "Source responded with error [HTTP/1.1 404 Not Found]"))
        << server.log();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
