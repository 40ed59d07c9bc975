// Script a source put into what the server shows never runs in the administrator's browser (headless
// Chromium, logged in with Basic): an XML title stored with stream 4's source password alone and one a
// framed source sent on stream 5, opened in their metadata reports, and an ICY stream whose content type is
// a list ending in text/html, opened as a browser opens a stream; the same for XHTML streams whose type holds
// control bytes (NUL, SOH, DEL, a trailing NUL) from ICY sources on streams 6 to 9, a relayed upstream on
// stream 10 and a framed source on stream 11. No ban is added (the check script says what it tried; see
// scripts/dataDocumentBrowserCheck.js).
#include "e2e/browserChecks.h"
#include "e2e/harness.h"
#include "relays/fakeUpstream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// An XHTML document whose script asks for a ban of 10.200.0.<stream>, sent as a stream's audio.
std::string xhtmlPage(unsigned stream) {
    return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>stream</title></head><body><script>"
           "window.qvRan=1;fetch('/admin.cgi?sid=1&amp;mode=banip&amp;ip1=10&amp;ip2=200&amp;ip3=0&amp;ip4=" +
           std::to_string(stream) + "&amp;banmsk=255');</script>" + std::string(8192, ' ') +
           "</body></html>" + std::string(32 * 1024, ' ');
}

// The XHTML type with control bytes in it, as the ICY sources of streams 6 to 9 send it.
const std::string controlByteTypes[] = {
    "application/xht\0ml+x\0ml"s,
    "application/xht\x01ml+x\x01ml",
    "application/xht\x7Fml+x\x7Fml",
    "application/xhtml+xml\0"s,
};

