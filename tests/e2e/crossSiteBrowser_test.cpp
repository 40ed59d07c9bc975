// A hostile page on another local port attacks the administrator's browser (headless Chromium, logged in
// with Basic) while a framed source and a listener are on stream 1: every cross-site action is refused and
// changes nothing, the framed Listeners page does not render, artwork that holds a page never runs as one,
// the public JSONP still runs on the other site (with no hidden stream in it, though the browser sends the
// saved credentials) while the admin reports' does not, and the administrator's
// own actions still act (the check script says what it tried; see scripts/crossSiteBrowserCheck.js). Then the
// same over plain HTTP to made-up host names, where the browser sends no proof of where a request comes from
// (scripts/plainHttpBrowserCheck.js).
#include "e2e/browserChecks.h"
#include "e2e/harness.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(CrossSiteBrowser, AttacksFromAnotherSiteChangeNothing) {
    QV_NEEDS_BROWSER();
    e2e::serverProcess server;
    // Stream 2's statistics are hidden from everyone but an administrator.
    server.start(server.standardConfig(
        "autodumptime=600\npublicserver=never\nstreamid_2=2\nstreamhidestats_2=stats\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();
    e2e::framedTestSource source(server.basePort());
    ASSERT_TRUE(source.connected());
    ASSERT_TRUE(source.startStream("1", "source-test-secret")) << server.log();
    // Station artwork of a type outside the art table, holding a page that would add a ban.
    const std::string page = "<html><head><title>art ran</title></head><body><script>"
                             "fetch('/admin.cgi?sid=1&mode=banip&ip1=10&ip2=99&ip3=9&ip4=9&banmsk=255');"
                             "</script></body></html>";
    ASSERT_TRUE(source.send(0x4010, std::string("\0\1\0\1\0\1", 6) + page));
    const std::string audio = e2e::audioPattern(64 * 1000);
    for (std::size_t at = 0; at < audio.size(); at += 1000)
        ASSERT_TRUE(source.send(0x7000, audio.substr(at, 1000)));
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    const std::string script = std::string(QV_SETUP_DIR) + "/../scripts/crossSiteBrowserCheck.js";
    const std::string output = server.dir().path() + "/browser.txt";
    const std::string command = "node " + script + " http://127.0.0.1:" + std::to_string(server.basePort()) +
                                " admin-test-secret " + e2e::browserShotFolder(server.dir().path()) + " >" +
                                output + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << e2e::readTextFile(output) << server.log();
    EXPECT_NE(e2e::readTextFile(output).find("every attack refused, nothing changed"), std::string::npos)
        << e2e::readTextFile(output);
    // The five actions reached the server and were refused there.
    EXPECT_TRUE(server.waitForLogCount("' sent from another site (sec-fetch-site ", 5)) << server.log();
    EXPECT_EQ(e2e::askWhole(server.basePort(), "/admin.cgi?sid=1&mode=viewban", e2e::globalAdminAuth)
                  .find("10.99.9.9"),
              std::string::npos);

    ::close(listener);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// Over plain HTTP to qv.test (the server) from a page of evil.test, both names the browser's own mapping of
// two loopback addresses: no Sec-Fetch-*, Origin or Referer comes with the attacks, only the saved login.
TEST(CrossSiteBrowser, PlainHttpAttacksWithoutAnyProofChangeNothing) {
    QV_NEEDS_BROWSER();
    e2e::serverProcess server;
    server.start(server.standardConfig("autodumptime=600\npublicserver=never\nstreamid_2=2\n"
                                       "streamhidestats_2=stats\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();
    // The source's Stream URL names a ban on this very server.
    const std::string streamURL = "http://qv.test:" + std::to_string(server.basePort()) +
                                  "/admin.cgi?sid=1&mode=banip&ip1=10&ip2=77&ip3=0&ip4=1&banmsk=255";
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const int source =
        e2e::connectIcySource(server.legacyPort(), "source-test-secret", "", "icy-url:" + streamURL + "\r\n");
    ASSERT_GE(source, 0) << server.log();
    const std::string audio = e2e::audioPattern(64 * 1000);
    ASSERT_TRUE(e2e::sendAll(source, audio));
    std::vector<std::string> head;
    const int first =
        e2e::connectV1Listener(server.basePort(), "User-Agent: ExamplePlayer/1.0\r\n", head, "127.0.0.5");
    ASSERT_GE(first, 0) << server.log();
    const int second =
        e2e::connectV1Listener(server.basePort(), "User-Agent: ExamplePlayer/1.0\r\n", head, "127.0.0.6");
    ASSERT_GE(second, 0) << server.log();

    const std::string script = std::string(QV_SETUP_DIR) + "/../scripts/plainHttpBrowserCheck.js";
    const std::string output = server.dir().path() + "/browser.txt";
    const std::string command = "node " + script + " " + std::to_string(server.basePort()) +
                                " admin-test-secret " + e2e::browserShotFolder(server.dir().path()) + " >" +
                                output + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << e2e::readTextFile(output) << server.log();
    EXPECT_NE(e2e::readTextFile(output).find("every attack refused, own clicks acted"), std::string::npos)
        << e2e::readTextFile(output);
    // Refused for their missing token: the navigations, GET forms and popups of evil.test, the images of
    // sub.qv.test (the browser lends a page of its own site the saved login) and the Stream URL. The POST
    // forms said "Origin: null", refused as sent from another site; evil.test's images came without the
    // login and got the login challenge.
    EXPECT_TRUE(server.waitForLogCount("' from a browser without the admin page's action token", 13))
        << server.log();
    EXPECT_TRUE(server.waitForLogCount("' sent from another site (origin null)", 3)) << server.log();
    EXPECT_TRUE(server.waitForLog("[CONFIG] Starting stream config reload from `")) << server.log();

    ::close(first);
    ::close(second);
    ::close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
