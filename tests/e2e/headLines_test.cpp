// Head lines are read in blocks, never past the line that ends a head: the bytes a peer sends with its head
// in one write (an encoder's audio, a relay upstream's audio) reach the next stage whole, and a head of the
// same header line repeated without end is refused at the header line count like one of distinct names.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"
#include "relays/fakeUpstream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using relayTestKit::fakeUpstream;

// Every line carries the same name, so a limit that counted distinct names would see one header
// where the count of lines is count. No blank line is added: the caller, or the helper it passes
// this to, ends the head. A count of 0 gives an empty string.
std::string repeatedLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "X-a: "
               "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\r\n";
    return out;
}

// A listener of stream 1 gets first, exactly, then, exactly (its ring starts at the first write).
void expectListenerGets(e2e::serverProcess &server, const std::string &first, int sendMoreTo,
                        const std::string &then) {
    // No extra header lines means no metadata is asked for, so what follows the head is compared
    // as plain audio. The call asks again while the stream answers 401, so callers need not wait
    // for the source to be on air.
    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(listener, 0) << server.log();
    // Nothing beyond first has been sent yet, so these bytes can only come from the write that
    // also carried the head. Sending then any earlier would let later audio fill in for lost
    // bytes.
    EXPECT_EQ(e2e::readUpTo(listener, first.size()), first) << server.log();
    ASSERT_TRUE(e2e::sendAll(sendMoreTo, then));
    EXPECT_EQ(e2e::readUpTo(listener, then.size()), then) << server.log();
    ::close(listener);
}

TEST(HeadLines, AudioSentWithTheHeadInOneWriteReachesTheListener) {
    // Split at 3000: the first 3000 bytes travel with the head, the remaining 2000 follow once the
    // listener has the first part.
    const std::string audio = e2e::audioPattern(5000);
    {
        SCOPED_TRACE("ICY source: password line, head and audio at once");
        e2e::serverProcess server;
        // The fixed buffer of 1048576 bytes is far larger than the 5000 sent, so a listener that
        // joins after the first write can still be given its first byte.
        server.start(server.standardConfig("buffertype=0\nfixedbuffersize=1048576\n"));
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                      std::to_string(server.legacyPort())))
            << server.log();
        // A plain socket is used because connectIcySource waits for the accepted answer before it
        // sends the head, which would split the single write this case needs.
        const int source = e2e::connectLoopback(server.legacyPort());
        ASSERT_GE(source, 0);
        ASSERT_TRUE(
            e2e::sendAll(source, "source-test-secret\r\n" + e2e::encoderIcyHead + audio.substr(0, 3000)));
        EXPECT_EQ(e2e::readUpTo(source, e2e::icySourceAccepted.size()), e2e::icySourceAccepted);
        expectListenerGets(server, audio.substr(0, 3000), source, audio.substr(3000));
        ::close(source);
    }
    {
        SCOPED_TRACE("relay upstream: answer head and audio at once");
        fakeUpstream up;
        e2e::serverProcess server;
        server.start(server.standardConfig("streamid_1=1\nstreamrelayurl_1=" + up.url("/") +
                                           "\nbuffertype=0\nfixedbuffersize=1048576\npublicserver=never\n"));
        const int fd = up.acceptNext();
        ASSERT_GE(fd, 0) << server.log();
        // The request must be read off the socket before answering; rfind with position 0 yields 0
        // only when the text starts with the given line.
        EXPECT_EQ(fakeUpstream::readHead(fd).rfind("GET / HTTP/1.1\r\n", 0), 0u);
        ASSERT_TRUE(fakeUpstream::send(fd, "ICY 200 OK\r\nicy-name:Relayed\r\ncontent-type:audio/mpeg\r\n"
                                           "icy-br:128\r\n\r\n" +
                                               audio.substr(0, 3000)));
        ASSERT_TRUE(server.waitForLog("Connected to Quorvane 1 source relay.")) << server.log();
        expectListenerGets(server, audio.substr(0, 3000), fd, audio.substr(3000));
        ::close(fd);
    }
}

// maxheaderlinecount (100) bounds the lines of a head: 98 more than the Host line pass, 150 end it.
TEST(HeadLines, AHeadOfOneLineRepeatedIsRefusedAtTheHeaderLineCount) {
    {
        SCOPED_TRACE("HTTP request");
        e2e::serverProcess server;
        server.start(server.standardConfig());
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                      std::to_string(server.legacyPort())))
            << server.log();
        // With the Host line this makes 98 + 1 = 99 header lines, under the limit of 100. Any HTTP
        // status passes, since only the start of the reply is compared.
        EXPECT_EQ(e2e::askWhole(server.basePort(), "/statistics", repeatedLines(98)).rfind("HTTP/1.", 0), 0u);
        // The refusal is a close without a reply. A failed connect would return "(no connection)"
        // and so fails this check as well.
        EXPECT_EQ(e2e::askWhole(server.basePort(), "/statistics", repeatedLines(150)), "");
        EXPECT_TRUE(server.waitForLog("Max HTTP header lines exceeded")) << server.log();
    }
    {
        SCOPED_TRACE("ICY source head");
        e2e::serverProcess server;
        server.start(server.standardConfig());
        ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                      std::to_string(server.legacyPort())))
            << server.log();
        // The login succeeds first and the repeated lines go in before the head's blank line, so a
        // valid socket is expected here and the refusal comes only afterwards.
        const int source =
            e2e::connectIcySource(server.legacyPort(), "source-test-secret", "", repeatedLines(150));
        ASSERT_GE(source, 0) << server.log();
        EXPECT_TRUE(server.waitForLog("Max icy header lines exceeded")) << server.log();
        // connectIcySource has already consumed the accepted answer, so a byte read here would be
        // a reply to the refused head.
        EXPECT_EQ(e2e::readUpTo(source, 1), "");
        ::close(source);
    }
    {
        SCOPED_TRACE("relay upstream head");
        fakeUpstream up;
        e2e::serverProcess server;
        server.start(server.standardConfig("streamid_1=1\nstreamrelayurl_1=" + up.url("/") +
                                           "\nrelayreconnecttime=60\npublicserver=never\n"));
        const int fd = up.acceptNext();
        ASSERT_GE(fd, 0) << server.log();
        fakeUpstream::readHead(fd);
        // The result is not checked, as the server may close at the limit while lines are still
        // being sent.
        fakeUpstream::send(fd, "ICY 200 OK\r\n" + repeatedLines(150) + "\r\n");
        EXPECT_TRUE(server.waitForLog("Max HTTP header lines exceeded")) << server.log();
        // Looked up only after the refusal is in the log, so the absence is not merely a log read
        // too early.
        EXPECT_EQ(server.log().find("Connected to Quorvane 1 source relay."), std::string::npos)
            << server.log();
        ::close(fd);
    }
}

} // namespace
