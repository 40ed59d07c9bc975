// Drives client connections in the test's own loop against a scripted peer on 127.0.0.1: the test writes
// the reply piece by piece, and each piece is taken in by the connection before the next one is written, so
// a split chosen by the test is the split the connection sees.
#pragma once

#include "httplib/httpClient_Connection.h"
#include "httplib/refCountedTimeSlicer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace clientTestKit {

typedef refCountedTimeSlicer<httpClient_Connection, trigger> connection_t;
typedef refPtr<connection_t> connectionRef;

// A listening socket on a free loopback port; the peer ends it accepts stay open until closed or destroyed.
class scriptedPeer {
public:
    scriptedPeer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            ::listen(m_listener, 16) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("scriptedPeer: no loopback listener");
        m_port = ntohs(a.sin_port);
    }
    ~scriptedPeer() {
        for (int fd : m_accepted)
            if (fd >= 0)
                ::close(fd);
        ::close(m_listener);
    }
    scriptedPeer(const scriptedPeer &) = delete;
    scriptedPeer &operator=(const scriptedPeer &) = delete;

    int port() const { return m_port; }
    int acceptedCount() const { return static_cast<int>(m_accepted.size()); }

    // Takes in a waiting connection, if any; the newest accepted end is the one written to.
    void acceptPending() {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            m_accepted.push_back(fd);
    }
    int current() const { return m_accepted.empty() ? -1 : m_accepted.back(); }

    // false once the client has gone (it closes its end when it gives up on a reply).
    bool write(const std::string &bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(current(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // What the client has sent on the current connection so far.
    std::string readAll() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(current(), buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        m_received += out;
        return out;
    }
    const std::string &received() const { return m_received; }
    void closeCurrent() {
        if (!m_accepted.empty() && m_accepted.back() >= 0) {
            ::close(m_accepted.back());
            m_accepted.back() = -1;
        }
    }

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
    std::string m_received;
};

// What the callbacks of one or more requests reported.
struct outcome {
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    std::vector<refPtr<httpClient_RequestResponseEntry>> responses;
    bool abortAnswer = true;
    int finished() const { return static_cast<int>(errors.size() + responses.size()); }
};

inline void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> r, void *u) {
    static_cast<outcome *>(u)->responses.push_back(r);
}
inline void onError(refPtr<httpClient_Request>, const std::string &text, void *u) {
    static_cast<outcome *>(u)->errors.push_back(text);
}
inline void onStatus(refPtr<httpClient_Request>, const std::string &text, void *u) {
    static_cast<outcome *>(u)->statuses.push_back(text);
}
inline bool onAbortPoll(refPtr<httpClient_Request>, void *u) { return static_cast<outcome *>(u)->abortAnswer; }

inline connectionRef makeConnection(int port, const std::string &host = "server1") {
    httpClient_Connection::target t{host, socketOps::endpoint("127.0.0.1", port)};
    return connectionRef(new connection_t(&httpClient_Connection::startState, t));
}

inline refPtr<httpClient_Request> queue(const connectionRef &c, outcome &o, const std::string &method = "GET",
                                        const std::string &path = "/x") {
    refPtr<httpClient_Request> r = c->createRequest(method, path);
    c->queueRequest(r, &onResponse, &onError, &onStatus, &onAbortPoll, &o);
    return r;
}

// One runner-like pass over the connection: at most 5 calls while it asks to run again.
inline trigger slice(const connectionRef &c) {
    trigger t;
    for (int i = 0; i < 5; ++i) {
        t = c->dispatch(httpClient_Connection::RUN_MESSAGE);
        if (t.done || !t.runAgain)
            break;
    }
    return t;
}

inline void waitOn(const trigger &t, int ms) {
    std::vector<pollfd> fds;
    for (int fd : t.readSockets)
        fds.push_back({fd, POLLIN, 0});
    for (int fd : t.writeSockets)
        fds.push_back({fd, POLLOUT, 0});
    if (t.runAgain && !t.done)
        ms = 0;
    ::poll(fds.data(), fds.size(), ms);
}

// Slices (accepting on the peer's side meanwhile) until pred holds; false after a generous bound.
template <typename Pred> bool runUntil(const connectionRef &c, scriptedPeer *peer, Pred pred, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        const trigger t = slice(c);
        if (peer)
            peer->acceptPending();
        if (!pred())
            waitOn(t, 5);
    }
    return true;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int testRefusedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Writes each piece once the connection has taken in everything before it.
inline bool feed(const connectionRef &c, scriptedPeer &peer, const std::vector<std::string> &pieces,
                 const outcome &o, int before) {
    for (const auto &piece : pieces) {
        if (!peer.write(piece))
            return true;
        if (o.finished() > before)
            continue; // done with this reply: the rest only waits in the socket
        slice(c);
        if (!runUntil(c, &peer, [&] {
                return o.finished() > before || c->clientSocket < 0 || unreadBytes(c->clientSocket) == 0;
            }))
            return false;
    }
    return true;
}

inline std::vector<std::string> whole(const std::string &text) { return {text}; }
inline std::vector<std::string> byteByByte(const std::string &text) {
    std::vector<std::string> out;
    for (char ch : text)
        out.push_back(std::string(1, ch));
    return out;
}
// Cut between every CR and its LF.
inline std::vector<std::string> splitInCrLf(const std::string &text) {
    std::vector<std::string> out;
    std::size_t from = 0, at;
    while ((at = text.find("\r\n", from)) != std::string::npos) {
        out.push_back(text.substr(from, at + 1 - from));
        from = at + 1;
    }
    out.push_back(text.substr(from));
    return out;
}

} // namespace clientTestKit
