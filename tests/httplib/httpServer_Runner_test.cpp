// The server runner on 127.0.0.1 with the library's own blocking client calls and plain sockets as
// clients: actions answered, bursts served, listeners added and removed while it waits, its errors, a
// broken or taken listening socket recovered, and the stop with its drain.
#include "httplib/httpClient_Request.h"
#include "httplib/httpServer_Runner.h"
#include "httplib/serverTestKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using serverTestKit::sendAll;

// The tests compare whole replies with this text, so header order, the missing space after each
// colon and the absence of any other header all count. The 5 is the length of "hello" and must
// change with it.
const std::string okHello = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n\r\nhello";

// Binds port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. The socket is closed before the return because the listener under test has to bind
// that number itself.
int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A connected client socket, or -1 when nothing accepts on the port.
int connectTo(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(s);
        // A refused connection is an expected result here, since several tests check that a
        // removed or never added listener cannot be reached. The function therefore reports it
        // instead of failing the test.
        return -1;
    }
    return s;
}

// Everything until the server closes, or until `until` bytes came (0: until the close).
std::string readFrom(int fd, std::size_t until = 0) {
    std::string out;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A server that goes silent for 30 seconds ends the read with whatever came so far. A hang
        // thus shows up as a failed comparison in the calling test and not as a stuck run.
        if (::poll(&p, 1, 30000) != 1)
            return out;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset. Both count as
        // the end of the stream, and the bytes already received are kept.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
        // The check comes after the append, so the result can be longer than `until` when one recv
        // brings more. Surplus bytes after an expected reply then make the caller's comparison
        // fail.
        if (until && out.size() >= until)
            return out;
    }
}

// A raw HTTP/1.0 exchange: the whole reply until the close.
std::string talkTo(int port, const std::string &request) {
    const int s = connectTo(port);
    // No HTTP reply can equal this word, so tests can tell "nothing listens" from an accepted
    // connection that was closed without an answer, which gives an empty string.
    if (s < 0)
        return "refused";
    sendAll(s, request);
    const std::string reply = readFrom(s);
    ::close(s);
    return reply;
}

