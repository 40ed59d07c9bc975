// Server listeners: the address patterns, admission by white and black lists over loopback, the socket's
// creation rules, and the states' answers to a stop.
#include "httplib/httpServer_Runner.h"
#include "httplib/serverTestKit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

namespace {

typedef httpServer_SocketListener::addressList addressList;

// Builds an endpoint from the text as it stands. Malformed addresses pass through here, which the
// tests rely on to bring them to the matching code.
socketOps::endpoint at(const std::string &address, int port = 0) {
    return socketOps::endpoint(address, port);
}

TEST(ServerListener, AddressPatterns) {
    struct Case {
        const char *tested, *pattern;
        int port; // of the pattern: never looked at
        bool matches;
    } cases[] = {
        {"192.168.4.20", "192.168.*.*", 0, true},
        {"10.1.2.3", "*.*.*.*", 0, true},
        {"192.168.1.10", "192.168.1.010", 0, false},
        {"192.168.1.10", "192.168.1.10", 8000, true},
        {"192.168.1.10", "192.168.2.*", 0, false},
        {"1.2.3.4", "1..2.3.4", 0, true},
        {"1.2.3.4", "1.2.3.4.", 0, true},
        {"1.2.3.4", ".1.2.3.4", 0, true},
        {"1.2.3.4", "*.2.3.5", 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(addressMatches(at(c.tested), at(c.pattern, c.port)), c.matches)
            << c.tested << " " << c.pattern;
    // Empty parts are dropped on both sides: "1..2.3.4" is the address it spells.
    EXPECT_TRUE(addressMatches(at("1..2.3.4"), at("1.2.3.4")));

    // After empty parts are dropped, exactly four must remain. These have three, five, none and
    // one, and each throws instead of counting as no match; even a lone star is not a pattern for
    // every address.
    for (const char *bad : {"192.168.1", "1.2.3.4.5", "", "*"}) {
        try {
            addressMatches(at("1.2.3.4"), at(bad));
            FAIL() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Bad address format in white or black list.");
        }
    }
    try {
        // A malformed address on the tested side has its own message, so a bad list entry can be
        // told from a bad peer address.
        addressMatches(at("1.2.3"), at("1.2.3.4"));
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Bad address format being tested against white or black list.");
    }
}

TEST(ServerListener, AdmissionByWhiteAndBlackLists) {
    struct Case {
        const char *name;
        addressList white, black;
        // The client comes from 127.0.0.1. The white list exempts from the black list but is no
        // requirement: with white 10.*.*.* and an empty black list the client gets in, while the
        // same white list with black *.*.*.* keeps it out. The port 8000 in that black entry does
        // not stop it from matching.
        bool admitted;
    } cases[] = {
        {"emptyBlackList", {at("10.*.*.*")}, {}, true},
        {"whiteExemptsFromBlack", {at("127.*.*.*")}, {at("*.*.*.*")}, true},
        {"blackOnly", {}, {at("127.0.0.1")}, false},
        {"whiteElsewhere", {at("10.*.*.*")}, {at("*.*.*.*", 8000)}, false},
    };
    int drain = 1000000;
    httpServer_Runner runner(drain);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        ::close(s);
        const int port = ntohs(a.sin_port);
        auto listener = runner.createListener(at("127.0.0.1", port), c.white, c.black);
        listener->actions.addTextAction("/", "text/plain", "in");
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // The connect succeeds even for a peer that will be turned away, because the kernel
        // completes the handshake before the listener looks at the address. Refusal shows only
        // later, as a close without a reply.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        serverTestKit::sendAll(client, "GET / HTTP/1.0\r\n\r\n");
        std::string reply;
        char buf[512];
        ssize_t n;
        // Ends on a close as well as on an error. A peer turned away with its request unread may
        // see a reset, and both outcomes leave `reply` empty.
        while ((n = ::recv(client, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<std::size_t>(n));
        ::close(client);
        EXPECT_EQ(reply, c.admitted
                             ? "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:2\r\n\r\nin"
                             : "");
        // The runner is shared by all the cases, so each listener is removed before the next one
        // is added.
        runner.removeListener(listener);
    }
}

TEST(ServerListener, ConnectionsPastTheBoundAreRefusedUntilOneEnds) {
    // No runner is involved: the test dispatches the slices itself, so it can read `connections`
    // between them without another thread changing it.
    std::unique_ptr<httpServer_Runner::listener_t> l(new httpServer_Runner::listener_t(
        &httpServer_SocketListener::startState, at("127.0.0.1", 0), addressList{}, addressList{}));
    l->limits.maxConnections = 2;
    l->actions.addTextAction("/", "text/plain", "in");
    l->createSocket();
    socketOps::endpoint bound;
    // The listener was given port 0, so the port that clients need is known only after
    // createSocket has bound it.
    l->getLocalEndpoint(bound);
    l->dispatch(httpServer_SocketListener::RUN_MESSAGE); // to acceptWaitState
    std::vector<int> clients;
    const auto connectClient = [&] {
        const int fd = serverTestKit::connectedToLoopback(bound.port);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        return fd;
    };
    // Drives the listener as a runner would until pred holds; false after a generous bound.
    const auto pump = [&](auto pred) {
        // Each pass runs slices until the listener has nothing to do at once, then polls the
        // sockets it named for up to 10 ms. 2000 passes give about 20 seconds when nothing
        // happens, and the short poll also lets `pred` notice changes on the client side.
        for (int i = 0; i < 2000; ++i) {
            if (pred())
                return true;
            trigger t = l->dispatch(httpServer_SocketListener::RUN_MESSAGE);
            while (t.runAgain && !t.done)
                t = l->dispatch(httpServer_SocketListener::RUN_MESSAGE);
            std::vector<pollfd> fds;
            for (int fd : t.readSockets)
                fds.push_back({fd, POLLIN, 0});
            for (int fd : t.writeSockets)
                fds.push_back({fd, POLLOUT, 0});
            ::poll(fds.data(), fds.size(), 10);
        }
        return pred();
    };
    // Sends one request and pumps until the server closes, then returns the bytes received. The
    // pumping must go on while reading, since the listener makes progress only inside dispatch.
    const auto served = [&](int fd) {
        serverTestKit::sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
        serverTestKit::clientReader r;
        EXPECT_TRUE(pump([&] {
            r.take(fd);
            return r.eof;
        }));
        return r.bytes;
    };
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:2\r\n\r\nin";

    const int first = connectClient();
    connectClient();
    ASSERT_TRUE(pump([&] { return l->connections.size() == 2; }));
    // With both places taken, the third peer still connects at the kernel level but must then see
    // an end of stream without a byte. The count of 2 afterwards shows that no earlier connection
    // was dropped to make room.
    const int refused = connectClient();
    serverTestKit::clientReader r;
    ASSERT_TRUE(pump([&] {
        r.take(refused);
        return r.eof;
    }));
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(l->connections.size(), 2u);
    // One ends (HTTP/1.0 closes after its reply): the next peer is admitted and served.
    EXPECT_EQ(served(first), reply);
    // The client can see the end of its stream before the listener has dropped the connection from
    // its list, so the test waits for the count to fall before it connects the next peer.
    ASSERT_TRUE(pump([&] { return l->connections.size() == 1; }));
    EXPECT_EQ(served(connectClient()), reply);
    for (int fd : clients)
        ::close(fd);
}

TEST(ServerListener, MalformedEntryReachedByAPeerFailsThatAccept) {
    // The entry has three parts, which createListener on a runner would reject. Building the
    // listener directly lets it through, so the error arises only when a peer's address is
    // compared with it.
    httpServer_SocketListener::addressList black{at("192.168.1")};
    std::unique_ptr<httpServer_Runner::listener_t> l(new httpServer_Runner::listener_t(
        &httpServer_SocketListener::startState, at("127.0.0.1", 0), addressList{}, black));
    l->createSocket();
    socketOps::endpoint bound;
    l->getLocalEndpoint(bound);
    const int client = serverTestKit::connectedToLoopback(bound.port);
    ASSERT_GE(client, 0);
    trigger t = l->dispatch(httpServer_SocketListener::RUN_MESSAGE); // to acceptWaitState
    // Stops as soon as the error state is reached, because one more slice would already leave it
    // again. The bound is 1000 polls of 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && l->currentState != &httpServer_SocketListener::errorState; ++i) {
        pollfd p{l->listenSocket, POLLIN, 0};
        ::poll(&p, 1, 10);
        t = l->dispatch(httpServer_SocketListener::RUN_MESSAGE);
    }
    ASSERT_EQ(l->currentState, &httpServer_SocketListener::errorState);
    EXPECT_EQ(l->lastError, "Bad address format in white or black list.");
    EXPECT_TRUE(t.runAgain);
    EXPECT_EQ(l->listenSocket, -1); // closed on entering the error state
    EXPECT_TRUE(l->connections.empty());
    char byte;
    EXPECT_LE(::recv(client, &byte, 1, 0), 0); // the accepted socket was closed
    ::close(client);
    // Made again on the next slice, and watched from that answer on.
    t = l->dispatch(httpServer_SocketListener::RUN_MESSAGE);
    EXPECT_EQ(l->currentState, &httpServer_SocketListener::acceptWaitState);
    ASSERT_NE(l->listenSocket, -1);
    // The answer of the slice that makes the socket again must already name it. Otherwise a runner
    // waiting on that answer would not notice new peers.
    ASSERT_EQ(t.readSockets.size(), 1u);
    EXPECT_EQ(t.readSockets[0], l->listenSocket);
}

TEST(ServerListener, DescriptorShortageKeepsTheSocketOutOfTheWaitForAWhile) {
    httpServer_Runner::listener_t l(&httpServer_SocketListener::startState, at("127.0.0.1", 0), addressList{},
                                    addressList{});
    l.createSocket();
    socketOps::endpoint bound;
    l.getLocalEndpoint(bound);
    l.dispatch(httpServer_SocketListener::RUN_MESSAGE); // to acceptWaitState
    const int client = serverTestKit::connectedToLoopback(bound.port);
    ASSERT_GE(client, 0);
    pollfd p{l.listenSocket, POLLIN, 0};
    // The peer must be queued before the limit is lowered, so that the next slice really tries to
    // accept it.
    ASSERT_EQ(::poll(&p, 1, 20000), 1);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    // The limit is one more than the highest descriptor allowed. If the lowest free number were 7,
    // a limit of 7 would permit 0 to 6, which are all in use, so accept would fail while
    // descriptors already open go on working.
    tight.rlim_cur = static_cast<rlim_t>(lowest); // the accept finds no descriptor
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const trigger starved = l.dispatch(httpServer_SocketListener::RUN_MESSAGE);
    // The second slice falls within the pause and must leave the socket out as well, so the pause
    // is not just a single skipped answer.
    const trigger pausing = l.dispatch(httpServer_SocketListener::RUN_MESSAGE);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(starved.runAgain);
    EXPECT_TRUE(starved.readSockets.empty()); // not watched: it would only wake the wait again at once
    EXPECT_TRUE(pausing.readSockets.empty());
    EXPECT_TRUE(l.connections.empty());
    // A shortage is not treated as a broken socket: the listener stays in its waiting state and
    // keeps the socket, and with it the queued peer.
    EXPECT_EQ(l.currentState, &httpServer_SocketListener::acceptWaitState);

    // After the pause the waiting peer is taken.
    for (int i = 0; i < 2000 && l.connections.empty(); ++i) {
        ::poll(nullptr, 0, 10);
        l.dispatch(httpServer_SocketListener::RUN_MESSAGE);
    }
    EXPECT_EQ(l.connections.size(), 1u);
    ::close(client);
}

TEST(ServerListener, SocketCreationRules) {
    httpServer_SocketListener l(at("127.0.0.1", 0), {}, {});
    EXPECT_EQ(l.listenSocket, -1); // none until asked for
    try {
        // Without a socket this is a usage error and throws logic_error, whereas a bind that the
        // system refuses gives runtime_error further down.
        l.setNonblock(true);
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(
            e.what(),
            "httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    }
    l.createSocket();
    ASSERT_NE(l.listenSocket, -1);
    try {
        l.createSocket();
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "void httpServer_SocketListener::createSocket() -  socket already exists");
    }
    EXPECT_EQ(l.listenSocket, -1); // the socket it had is closed too
    // Starts from the state without a socket that the failed call left behind, so resetting works
    // as a way to recover and needs no open socket.
    l.resetSocket();
    EXPECT_NE(l.listenSocket, -1);
    l.closeSocket();
    EXPECT_EQ(l.listenSocket, -1);
    httpServer_SocketListener bad(at("192.0.2.1", 1), {}, {}); // not an address of this host
    EXPECT_THROW(bad.createSocket(), std::runtime_error);
    // The socket was opened before the bind could fail, so creation has to close it again and
    // leave the field at -1.
    EXPECT_EQ(bad.listenSocket, -1);
}

TEST(ServerListener, StatesAnswerTheStop) {
    httpServer_Runner::listener_t l(&httpServer_SocketListener::startState, at("127.0.0.1", 0), addressList{},
                                    addressList{});
    // A stop before the first slice changes no state and asks to be run again, so it has to be
    // sent once more after the listener has reached acceptWaitState, as happens below.
    trigger t = l.dispatch(httpServer_SocketListener::STOP_MESSAGE);
    EXPECT_TRUE(t.runAgain);
    EXPECT_EQ(l.currentState, &httpServer_SocketListener::startState); // ignored before the first slice
    l.createSocket();
    l.dispatch(httpServer_SocketListener::RUN_MESSAGE);
    EXPECT_EQ(l.currentState, &httpServer_SocketListener::acceptWaitState);
    // With no peer waiting, the slice asks for no immediate rerun and names the listening socket
    // as the only one to watch for reading.
    t = l.dispatch(httpServer_SocketListener::RUN_MESSAGE);
    EXPECT_FALSE(t.runAgain);
    ASSERT_EQ(t.readSockets.size(), 1u);
    EXPECT_EQ(t.readSockets[0], l.listenSocket);
    l.dispatch(httpServer_SocketListener::STOP_MESSAGE);
    EXPECT_EQ(l.currentState, &httpServer_SocketListener::closingState);
    // The closing state lasts as long as there are connections; with none, its first slice already
    // reports the end.
    EXPECT_TRUE(l.dispatch(httpServer_SocketListener::RUN_MESSAGE).done); // no connection left
}

TEST(ServerListener, RequestQueue) {
    httpServer_SocketListener l(at("127.0.0.1", 0), {}, {});
    // Popping from an empty queue returns at once with a null reference, so a consumer can use the
    // result itself as its loop condition.
    EXPECT_FALSE(l.popRequest());
    EXPECT_TRUE(l.isRequestQueueEmpty());
    refPtr<httpServer_RequestEntry> first(new httpServer_RequestEntry()),
        second(new httpServer_RequestEntry());
    l.pushRequest(first);
    l.pushRequest(second);
    // A timeout of 0 only asks for the current state. Two pushes leave a single signal, so the
    // first wait succeeds and the second does not although both requests are still queued; a
    // consumer must empty the queue on each wake.
    EXPECT_EQ(waitForSingleObject(&l.requestQueued, 0), 1); // left set while nobody waited
    EXPECT_EQ(waitForSingleObject(&l.requestQueued, 0), 0); // and consumed by one wait
    // Requests come out in the order in which they were pushed, as the same objects and not as
    // copies.
    EXPECT_EQ(l.popRequest(), first);
    EXPECT_EQ(l.popRequest(), second);
    EXPECT_TRUE(l.isRequestQueueEmpty());
}

} // namespace
