// The reply path of an admin connection: a reply larger than the socket's send buffer arrives whole over
// several slices, is counted once as admin traffic when queued (also when the client leaves half way), and
// one-piece replies carry gzip only when the client takes it and it shrinks the body; a large one is
// compressed and queued over several slices.
#include "admin/adminTestKit.h"
#include "foundation/bandWidth.h"
#include "foundation/gunzipForTests.h"

#include <gtest/gtest.h>

#include <thread>

using namespace adminTestKit;

namespace {

// Answers every request with one fixed reply, whatever it asks.
class fixedReplyAdmincgi : public protocol_admincgi {
public:
    fixedReplyAdmincgi(socketOps::tSOCKET s, const std::string &reply)
        : protocol_admincgi(s, "127.0.0.1", "127.0.0.1", 40000, {}), m_reply(reply) {}
    // The first slice only queues the reply; the later ones go to the base class, which sends it.
    // The flag is set before queueing so that the reply cannot be queued twice.
    timeSliceResult timeSlice() override {
        if (m_queued)
            return protocol_admincgi::timeSlice();
        m_queued = true;
        timeSliceResult r;
        sendMessageAndClose(utf8(m_reply), r);
        return r;
    }

private:
    std::string m_reply;
    bool m_queued = false;
};

TEST(admincgiReply, LargeReplyArrivesWholeAndIsCountedOnce) {
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(4 * 1024 * 1024, 'x');
    loopbackPair pair(4096);
    // The counter belongs to the whole process and keeps what earlier tests added, so only the
    // difference is compared.
    const uint64_t before = bandWidth::getAmount(bandWidth::PRIVATE_WEB);
    protocolTestKit::sliceDriver driver(new fixedReplyAdmincgi(pair.near, reply));
    // The handler now has this socket; the pair gives it up so that the same descriptor is not
    // closed twice.
    pair.near = -1;
    std::string received;
    // Reading needs its own thread because this one drives the handler. With nobody emptying the
    // far end, the buffers would fill and the reply could never be finished.
    std::thread reader([&] { received = listenerTestKit::readAll(pair.far); });
    driver.runToEnd(120);
    EXPECT_FALSE(driver.failed) << driver.error;
    // Ended before the join, so that this thread does not wait for the reader while the handler
    // may still hold its end open.
    driver.end();
    reader.join();
    // The reply goes out with extra heads, so both the bytes received and the amount counted are
    // compared with this longer text.
    const std::string sent = protocol_admincgi::withBrowserSafetyHeads(utf8(reply)).toStdString();
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a bool to keep two strings of 4 MiB out of the failure message.
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(bandWidth::getAmount(bandWidth::PRIVATE_WEB) - before, sent.size());
}

TEST(admincgiReply, ClientThatLeavesStillCountsTheWholeReply) {
    // Has no HTTP head, so nothing is added to it and the amount counted is exactly its own size.
    const std::string reply(4 * 1024 * 1024, 'y');
    loopbackPair pair(4096);
    const uint64_t before = bandWidth::getAmount(bandWidth::PRIVATE_WEB);
    protocolTestKit::sliceDriver driver(new fixedReplyAdmincgi(pair.near, reply));
    pair.near = -1;
    // One slice queues the reply and asks to wait until the socket can be written to. The far end
    // is then reset, with most of the reply unsent, yet the full 4 MiB must be counted.
    ASSERT_TRUE(driver.step());
    EXPECT_EQ(driver.last.writeSockets.size(), 1u);
    pair.resetFar();
    driver.runToEnd();
    EXPECT_TRUE(driver.failed);
    EXPECT_EQ(bandWidth::getAmount(bandWidth::PRIVATE_WEB) - before, reply.size());
}

TEST(admincgiReply, OnePieceReplyCompressesOnlyWhenAskedAndShorter) {
    const utf8 head = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n";
    const std::string repetitive(2000, 'a');
    // The field blank chooses between "Content-Length: 2" and "Content-Length:2"; compressed is
    // what the case expects, not an input.
    struct replyCase {
        const char *name;
        std::string body;
        bool gzip;
        bool blank;
        bool compressed;
    };
    // Gzip adds at least 18 bytes of header and trailer, so two characters can only grow and are
    // sent as they are, while 2000 equal letters shrink.
    const replyCase cases[] = {
        {"NotAsked", repetitive, false, false, false}, {"AskedAndShorter", repetitive, true, false, true},
        {"AskedButLonger", "ab", true, false, false},  {"BlankInLength", "ab", false, true, false},
        {"EmptyBody", "", true, false, false},
    };
    for (const replyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply =
            protocol_admincgi::onePieceReply(head, utf8(c.body), c.gzip, c.blank).toStdString();
        const std::size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        const std::string sent = reply.substr(end + 4);
        std::string expectedHead = head.toStdString();
        if (c.compressed)
            expectedHead += "Content-Encoding:gzip\r\n";
        expectedHead += (c.blank ? "Content-Length: " : "Content-Length:") + std::to_string(sent.size());
        // The cut at end leaves out the line break after the length, which is why the expected
        // head has none either.
        EXPECT_EQ(reply.substr(0, end), expectedHead);
        EXPECT_EQ(c.compressed ? gunzipForTests::gunzip(sent).value_or("(bad gzip)") : sent, c.body);
    }
}

// Queues one body as a one-piece reply, with or without the client taking gzip.
class onePieceAdmincgi : public protocol_admincgi {
public:
    onePieceAdmincgi(socketOps::tSOCKET s, const std::string &body, bool gzip)
        : protocol_admincgi(s, "127.0.0.1", "127.0.0.1", 40000, requestWithGzip(gzip)), m_body(body) {}
    // Queues in the first slice and leaves the rest to the base class, which has to carry on with
    // both compressing and sending.
    timeSliceResult timeSlice() override {
        if (m_queued)
            return protocol_admincgi::timeSlice();
        m_queued = true;
        timeSliceResult r;
        sendOnePieceReply("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n", utf8(m_body), r);
        return r;
    }

private:
    // Static because it is called while the base class is being constructed, before this object's
    // own members exist.
    static HTTPRequestInfo requestWithGzip(bool gzip) {
        HTTPRequestInfo info;
        info.acceptEncoding = gzip ? 1 : 0;
        return info;
    }
    std::string m_body;
    bool m_queued = false;
};

TEST(admincgiReply, ALargeOnePieceReplyIsCompressedAndQueuedOverSeveralSlices) {
    // A body of megabytes made in one go is compressed a share per slice, the worker given back between
    // shares; what arrives is the one-piece reply, counted once.
    std::string body;
    // The multiplication scatters the numbers, so the rows differ: 1 gives 7919 and 13 gives
    // 102947 % 100003 = 2944. About 92,000 rows are needed, and the largest product, near 730
    // million, still fits an int.
    for (int i = 0; body.size() < 2 * 1024 * 1024; ++i)
        body += "<ROW><N>" + std::to_string(i * 7919 % 100003) + "</N></ROW>";
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        loopbackPair pair;
        const uint64_t before = bandWidth::getAmount(bandWidth::PRIVATE_WEB);
        protocolTestKit::sliceDriver driver(new onePieceAdmincgi(pair.near, body, gzip));
        pair.near = -1;
        std::string received;
        std::thread reader([&] { received = listenerTestKit::readAll(pair.far); });
        int yielded = 0;
        // Counts the slices that gave the worker back but asked to run again soon, as opposed to
        // those waiting for the socket.
        for (bool more = driver.step(); more; more = driver.waitAndStep())
            yielded += driver.last.runSoon ? 1 : 0;
        EXPECT_FALSE(driver.failed) << driver.error;
        driver.end();
        reader.join();
        const std::size_t end = received.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        const std::string head = received.substr(0, end + 4), sent = received.substr(end + 4);
        // Searched for within the head, as other heads may be present. With gzip, the encoding
        // must stand directly before the length.
        EXPECT_NE(head.find(std::string(gzip ? "Content-Encoding:gzip\r\n" : "") +
                            "Content-Length:" + std::to_string(sent.size()) + "\r\n"),
                  std::string::npos)
            << head;
        EXPECT_TRUE((gzip ? gunzipForTests::gunzip(sent).value_or("(bad gzip)") : sent) == body);
        EXPECT_EQ(bandWidth::getAmount(bandWidth::PRIVATE_WEB) - before, received.size());
        if (gzip) {
            // At least one such slice per 64 KiB of uncompressed body: just over 2 MiB gives 32.
            // The plain reply has nothing to compress, so no number is required of it.
            EXPECT_GE(yielded, static_cast<int>(body.size() / (64 * 1024)));
        }
    }
}

TEST(admincgiReply, NameIsTheClassName) {
    loopbackPair pair;
    // A derived handler still reports the name of protocol_admincgi. No slice is run, so the empty
    // reply is never queued.
    fixedReplyAdmincgi handler(pair.near, "");
    pair.near = -1;
    EXPECT_EQ(handler.name(), "protocol_admincgi");
}

} // namespace
