// Drives server connections in the test's own loop: a loopback client end and the accepted end, handed
// to a connection of a listener without a socket. The test writes the request piece by piece, and each
// piece is taken in by the connection before the next one is written, so the test's split is the
// connection's.
#pragma once

#include "httplib/httpServer_SocketListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace serverTestKit {

typedef httpServer_SocketListener::connection_t connection_t;
typedef httpServer_SocketListener::connectionRef connectionRef;

inline const socketOps::endpoint loopbackAny("127.0.0.1", 0);

// A connected loopback pair: the client end (blocking) and the server end as accept gave it.
struct socketPair {
    int client = -1;
    int server = -1;
};

inline socketPair loopbackPair() {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(l, 4) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("loopbackPair: no listener");
    socketPair p;
    p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(p.client, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        throw std::runtime_error("loopbackPair: no connect");
    p.server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    if (p.server < 0)
        throw std::runtime_error("loopbackPair: no accept");
    return p;
}

// A blocking client connected to the loopback port, or -1.
inline int connectedToLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int unreadBytes(int fd) {
    int n = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// false once the server end has gone.
inline bool sendAll(int fd, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the client end has received so far, without waiting; eof set once the server closed.
struct clientReader {
    std::string bytes;
    bool eof = false;
    void take(int fd) {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                bytes.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                eof = true;
            return;
        }
    }
};

// A listener without a socket holding one connection over a loopback pair; slices are the listener's own
// serviceConnections, so a connection asking to run again is called again at once, as under a runner.
class connectionRig {
public:
    explicit connectionRig(httpServer_SocketListener &l) : listener(l) {
        pair = loopbackPair();
        connection = new connection_t(&httpServer_Connection::startState, pair.server, listener);
        listener.connections.push_back(connection);
    }
    ~connectionRig() {
        if (pair.client >= 0)
            ::close(pair.client);
    }
    connectionRig(const connectionRig &) = delete;
    connectionRig &operator=(const connectionRig &) = delete;

    // Erased by the listener once it answered done.
    bool finished() const {
        for (const auto &c : listener.connections)
            if (c == connection)
                return false;
        return true;
    }

    // One listener slice; returns what it waits on.
    void slice() {
        readSockets.clear();
        writeSockets.clear();
        bool again = false;
        listener.serviceConnections(readSockets, writeSockets, again);
    }
    void waitBriefly(int ms = 5) {
        std::vector<pollfd> fds;
        for (int fd : readSockets)
            fds.push_back({fd, POLLIN, 0});
        for (int fd : writeSockets)
            fds.push_back({fd, POLLOUT, 0});
        ::poll(fds.data(), fds.size(), ms);
    }
    // Slices until pred holds or the connection is finished; false after a generous bound.
    template <typename Pred> bool runUntil(Pred pred, int seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (pred())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            if (finished()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            slice();
            if (!pred())
                waitBriefly();
        }
    }
    // Until everything written so far has been taken in and the connection waits for more (or is done).
    bool settle() {
        return runUntil([&] {
            if (finished())
                return true;
            slice();
            return unreadBytes(connection->connectionSocket) == 0 &&
                   connection->currentState != &httpServer_Connection::sendResponseState &&
                   (connection->currentState != &httpServer_Connection::requestCompleteState ||
                    (connection->request && connection->request->queued));
        });
    }
    // Writes the pieces in turn, each taken in before the next; stops writing once the connection is done.
    void feed(const std::vector<std::string> &pieces) {
        for (const auto &piece : pieces) {
            if (finished() || !sendAll(pair.client, piece))
                return;
            settle();
        }
    }
    void closeClientWrites() { ::shutdown(pair.client, SHUT_WR); }
    // What the client has received: everything until the close once the connection has closed, else what
    // the connection has sent so far (on loopback it is there as soon as send returned).
    std::string received() {
        // A connection that ended without closing (a stop) keeps its socket until its last reference goes.
        if (finished() && connection->connectionSocket == -1)
            runUntil([&] {
                reader.take(pair.client);
                return reader.eof;
            });
        else
            reader.take(pair.client);
        return reader.bytes;
    }

    httpServer_SocketListener &listener;
    socketPair pair;
    connectionRef connection; // the test's own reference: fields stay readable after the connection ends
    std::vector<int> readSockets, writeSockets;
    clientReader reader;
};

inline std::vector<std::string> whole(const std::string &text) { return {text}; }
inline std::vector<std::string> byteByByte(const std::string &text) {
    std::vector<std::string> out;
    for (char ch : text)
        out.push_back(std::string(1, ch));
    return out;
}

} // namespace serverTestKit
