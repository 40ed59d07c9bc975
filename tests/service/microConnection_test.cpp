// First-bytes sniffing over real loopback connections: a worker runs the listeners and the sniffers, the
// hand-over factories record what they receive (and what the socket still held), and the client sees the
// end of every connection. A few cases drive one microConnection directly over a connected pair.
#include "service/microConnection.h"

#include "config/config.h"
#include "service/microServer.h"
#include "service/runState.h"
#include "service/threadedRunner.h"
#include "sniffTestKit.h"
#include "tests/service/loopbackPair.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace sniffTestKit;

namespace {

// Gives the port the system chose for a client socket, in host byte order. The server sees that
// same number as the peer's port.
int localPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// One started worker and a listener per flags word, all on 127.0.0.1.
class sniffing : public ::testing::Test {
protected:
    // The configuration and the recorders are in place before the worker starts, since its thread
    // uses them from the first connection on.
    void SetUp() override {
        globalConfig().clearAll();
        installRecorders();
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
    }
    // The worker is stopped and joined first, so no slice can still call a recorder or read an
    // option while they are being removed.
    void TearDown() override {
        m_runner->stop(true);
        m_runner->join();
        m_runner.reset();
        removeRecorders();
        globalConfig().clearAll();
    }

    // Opens a listener on the first request for a flags word and reuses its port afterwards, so
    // cases with equal flags share one. The worker must already be running, as SetUp ensures.
    int portFor(unsigned flags) {
        auto it = m_ports.find(flags);
        if (it != m_ports.end())
            return it->second;
        const int port = freePort();
        EXPECT_TRUE(threadedRunner::schedule(
            new microServer("127.0.0.1", port, microServer::allowConnect_t(flags), 1)));
        m_ports[flags] = port;
        return port;
    }

    std::unique_ptr<threadedRunner> m_runner;
    std::map<unsigned, int> m_ports;
};

} // namespace

