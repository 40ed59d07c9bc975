// Socket wrappers against real loopback sockets on ephemeral ports.
#include "foundation/socketOps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

using namespace socketOps;

namespace {

// Owns a descriptor for the length of a test.
struct fdGuard {
    tSOCKET fd = -1;
    explicit fdGuard(tSOCKET f = -1) : fd(f) {}
    ~fdGuard() { closeAndInvalidate(fd); }
    // A copy would close the same number a second time, by then perhaps belonging to another
    // socket.
    fdGuard(const fdGuard &) = delete;
    fdGuard &operator=(const fdGuard &) = delete;
};

// Reads back the port the kernel chose, which callers can't know after binding to port 0.
int boundPort(tSOCKET s) {
    std::string a;
    int p = 0;
    getsocknameTHROW(s, a, p);
    return p;
}

// A socket bound to 127.0.0.1 on a free port; listening when asked.
tSOCKET loopbackSocket(bool listening, int &port) {
    tSOCKET s = createTCPSocketTHROW();
    // Port 0 lets the kernel pick a free one, so tests running side by side don't collide.
    bindTHROW(s, 0, "127.0.0.1");
    if (listening)
        listenTHROW(s);
    port = boundPort(s);
    return s;
}

// Turns an exception into its text so that it can be compared in one line. The marker returned
// when nothing was thrown can't match an expected message; exceptions not derived from
// std::runtime_error pass through.
std::string thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<nothing thrown>";
}

bool isNonblocking(tSOCKET s) { return (::fcntl(s, F_GETFL, 0) & O_NONBLOCK) != 0; }

// Lookups of loopback names must be answered from the hosts file: never send
// a query off the machine.
bool hostsFileHasLocalhost() {
    std::ifstream in("/etc/hosts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string addr, name;
        words >> addr;
        // Compares the first word only, so a commented-out line, whose first word starts with "#",
        // doesn't count. The names after the address are then searched one by one, aliases
        // included.
        if (addr != "127.0.0.1")
            continue;
        while (words >> name)
            if (name == "localhost")
                return true;
    }
    return false;
}

} // namespace