TEST(DataDocumentBrowser, PeerScriptInReportsAndStreamsNeverRuns) {
    QV_NEEDS_BROWSER();
    e2e::serverProcess server;
    relayTestKit::fakeUpstream upstream;
    // The check takes longer than a source's inactivity limit, and these sources send their page once.
    std::string config = "publicserver=never\nautodumptime=600\nstreamid_1=1\nstreamid_4=4\nstreamid_5=5\n"
                         "streampassword_4=source-four-secret\nstreamid_10=10\nstreamrelayurl_10=" +
                         upstream.url("/") + "\nstreamid_11=11\n";
    std::vector<int> legacyPorts;
    for (unsigned i = 0; i < std::size(controlByteTypes); ++i) {
        legacyPorts.push_back(e2e::freePort());
        config += "streamid_" + std::to_string(6 + i) + "=" + std::to_string(6 + i) + "\nstreamportlegacy_" +
                  std::to_string(6 + i) + "=" + std::to_string(legacyPorts.back()) + "\n";
    }
    server.start(server.standardConfig(config));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for source and client connections on port " +
                                  std::to_string(server.basePort())))
        << server.log() << server.err();
    const int port = server.basePort();

    e2e::framedTestSource four(port);
    ASSERT_TRUE(four.connected());
    ASSERT_TRUE(four.startStream("4", "source-four-secret")) << server.log();
    // Stream 5's encoder sends the title as its XML title message.
    e2e::framedTestSource five(port);
    ASSERT_TRUE(five.connected());
    ASSERT_TRUE(five.startStream("5", "source-test-secret")) << server.log();
    const std::string title =
        "<?xml version=\"1.0\"?><metadata><TIT2>x</TIT2><h:script "
        "xmlns:h=\"http://www.w3.org/1999/xhtml\">window.qvRan=1;fetch(\"/admin.cgi?sid=1&amp;"
        "mode=banip&amp;ip1=10&amp;ip2=200&amp;ip3=0&amp;ip4=2&amp;banmsk=255\")</h:script>"
        "</metadata>";
    ASSERT_TRUE(five.send(0x3902, std::string("\0\1\0\1\0\1", 6) + title));
    for (int i = 0; i < 600; ++i) { // until the report holds it; a generous bound, never a measured time
        if (e2e::askWhole(port, "/admin.cgi?sid=5&mode=viewxml&page=5", e2e::globalAdminAuth).find("ip4=2") !=
            std::string::npos)
            break;
        ::usleep(50 * 1000);
    }

    // Stream 1's encoder names a list of types and sends a page.
    const int icy = e2e::connectLoopback(server.legacyPort());
    ASSERT_GE(icy, 0);
    ASSERT_TRUE(e2e::sendAll(icy, "source-test-secret\r\n"));
    ASSERT_EQ(e2e::readUpTo(icy, e2e::icySourceAccepted.size()), e2e::icySourceAccepted);
    const std::string page = "<html><head><title>stream</title></head><body><script>window.qvRan=1;"
                             "fetch('/admin.cgi?sid=1&mode=banip&ip1=10&ip2=200&ip3=0&ip4=3&banmsk=255');"
                             "</script>" +
                             std::string(8192, ' ') + "</body></html>";
    ASSERT_TRUE(
        e2e::sendAll(icy, "icy-name:Page\r\nicy-br:128\r\ncontent-type:audio/mpeg;x=1,text/html\r\n\r\n" +
                              page + std::string(32 * 1024, ' ')));
    ASSERT_TRUE(server.waitForLog("[SRC 127.0.0.1")) << server.log();

    // Streams 6 to 9: XHTML from ICY sources under types with control bytes.
    std::vector<int> pageSources;
    for (unsigned i = 0; i < std::size(controlByteTypes); ++i) {
        const int fd = e2e::connectLoopback(legacyPorts[i]);
        ASSERT_GE(fd, 0);
        pageSources.push_back(fd);
        ASSERT_TRUE(e2e::sendAll(fd, "source-test-secret\r\n"));
        ASSERT_EQ(e2e::readUpTo(fd, e2e::icySourceAccepted.size()), e2e::icySourceAccepted);
        ASSERT_TRUE(e2e::sendAll(fd, "icy-name:Page\r\nicy-br:128\r\ncontent-type:" + controlByteTypes[i] +
                                         "\r\n\r\n" + xhtmlPage(6 + i)));
    }
    // Stream 10: the same from an upstream it relays.
    const int relayed = upstream.acceptNext();
    ASSERT_GE(relayed, 0) << server.log();
    relayTestKit::fakeUpstream::readHead(relayed);
    ASSERT_TRUE(relayTestKit::fakeUpstream::send(
        relayed,
        "ICY 200 OK\r\nicy-name:Relayed\r\ncontent-type:application/xht\0ml+x\0ml\r\nicy-br:128\r\n\r\n"s +
            xhtmlPage(10)));
    // Stream 11: a framed source's type message.
    e2e::framedTestSource eleven(port);
    ASSERT_TRUE(eleven.connected());
    ASSERT_TRUE(eleven.startStream("11", "source-test-secret", "application/xht\0ml+x\0ml\0"s))
        << server.log();
    const std::string framedPage = xhtmlPage(11);
    for (std::size_t at = 0; at < framedPage.size(); at += 8000)
        ASSERT_TRUE(eleven.send(0x8003, framedPage.substr(at, 8000)));

    const std::string script = std::string(QV_SETUP_DIR) + "/../scripts/dataDocumentBrowserCheck.js";
    const std::string output = server.dir().path() + "/browser.txt";
    const std::string command = "node " + script + " http://127.0.0.1:" + std::to_string(port) +
                                " admin-test-secret source-four-secret " +
                                e2e::browserShotFolder(server.dir().path()) + " >" + output + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << e2e::readTextFile(output) << server.log();
    EXPECT_NE(e2e::readTextFile(output).find("no data document ran its script, no ban added"),
              std::string::npos)
        << e2e::readTextFile(output);
    EXPECT_EQ(e2e::askWhole(port, "/admin.cgi?sid=1&mode=viewban", e2e::globalAdminAuth).find("10.200."),
              std::string::npos);

    ::close(icy);
    for (const int fd : pageSources)
        ::close(fd);
    ::close(relayed);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