TEST_F(sniffing, FirstBytesPickTheHandlerWithinThePortsFlags) {
    const std::string get = "GET / HTTP/1.0\r\n";
    const std::string post = "POST /admin.cgi HTTP/1.1\r\n";
    // Contains line feeds inside a framed payload. A sniffer that looked for a line end before
    // recognising the frame would cut the message after "ab".
    const std::string lfPayload = std::string("ab\ncd\n\r", 7);
    struct Case {
        const char *what;
        unsigned flags;
        std::string sent, after; // after: bytes the handler must find still unread
        const char *kind;        // nullptr: closed without a hand-over
        std::string text;
        bool isPost;
    };
    // A frame has a six-byte head: Z, a zero, two type bytes and two length bytes, high byte
    // first. Length 10 puts a line feed in the low length byte, and 2600, which is 0x0A28, puts
    // one in the high byte. The last case has another type, so it is read as a line: six head
    // bytes, "ab", then the ninth byte, a line feed, ends it.
    const Case cases[] = {
        {"GET on the shared port", 0x17, get, "Host: a\r\n\r\n", "http", "GET / HTTP/1.0", false},
        {"GET on the source port", 0x11, get, "Host: a\r\n\r\n", "http", "GET / HTTP/1.0", false},
        {"GET on the setup port", 0x80, get, "", "http", "GET / HTTP/1.0", false},
        {"GET on an ICY source port", 0x08, get, "", nullptr, "", false},
        {"GET on the policy port", 0x40, get, "", nullptr, "", false},
        {"POST", 0x07, post, "Content-Length: 0\r\n\r\n", "http", "POST /admin.cgi HTTP/1.1", true},
        {"password", 0x08, "secret\r\n", "icy-name:x\r\n", "icy", "secret", false},
        {"password on a listener port", 0x07, "secret\r\n", "", nullptr, "", false},
        {"empty line is an empty password", 0x08, "\r\n", "", "icy", "", false},
        {"Z and a line feed stay a line", 0x08, "Z\n", "", "icy", "Z", false},
        {"framed, length 3", 0x10, framed(0x1009, "abc"), "XYZ", "framed", framed(0x1009, "abc"), false},
        {"framed, length 10 (a line-feed length byte)", 0x10, framed(0x1009, std::string(10, 'q')), "XYZ",
         "framed", framed(0x1009, std::string(10, 'q')), false},
        {"framed, length 2600", 0x10, framed(0x1009, std::string(2600, 'p')), "", "framed",
         framed(0x1009, std::string(2600, 'p')), false},
        {"framed, line feeds in the payload", 0x11, framed(0x1009, lfPayload), "XYZ", "framed",
         framed(0x1009, lfPayload), false},
        {"framed on a listener port", 0x07, framed(0x1009, "abc"), "", nullptr, "", false},
        {"framed of another type is a line", 0x08, framed(0x1001, lfPayload).substr(0, 9), "", "icy",
         std::string("Z\0\x10\x01\0\x07"
                     "ab",
                     8),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the case with an empty record, which the check for exactly one hand-over relies
        // on.
        installRecorders();
        const int port = portFor(c.flags);
        client cl(port);
        // Both parts go out together, so the bytes meant for the handler may already be waiting
        // while the sniffer reads. It must take no more than its own part.
        cl.send(c.sent + c.after);
        std::string reply;
        // The end of the connection is the signal that the worker is done with it. Reading the
        // record earlier would race with the hand-over.
        ASSERT_TRUE(cl.readToEnd(reply));
        EXPECT_EQ(reply, "");
        const std::vector<handOver> got = recorded();
        if (!c.kind) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const handOver &h = got[0];
        EXPECT_EQ(h.kind, c.kind);
        EXPECT_EQ(h.text, c.text);
        // Shows that the sniffer left the socket exactly after the first line or frame: one byte
        // too many would be missing here.
        EXPECT_EQ(h.unread, c.after);
        EXPECT_EQ(h.address, "127.0.0.1");
        EXPECT_EQ(h.hostName, "127.0.0.1");
        // Ties the recorded hand-over to this very client and not to another connection.
        EXPECT_EQ(h.peerPort, localPortOf(cl.fd()));
        if (h.kind == std::string("http")) {
            EXPECT_EQ(h.isPost, c.isPost);
            EXPECT_EQ(h.flags, c.flags);
        }
        if (h.kind == std::string("icy")) {
            EXPECT_EQ(h.localPort, port);
        }
    }
}

// Sends one opening for each of the three handler kinds to a port whose flags admit them all, so
// only the absent factories can be the reason for the close.
TEST_F(sniffing, WithoutInstalledHandlersConnectionsCloseQuietly) {
    removeRecorders();
    for (const std::string &sent :
         {std::string("GET / HTTP/1.0\r\n"), std::string("secret\r\n"), framed(0x1009, "abc")}) {
        client cl(portFor(0x1F));
        cl.send(sent);
        std::string reply;
        EXPECT_TRUE(cl.readToEnd(reply));
        EXPECT_EQ(reply, "");
    }
}

TEST_F(sniffing, OverlongFirstLineIsLoggedAndClosed) {
    capturedLog log;
    client cl(portFor(0x1F));
    // One byte over the limit of 4096 and no line end, so the size alone ends the connection.
    cl.send(std::string(4097, 'a'));
    std::string reply;
    ASSERT_TRUE(cl.readToEnd(reply));
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(
        log.texts("ERROR"),
        std::vector<std::string>{"[SRC 127.0.0.1] Protocol header line is too large - exceeds 4096 bytes"});
}

TEST_F(sniffing, IdleClientIsClosedAfterTheSourceTimeOut) {
    // Set before the client connects, so that the one-second limit and the debug text apply to
    // this connection from its start.
    globalConfig().setOption("autodumptime", "1");
    globalConfig().setOption("microserverdebug", "1");
    capturedLog log;
    client cl(portFor(0x1F));
    cl.send("GET / HT"); // half a line, then nothing
    std::string reply;
    ASSERT_TRUE(cl.readToEnd(reply));
    EXPECT_TRUE(recorded().empty());
    const std::vector<std::string> errors = log.texts("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, since the rest of the text depends on the time measured.
    EXPECT_EQ(errors[0].rfind("[SRC 127.0.0.1] Got timeout waiting for data (", 0), 0u) << errors[0];
}

namespace {

// One microConnection over a connected pair, sliced by the test itself.
struct directSniff {
    // Members are built in the order they are declared, so the pair is connected before the
    // sniffer takes its near end. Clearing near afterwards keeps the pair's destructor from
    // closing the same descriptor a second time. Swapping the two members would hand over a
    // descriptor not yet set.
    explicit directSniff(unsigned flags)
        : sniffer(pair.near, "127.0.0.1", "127.0.0.1", 4321, 8000, microServer::allowConnect_t(flags)) {
        pair.near = -1; // the sniffer owns it now
    }
    loopbackPair pair;
    microConnection sniffer;
};

std::string thrownBy(microConnection &m) {
    try {
        m.timeSlice();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<none>";
}

} // namespace

// An unfinished line makes the slice ask for its read socket and a wait. With a time-out of 5 the
// wait is 4 or 5 seconds, as the clock may have moved on by one since the start; with 0 or -1 it
// is 30.
TEST(microConnectionDirect, WaitsWithTheTimeLeftAndThirtySecondsWhenTheTimeOutIsOff) {
    struct Case {
        const char *autodumptime;
        int wait;
    };
    for (const Case &c : {Case{"5", 5}, Case{"0", 30}, Case{"-1", 30}}) {
        globalConfig().setOption("autodumptime", c.autodumptime);
        directSniff d(0x1F);
        d.pair.writeFar("GET /"); // no line end yet
        const runnable::timeSliceResult r = d.sniffer.timeSlice();
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.readSockets.size(), 1u);
        EXPECT_GE(r.timeoutSeconds, c.wait - 1) << c.autodumptime;
        EXPECT_LE(r.timeoutSeconds, c.wait) << c.autodumptime;
    }
    globalConfig().clearAll();
}

TEST(microConnectionDirect, StopsWhenTheRunStateLeavesRunningMidLine) {
    directSniff d(0x1F);
    d.pair.writeFar("GET / HT");
    // Leaves the sniffer waiting in the middle of a line, so the next slice shows that the run
    // state is looked at again on the way back in.
    d.sniffer.timeSlice();
    setRunState(1);
    const runnable::timeSliceResult r = d.sniffer.timeSlice();
    // Put back before the check, because the run state is shared and would also stop the sniffers
    // of later tests.
    setRunState(0);
    EXPECT_TRUE(r.done);
}

// The quiet end is still an exception, only with an empty text. With debugging on, the same close
// carries its reason.
TEST(microConnectionDirect, PeerCloseAndErrorsAreSilentUnlessDebugging) {
    {
        directSniff d(0x1F);
        d.pair.closeFar();
        EXPECT_EQ(thrownBy(d.sniffer), "");
    }
    globalConfig().setOption("microserverdebug", "1");
    {
        directSniff d(0x1F);
        d.pair.closeFar();
        EXPECT_EQ(thrownBy(d.sniffer), "[SRC 127.0.0.1] Remote socket closed while waiting for data.");
    }
    {
        directSniff d(0x1F);
        // A reset makes the read fail with an error, whereas the orderly close above reads as end
        // of stream, so the two take different paths and give different texts.
        d.pair.resetFar();
        const std::string text = thrownBy(d.sniffer);
        EXPECT_EQ(text.rfind("[SRC 127.0.0.1] Socket error while waiting for data. err=", 0), 0u) << text;
    }
    globalConfig().clearAll();
    // The name needs no connection, so a socket of -1 is enough here.
    EXPECT_EQ(microConnection(-1, "h", "a", 1, 2, microServer::allowConnect_t(0)).name(),
              uniString::utf8("microConnection"));
}

TEST(microConnectionDirect, LineLimitIsTheConfiguredSize) {
    globalConfig().setOption("maxheaderlinesize", "10");
    directSniff d(0x1F);
    // Eleven bytes against a limit of ten: the digits just fill it and the A goes over, with no
    // line end in sight.
    d.pair.writeFar("0123456789A");
    const std::string text = thrownBy(d.sniffer); // loopback bytes are queued once the write returns
    globalConfig().clearAll();
    EXPECT_EQ(text, "[SRC 127.0.0.1] Protocol header line is too large - exceeds 10 bytes");
}