TEST(SocketOps, NonblockingAcceptWithNothingPendingGivesMinusOneAndKeepsErrno) {
    int port = 0;
    fdGuard l(loopbackSocket(true, port));
    setNonblockTHROW(l.fd, true);
    std::string addr = "unchanged";
    int peerPort = 7;
    // Cleared so that the code checked below must come from the accept, and must have survived
    // whatever the wrapper did afterwards.
    errno = 0;
    EXPECT_EQ(acceptTHROW(l.fd, addr, peerPort, true), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_EQ(addr, "unchanged");
}

TEST(SocketOps, AcceptedSocketTakesListenersBlockingModeAndPeerAddress) {
    // Runs both modes, since an accepted socket doesn't inherit O_NONBLOCK on every platform: on
    // Linux the wrapper has to set it itself.
    for (bool nonblocking : {true, false}) {
        int port = 0;
        fdGuard l(loopbackSocket(true, port));
        setNonblockTHROW(l.fd, nonblocking);
        fdGuard c(createTCPSocketTHROW());
        connectTHROW(c.fd, endpoint("127.0.0.1", port));
        // Taken from the client's own side, which gives an independent value to hold the reported
        // peer against.
        int clientPort = boundPort(c.fd);

        pollfd p{l.fd, POLLIN, 0};
        // Waits until the connection is pending; otherwise the non-blocking round could call
        // accept too early and get -1.
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        endpoint peer;
        fdGuard a(acceptTHROW(l.fd, peer, nonblocking));
        ASSERT_NE(a.fd, -1);
        EXPECT_EQ(peer, endpoint("127.0.0.1", clientPort));
        EXPECT_EQ(isNonblocking(a.fd), nonblocking);
        // Close-on-exec keeps the accepted connection from leaking into programs the process
        // starts.
        EXPECT_NE(::fcntl(a.fd, F_GETFD) & FD_CLOEXEC, 0);

        // Filled with wrong values first, so equality proves that both fields were overwritten.
        endpoint viaPeer("junk", 9);
        EXPECT_EQ(getpeername(a.fd, viaPeer), 0);
        EXPECT_EQ(viaPeer, peer);
    }
}

TEST(SocketOps, BindingUsedPortThrowsTextNamingTheEndpoint) {
    int port = 0;
    // Stays open and listening through all the cases, which is what keeps the port taken.
    fdGuard used(loopbackSocket(true, port));
    const std::string p = std::to_string(port);
    // Pairs one way of binding with its exact message. The two overloads differ for an empty
    // address: separate arguments give just the port, while an endpoint keeps the colon, as in
    // ":8000" for port 8000.
    struct Case {
        std::function<void(tSOCKET)> bindIt;
        std::string expected;
    } cases[] = {
        {[&](tSOCKET s) { bindTHROW(s, port, "127.0.0.1"); },
         "Could not bind to 127.0.0.1:" + p + " because Address already in use"},
        {[&](tSOCKET s) { bindTHROW(s, port, ""); },
         "Could not bind to " + p + " because Address already in use"},
        {[&](tSOCKET s) { bindTHROW(s, endpoint("127.0.0.1", port)); },
         "Could not bind to 127.0.0.1:" + p + " because Address already in use"},
        {[&](tSOCKET s) { bindTHROW(s, endpoint("", port)); },
         "Could not bind to :" + p + " because Address already in use"},
        // Not a dotted address: the all-ones address, which is never ours to listen on.
        {[&](tSOCKET s) { bindTHROW(s, 0, "no.such.address"); },
         "Could not bind to no.such.address:0 because Cannot assign requested address"},
        {[&](tSOCKET s) { bindTHROW(s, endpoint("255.255.255.255", port)); },
         "Could not bind to 255.255.255.255:" + p + " because Cannot assign requested address"},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh socket, so no attempt depends on the state an earlier one left.
        fdGuard s(createTCPSocketTHROW());
        EXPECT_EQ(thrownText([&] { c.bindIt(s.fd); }), c.expected);
    }
}

TEST(SocketOps, AcceptOnClosedListenerThrows) {
    int port = 0;
    // Held as a plain descriptor because the test closes it by hand; a guard would close the
    // number again at the end.
    tSOCKET l = loopbackSocket(true, port);
    closeTCPSocket(l);
    std::string a;
    int p = 0;
    // The same bad descriptor gives two texts: the non-blocking path names the accept() call, the
    // blocking path below passes on the bare system text.
    EXPECT_EQ(thrownText([&] { acceptTHROW(l, a, p, true); }),
              "Could not call accept() on socket because Bad file descriptor");
    EXPECT_EQ(thrownText([&] { acceptTHROW(l, a, p, false); }), "Bad file descriptor");
}

namespace {

// Polls a non-blocking connect until it leaves state 1 (a watchdog bounds it).
int settleConnect(tSOCKET s, std::string &error) {
    for (int i = 0; i < 1000; ++i) {
        const int state = nonblockConnectState(s, error);
        if (state != 1)
            return state;
        pollfd p{s, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return 1;
}

} // namespace

TEST(SocketOps, NonblockingConnectSettlesToRefusedOrConnected) {
    int closedPort = 0, openPort = 0;
    // Bound but not listening: the port stays ours and every connect is refused.
    fdGuard closed(loopbackSocket(false, closedPort));
    fdGuard open(loopbackSocket(true, openPort));
    struct Case {
        int port;
        int state;
        std::string error;
    } cases[] = {{closedPort, 0, "Connection refused"}, {openPort, 2, ""}};
    for (const Case &c : cases) {
        fdGuard s(createTCPSocketTHROW());
        setNonblockTHROW(s.fd, true);
        errno = EBADMSG; // an unrelated earlier error must not leak into the text
        const int rc = connect(s.fd, "127.0.0.1", c.port);
        // On loopback the outcome may be known at once or only later, so success, EINPROGRESS and
        // an immediate refusal are all accepted here. The state reached afterwards is what has to
        // match.
        if (rc == -1) {
            EXPECT_TRUE(errCode() == EINPROGRESS || errCode() == ECONNREFUSED) << errCode();
        }
        std::string error;
        EXPECT_EQ(settleConnect(s.fd, error), c.state) << c.port;
        EXPECT_EQ(error, c.error);
    }
}

TEST(SocketOps, BlockingConnectToClosedPortThrowsRefusal) {
    int closedPort = 0;
    fdGuard closed(loopbackSocket(false, closedPort));
    fdGuard s(createTCPSocketTHROW());
    EXPECT_EQ(thrownText([&] { connectTHROW(s.fd, "127.0.0.1", closedPort); }),
              "Could not connect to 127.0.0.1:" + std::to_string(closedPort) + " because Connection refused");
}

TEST(SocketOps, TextThatIsNotAnAddressFailsAtTheConnect) {
    int port = 0;
    fdGuard open(loopbackSocket(true, port));
    fdGuard s(createTCPSocketTHROW());
    const std::string prefix = "Could not connect to no.such.address:" + std::to_string(port) + " because ";
    const std::string text = thrownText([&] { connectTHROW(s.fd, "no.such.address", port); });
    // Only the start is compared, because the reason at the end depends on how the system and its
    // network setup reject the address. The size check makes sure some reason follows.
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    EXPECT_GT(text.size(), prefix.size());
}

TEST(SocketOps, SendToStalledPeerReturnsFalseThenFailsOnceClosed) {
    int port = 0;
    fdGuard l(loopbackSocket(true, port));
    fdGuard c(createTCPSocketTHROW());
    connectTHROW(c.fd, "127.0.0.1", port);
    std::string a;
    int p = 0;
    fdGuard peer(acceptTHROW(l.fd, a, p, false));
    // Without this the first send below would block for good, as the peer never reads.
    setNonblockTHROW(c.fd, true);

    sendBuffer buf;
    // 64 MiB is meant to exceed what the send and receive buffers take together, so the transfer
    // stops part way.
    buf.data.assign(64 * 1024 * 1024, 'x');
    // False means bytes are left over, not an error; buf.sent records how far the transfer got.
    EXPECT_FALSE(sendBufferTHROW(c.fd, buf));
    EXPECT_GT(buf.sent, 0u);
    EXPECT_LT(buf.sent, buf.data.size());
    const std::size_t first = buf.sent;
    EXPECT_FALSE(sendBufferTHROW(c.fd, buf));
    // The second call goes on from buf.sent. It may add nothing if the buffers are still full,
    // hence "at least" and not "more".
    EXPECT_GE(buf.sent, first);

    // Closing with unread data resets the connection; sending then fails
    // without SIGPIPE ending the process.
    closeAndInvalidate(peer.fd);
    std::string error;
    // The reset may not have reached the sender by the first attempt, so sending is repeated until
    // it throws. The rounds are limited so that a missing error fails the check below and doesn't
    // hang.
    for (int i = 0; i < 1000 && error.empty(); ++i) {
        try {
            sendBufferTHROW(c.fd, buf);
            pollfd pf{c.fd, POLLOUT, 0};
            ::poll(&pf, 1, 10);
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
    }
    // Which code appears depends on whether the send meets the pending reset or a connection
    // already shut, so both are accepted.
    EXPECT_TRUE(error == "Socket error " + std::to_string(EPIPE) ||
                error == "Socket error " + std::to_string(ECONNRESET))
        << error;
}

TEST(SocketOps, SendingAnEmptyOrFinishedBufferIsDoneAtOnce) {
    sendBuffer empty;
    // The descriptor is -1 on purpose: success shows that a buffer with nothing left is settled
    // before the socket matters. The pending buffer further down, on the same descriptor, throws
    // EBADF.
    EXPECT_TRUE(sendBufferTHROW(-1, empty));
    sendBuffer done;
    done.data.assign(10, 'x');
    done.sent = 10;
    EXPECT_TRUE(sendBufferTHROW(-1, done));
    sendBuffer pending;
    pending.data.assign(10, 'x');
    EXPECT_EQ(thrownText([&] { sendBufferTHROW(-1, pending); }), "Socket error " + std::to_string(EBADF));
    // A failed send must not advance the position, or bytes that never left would be skipped on a
    // later attempt.
    EXPECT_EQ(pending.sent, 0u);
}

TEST(SocketOps, ForwardLookupsGiveDottedLoopbackOrNothing) {
    if (!hostsFileHasLocalhost())
        GTEST_SKIP() << "no 127.0.0.1 localhost line in /etc/hosts";
    EXPECT_EQ(hostNameToAddress("localhost", 0), "127.0.0.1");
    EXPECT_EQ(hostNameToAddress("localhost", 8000), "127.0.0.1");
    EXPECT_EQ(hostNameToAddressTHROW("localhost", 0), "127.0.0.1");
    EXPECT_EQ(hostNameToAddress("127.0.0.1", 0), "127.0.0.1");

    // An address in 0.0.0.0/8 counts as no address, yet the lookup succeeded.
    std::string out = "stale";
    // The return code and the text carry separate facts: 0 says the lookup worked, while the
    // emptied text says there is no usable address. A caller that tests only the code would miss
    // the second.
    EXPECT_EQ(lookupAddress(out, "0.1.2.3", 0), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(hostNameToAddressTHROW("0.1.2.3", 80), "");
}

TEST(SocketOps, ReverseLookupOfLoopbackSucceeds) {
    if (!hostsFileHasLocalhost())
        GTEST_SKIP() << "no 127.0.0.1 localhost line in /etc/hosts";
    std::string name;
    EXPECT_EQ(addressToHostName("127.0.0.1", 0, name), 0);
    EXPECT_FALSE(name.empty());
    std::string viaEndpoint;
    EXPECT_EQ(addressToHostNameTHROW(endpoint("127.0.0.1", 80), viaEndpoint), 0);
    // Port 0 and port 80 give the same name, so the port doesn't affect the host part of the
    // answer.
    EXPECT_EQ(viaEndpoint, name);
}

TEST(SocketOps, NameQueriesOnUnconnectedOrBadSockets) {
    fdGuard s(createTCPSocketTHROW());
    std::string addr = "junk";
    int port = 5;
    // A failed peer query clears both outputs, replacing "junk" and 5 with an empty address and 0.
    // The failed getsockname below leaves its outputs as they were, so callers can't treat the two
    // alike.
    EXPECT_EQ(getpeername(s.fd, addr, port), -1);
    EXPECT_EQ(addr, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(thrownText([&] { getpeernameTHROW(s.fd, addr, port); }), errMsg(ENOTCONN));

    addr = "kept";
    port = 5;
    EXPECT_EQ(getsockname(-1, addr, port), -1);
    EXPECT_EQ(addr, "kept");
    EXPECT_EQ(port, 5);
    EXPECT_EQ(thrownText([&] { getsocknameTHROW(-1, addr, port); }), "Bad file descriptor");

    bindTHROW(s.fd, endpoint("127.0.0.1", 0));
    endpoint local;
    EXPECT_EQ(getsockname(s.fd, local), 0);
    EXPECT_EQ(local.address, "127.0.0.1");
    // Bound with port 0, yet the query reports the port really assigned.
    EXPECT_GT(local.port, 0);
    EXPECT_EQ(endpointToString(local), "127.0.0.1:" + std::to_string(local.port));
}

TEST(SocketOps, NonblockModeTogglesAndFailsWithText) {
    fdGuard s(createTCPSocketTHROW());
    EXPECT_FALSE(isNonblocking(s.fd));
    EXPECT_EQ(setNonblock(s.fd, true), 0);
    EXPECT_TRUE(isNonblocking(s.fd));
    EXPECT_EQ(setNonblockTHROW(s.fd, false), 0);
    EXPECT_FALSE(isNonblocking(s.fd));
    // Checked after the mode was switched on and off, to show that close-on-exec is still set.
    EXPECT_NE(::fcntl(s.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(setNonblock(-1, true), -1);
    EXPECT_EQ(thrownText([] { setNonblockTHROW(-1, true); }),
              "socketOps::setNonblockTHROW() - Could not get socket flags because Bad file descriptor");
}

TEST(SocketOps, CloseAndInvalidateClosesOnceAndForgets) {
    tSOCKET none = -1;
    closeAndInvalidate(none);
    EXPECT_EQ(none, -1);

    tSOCKET s = createTCPSocketTHROW();
    // Keeps the old number, since the call resets s. Asking the kernel about it afterwards shows
    // the descriptor is really closed and not merely forgotten.
    const tSOCKET was = s;
    closeAndInvalidate(s);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(::fcntl(was, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SocketOps, ErrorTextsComeFromTheSystem) {
    struct Case {
        int code;
        std::string expected;
    } cases[] = {
        {ECONNREFUSED, "Connection refused"},
        {EADDRINUSE, "Address already in use"},
        // Outside the system's list: its generic text for unknown codes.
        {99999, std::system_category().message(99999)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(errMsg(c.code), c.expected) << c.code;
}