// Version 1.0 matters: the server closes the connection after such a reply, and that close is what
// ends readFrom when it is called without a byte count. An HTTP/1.1 request would leave it waiting
// for its timeout.
std::string get10(const std::string &path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

// Owns one runner for a test; destroying the rig destroys the runner, which is how the tests stop
// the server. `drain` is declared before `runner` so that it is initialised before being passed on
// and still exists while the runner is torn down.
struct runnerRig {
    explicit runnerRig(int drainUs = 5000000) : drain(drainUs), runner(new httpServer_Runner(drain)) {}
    int drain;
    std::unique_ptr<httpServer_Runner> runner;
    httpServer_Runner::listenerRef add(int port, const httpServer_SocketListener::addressList &white = {},
                                       const httpServer_SocketListener::addressList &black = {}) {
        return runner->createListener(socketOps::endpoint("127.0.0.1", port), white, black);
    }
};

// Answers every queued request of a listener until told to stop.
class application {
public:
    // The thread starts inside the initialiser list and uses `listener` and `stopping` at once.
    // Both are declared above `thread`, so they are ready by then; moving `thread` up would let
    // the loop read members that are not yet constructed.
    explicit application(httpServer_Runner::listenerRef l) : listener(l), thread([this] { loop(); }) {}
    ~application() {
        // The flag must be set before the event. In the other order the loop could wake, still see
        // false, and go back to waiting with nobody left to wake it, so the join would never
        // return.
        stopping = true;
        listener->requestQueued.set();
        thread.join();
    }
    std::atomic<int> answered{0};
    std::string lastBody, lastMethod;

private:
    void loop() {
        while (!stopping) {
            listener->requestQueued.wait();
            // One wake can stand for several requests, because pushes made while nobody waits
            // leave the event set only once. Popping until the queue yields null keeps the later
            // ones from being left behind.
            for (refPtr<httpServer_RequestEntry> e = listener->popRequest(); e; e = listener->popRequest()) {
                // Body and method are stored before setResponse because the response releases the
                // client. Once the client has its reply, the test thread reads these plain
                // strings, so they must be complete by then.
                lastBody = e->body;
                lastMethod = e->method;
                const std::string text = "queued " + e->path;
                e->setResponse(text.data(), text.size(), "text/plain");
                ++answered;
            }
        }
    }
    httpServer_Runner::listenerRef listener;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

TEST(ServerRunner, TextAndQueuedActionsAnswerTheBlockingClient) {
    runnerRig rig;
    const int port = freeLoopbackPort();
    auto listener = rig.add(port);
    listener->actions.addTextAction("/hello", "text/plain", "hello");
    listener->actions.addQueuedAction("/app", 4);
    // Declared after the rig and the listener, so it is destroyed first: its thread is joined
    // while the runner still exists.
    application app(listener);

    int status = 0;
    std::string body;
    httpClient_Request::getURL("http://127.0.0.1:" + std::to_string(port) + "/hello", status, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");

    refPtr<httpClient_Request> post(new httpClient_Request("127.0.0.1", port, "POST", "/app"));
    post->body = "form=1";
    post->execute(status, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "queued /app");
    EXPECT_EQ(app.lastMethod, "POST");
    EXPECT_EQ(app.lastBody, "form=1");
}

TEST(ServerRunner, BurstOfConnectionsIsServed) {
    runnerRig rig;
    const int port = freeLoopbackPort();
    rig.add(port)->actions.addTextAction("/hello", "text/plain", "hello");
    std::vector<int> clients;
    // All twenty connections are opened before any request is sent, so the server has to hold them
    // side by side. Connecting and asking in one loop would let it deal with them one after
    // another.
    for (int i = 0; i < 20; ++i) {
        clients.push_back(connectTo(port));
        ASSERT_GE(clients.back(), 0);
    }
    for (int c : clients)
        sendAll(c, get10("/hello"));
    for (int c : clients) {
        EXPECT_EQ(readFrom(c), okHello);
        ::close(c);
    }
}

TEST(ServerRunner, ListenersComeAndGoWhileTheRunnerWaits) {
    runnerRig rig;
    const int first = freeLoopbackPort(), second = freeLoopbackPort();
    auto a = rig.add(first);
    a->actions.addTextAction("/hello", "text/plain", "hello");
    EXPECT_EQ(talkTo(first, get10("/hello")), okHello);

    // The runner is in its open wait on the first listener alone now.
    auto b = rig.add(second);
    b->actions.addTextAction("/hello", "text/plain", "hello");
    EXPECT_EQ(talkTo(second, get10("/hello")), okHello);

    // The first listener is removed by its endpoint and the second by its reference, so both
    // overloads are covered. The connection attempt follows directly, so the listening socket must
    // already be closed when removeListener returns.
    rig.runner->removeListener(socketOps::endpoint("127.0.0.1", first));
    EXPECT_EQ(talkTo(first, get10("/hello")), "refused");
    // The test's own reference keeps the listener object alive after its removal, which is why its
    // socket field can still be read.
    EXPECT_EQ(a->listenSocket, -1);
    rig.runner->removeListener(b);
    EXPECT_EQ(talkTo(second, get10("/hello")), "refused");
}

TEST(ServerRunner, ListErrorsAreExact) {
    runnerRig rig;
    const int port = freeLoopbackPort();
    auto listener = rig.add(port);
    const std::string p = std::to_string(port);
    // FAIL() returns from the test, so reaching it means that no exception came. The whole text is
    // compared, including the method signature in front, so renaming the method or changing its
    // parameter type changes the expected string.
    try {
        rig.add(port);
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_EQ(std::string(e.what()), "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<"
                                         "httpServer_SocketListener, trigger> >) -  Listener for 127.0.0.1:" +
                                             p + " already exists");
    }
    // Another address text is another listener, even when it binds the same port.
    EXPECT_THROW(rig.runner->createListener(socketOps::endpoint("0.0.0.0", port), {}, {}),
                 std::runtime_error);
    try {
        rig.runner->removeListener(socketOps::endpoint("", port));
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "void httpServer_Runner::removeListener(const socketOps::endpoint&) -  Listener for :" + p +
                      " does not exist");
    }
    // A listener built directly and never handed to the runner. Removing it by reference must fail
    // just as an unknown endpoint does, with its own address and port in the message.
    httpServer_Runner::listenerRef stranger(new httpServer_Runner::listener_t(
        &httpServer_SocketListener::startState, socketOps::endpoint("127.0.0.1", 9),
        httpServer_SocketListener::addressList{}, httpServer_SocketListener::addressList{}));
    try {
        rig.runner->removeListener(stranger);
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<"
                  "httpServer_SocketListener, trigger> >) -  Listener for 127.0.0.1:9 does "
                  "not exist");
    }
    const int other = freeLoopbackPort();
    try {
        // The first entry is well formed and the second has only three parts, so the exception
        // shows that checking goes past the first entry. It also comes before any client connects.
        rig.add(other, {}, {socketOps::endpoint("10.0.0.1", 0), socketOps::endpoint("192.168.1", 0)});
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Bad address format in white or black list.");
    }
    EXPECT_EQ(talkTo(other, get10("/")), "refused"); // nothing was bound or added
    // rfind with position 0 is a prefix test and gives 0 only when the reply starts with this
    // text. It shows that the first listener still serves after all the failed calls, even for a
    // path without an action.
    EXPECT_EQ(talkTo(port, get10("/")).rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n", 0), 0u);
}

// The listener whose socket a callback breaks, and the socket that takes its port meanwhile.
httpServer_SocketListener *breakable = nullptr;
// Set by the callback while the server handles the request and read by the test once the reply has
// arrived; -1 means that no socket holds the port.
int portHolder = -1;
int heldPort = 0;

// Breaks the listener from inside a request. dup2 keeps the descriptor number but makes it refer
// to /dev/null, so the listener still holds a valid number on which accepting fails. The response
// is set last, so a client that has its reply knows that the damage is done.
bool breakSocket(refPtr<httpServer_RequestEntry> e) {
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(devNull, breakable->listenSocket); // no socket any more, and the port is free
    ::close(devNull);
    if (e->path == "/takeport") {
        portHolder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1; // the connection being answered still has the port
        ::setsockopt(portHolder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(heldPort));
        ::bind(portHolder, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        ::listen(portHolder, 4);
    }
    e->setResponse("broken", 6, "text/plain");
    return true;
}

// A GET that is tried again while nothing (or the wrong thing) answers; empty after a generous bound.
std::string getWhenServed(int port, const std::string &path) {
    // The deadline is checked only between attempts, and one attempt can itself wait 30 seconds in
    // readFrom, so the call may run past the bound. "refused" and partial replies fail the prefix
    // test and lead to another try.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        const std::string reply = talkTo(port, get10(path));
        if (reply.rfind("HTTP/1.1 200 OK", 0) == 0)
            return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

TEST(ServerRunner, BrokenListeningSocketIsMadeAgain) {
    runnerRig rig;
    const int port = freeLoopbackPort();
    auto listener = rig.add(port);
    // The callback works through this raw pointer, so `listener` must stay in scope until the
    // request for /break has been answered.
    breakable = listener.get();
    listener->actions.addCallbackAction("/break", &breakSocket, 0);
    listener->actions.addTextAction("/hello", "text/plain", "hello");
    EXPECT_EQ(talkTo(port, get10("/break")).substr(0, 15), "HTTP/1.1 200 OK");
    // Nothing else goes on: the new socket must be in the wait for this client to be served.
    EXPECT_EQ(getWhenServed(port, "/hello"), okHello);
}

TEST(ServerRunner, PortHeldByAnotherSocketIsTakenOnceReleased) {
    runnerRig rig;
    // The port goes into the global before the listener exists because breakSocket needs it to
    // bind the competing socket.
    heldPort = freeLoopbackPort();
    auto listener = rig.add(heldPort);
    breakable = listener.get();
    listener->actions.addCallbackAction("/takeport", &breakSocket, 0);
    listener->actions.addTextAction("/hello", "text/plain", "hello");
    EXPECT_EQ(talkTo(heldPort, get10("/takeport")).substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_GE(portHolder, 0);
    // The holder has the port: a client reaches it, not the listener, which keeps trying.
    const int c = connectTo(heldPort);
    ASSERT_GE(c, 0);
    pollfd p{portHolder, POLLIN, 0};
    // A readable holder proves that the client landed in its queue. Without this check, a listener
    // that had already got the port back would go unnoticed.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    const int taken = ::accept(portHolder, nullptr, nullptr);
    EXPECT_GE(taken, 0);
    ::close(taken);
    ::close(c);
    ::close(portHolder);
    portHolder = -1;
    // Closing the holder frees the port, and no other call prompts the listener, so success
    // depends on its own repeated attempts. Its last error is printed if they do not succeed in
    // time.
    EXPECT_EQ(getWhenServed(heldPort, "/hello"), okHello) << listener->lastError;
}

httpServer_Runner *ownRunner = nullptr;
// Turns the exception into the response body so that the test can read it as a client. No listener
// has port 1, so a runner that searched its list first would report a missing listener; the
// expected text shows that the thread check comes before the lookup.
bool removeFromCallback(refPtr<httpServer_RequestEntry> e) {
    std::string text = "no error";
    try {
        ownRunner->removeListener(socketOps::endpoint("127.0.0.1", 1));
    } catch (const std::logic_error &error) {
        text = error.what();
    }
    e->setResponse(text.data(), text.size(), "text/plain");
    return true;
}

TEST(ServerRunner, ListChangeFromACallbackIsRefusedInsteadOfHanging) {
    runnerRig rig;
    ownRunner = rig.runner.get();
    const int port = freeLoopbackPort();
    rig.add(port)->actions.addCallbackAction("/remove", &removeFromCallback, 0);
    const std::string text =
        "httpServer_Runner - The listener list cannot be changed from the runner's own thread";
    EXPECT_EQ(talkTo(port, get10("/remove")),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:" + std::to_string(text.size()) +
                  "\r\n\r\n" + text);
}

TEST(ServerRunner, StopAnswersTheRequestInHandAndClosesTheIdleConnection) {
    // Held by pointer so that the test can choose when the runner is destroyed, and from which
    // thread. The drain is long enough that the pending answer, not the time limit, ends it.
    auto rig = std::make_unique<runnerRig>(30 * 1000 * 1000);
    const int port = freeLoopbackPort();
    auto listener = rig->add(port);
    listener->actions.addTextAction("/hello", "text/plain", "hello");
    listener->actions.addQueuedAction("/slow", 0);

    const int idle = connectTo(port);
    sendAll(idle, "GET /hello HTTP/1.1\r\n\r\n");
    // An HTTP/1.1 connection stays open after its reply, so the read has to stop by byte count;
    // waiting for the close would only run into the timeout.
    EXPECT_EQ(readFrom(idle, okHello.size()), okHello); // kept open afterwards
    const int busy = connectTo(port);
    sendAll(busy, "GET /slow HTTP/1.1\r\n\r\n");
    // The test thread plays the application here: it takes the request out of the queue and holds
    // it unanswered, which gives the stop something to wait for.
    listener->requestQueued.wait();
    refPtr<httpServer_RequestEntry> inHand = listener->popRequest();
    ASSERT_TRUE(inHand);

    // The runner's destructor waits for the request in hand, and this thread is the one that
    // answers it. Resetting the rig here directly would block until the drain ran out.
    std::thread stopper([&] { rig.reset(); });
    // The idle connection goes at once; the one in hand still gets its answer, then goes too.
    EXPECT_EQ(readFrom(idle), "");
    // The answer is given only after the idle connection has been seen to close, so the stop is
    // certainly under way by then.
    inHand->setResponse("late", 4, "text/plain");
    EXPECT_EQ(readFrom(busy), "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:4\r\n\r\nlate");
    stopper.join();
    ::close(idle);
    ::close(busy);
}

TEST(ServerRunner, ZeroDrainEndsAtOnceAndClosesEverything) {
    // A negative drain must behave like zero: the destructor returns although the request was
    // never answered.
    for (int drain : {0, -5}) {
        auto rig = std::make_unique<runnerRig>(drain);
        const int port = freeLoopbackPort();
        auto listener = rig->add(port);
        listener->actions.addQueuedAction("/slow", 0);
        const int busy = connectTo(port);
        sendAll(busy, "GET /slow HTTP/1.1\r\n\r\n");
        listener->requestQueued.wait();
        rig.reset();        // never answered: the drain does not wait for it
        listener = nullptr; // the last reference: its connections' sockets close
        EXPECT_EQ(readFrom(busy), "");
        ::close(busy);
    }
}

TEST(ServerRunner, DescriptorAbove1024IsServed) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit is raised, and it cannot exceed the hard one, so a hard limit under 1200
    // skips the test. The unlimited value is tested separately because it is a marker and not a
    // count.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit too low: " << saved.rlim_max;
    rlimit wide = saved;
    wide.rlim_cur = 1200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
    std::vector<int> filler; // the lowest free descriptor ends up above 1030
    // open hands out the lowest free number, so once it returns 1030 or more, every lower one is
    // taken. Descriptors created afterwards, on either side of the connection, then lie above
    // 1024, the usual capacity of select's descriptor sets.
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        filler.push_back(fd);
        if (fd >= 1030)
            break;
    }
    {
        // The inner block destroys the runner before the fillers are closed and the old limit is
        // put back, so the server runs with high descriptors for its whole life.
        runnerRig rig;
        const int port = freeLoopbackPort();
        rig.add(port)->actions.addTextAction("/hello", "text/plain", "hello");
        const int c = connectTo(port);
        EXPECT_GT(c, 1024);
        sendAll(c, get10("/hello"));
        EXPECT_EQ(readFrom(c), okHello);
        ::close(c);
    }
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
