// Shared by the listening-socket, sniffing and policy tests: loopback clients, a free port, a capturing log
// element, and hand-over factories that record what they were given. Waits have a generous watchdog only.
#pragma once

#include "service/handOverHooks.h"
#include "service/runnable.h"
#include "testKit/capturedLog.h"
#include "testKit/freePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace sniffTestKit {

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

using testKit::freePort;

// A blocking client on 127.0.0.1.
class client {
public:
    explicit client(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            throw std::runtime_error("client connect");
    }
    ~client() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    int fd() const { return m_fd; }

    void send(const std::string &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("client send");
            done += static_cast<std::size_t>(n);
        }
    }
    // Everything until the server closes; false when 30 s pass first (a hang, not a timing result).
    bool readToEnd(std::string &out) {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET; // a close with unread bytes resets: still the end
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the server has closed (or reset) without waiting; data is drained first.
    bool closedNow() {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0)
                return true;
            if (n < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

private:
    int m_fd = -1;
};

using testKit::capturedLog;

// What one hand-over factory was called with.
struct handOver {
    std::string kind;                    // "framed", "icy" or "http"
    std::string hostName, address, text; // text: the bytes, the password or the request line
    int peerPort = 0, localPort = 0;
    unsigned flags = 0;
    bool isPost = false;
    std::string unread; // what the socket held beyond what the sniffer took
};

inline std::mutex handOversLock;
inline std::vector<handOver> handOvers;

inline std::vector<handOver> recorded() {
    std::lock_guard<std::mutex> g(handOversLock);
    return handOvers;
}

// Owns the handed socket and ends at once, which closes it.
class closingHandler : public runnable {
public:
    explicit closingHandler(int fd) : m_fd(fd) {}
    ~closingHandler() override { ::close(m_fd); }
    timeSliceResult timeSlice() override {
        timeSliceResult r;
        r.done = true;
        return r;
    }
    uniString::utf8 name() const override { return uniString::utf8("closingHandler"); }

private:
    int m_fd;
};

// The client writes its test bytes in one go, so whatever followed them is already queued.
inline std::string unreadBytes(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

inline runnable *record(handOver h, int fd) {
    h.unread = unreadBytes(fd);
    {
        std::lock_guard<std::mutex> g(handOversLock);
        handOvers.push_back(std::move(h));
    }
    return new closingHandler(fd);
}

inline runnable *recordFramed(socketOps::tSOCKET s, const uniString::utf8 &host, const uniString::utf8 &addr,
                              int peerPort, const unsigned char *bytes, std::size_t count, time_t) {
    handOver h;
    h.kind = "framed";
    h.hostName = host.toStdString();
    h.address = addr.toStdString();
    h.peerPort = peerPort;
    h.text.assign(reinterpret_cast<const char *>(bytes), count);
    return record(std::move(h), s);
}

inline runnable *recordIcy(socketOps::tSOCKET s, const uniString::utf8 &host, const uniString::utf8 &addr,
                           int peerPort, int localPort, const uniString::utf8 &password) {
    handOver h;
    h.kind = "icy";
    h.hostName = host.toStdString();
    h.address = addr.toStdString();
    h.peerPort = peerPort;
    h.localPort = localPort;
    h.text = password.toStdString();
    return record(std::move(h), s);
}

inline runnable *recordHttp(socketOps::tSOCKET s, const uniString::utf8 &host, const uniString::utf8 &addr,
                            int peerPort, const std::string &line, microServer::allowConnect_t flags,
                            bool isPost, time_t) {
    handOver h;
    h.kind = "http";
    h.hostName = host.toStdString();
    h.address = addr.toStdString();
    h.peerPort = peerPort;
    h.text = line;
    h.flags = flags;
    h.isPost = isPost;
    return record(std::move(h), s);
}

inline void installRecorders() {
    {
        std::lock_guard<std::mutex> g(handOversLock);
        handOvers.clear();
    }
    handOverHooks::setMrdx2SourceFactory(&recordFramed);
    handOverHooks::setQuorvaneSourceFactory(&recordIcy);
    handOverHooks::setHTTPStyleFactory(&recordHttp);
}

inline void removeRecorders() {
    handOverHooks::setMrdx2SourceFactory(nullptr);
    handOverHooks::setQuorvaneSourceFactory(nullptr);
    handOverHooks::setHTTPStyleFactory(nullptr);
}

// A framed message: sync, 0, type, payload length, payload, trailing 0.
inline std::string framed(unsigned type, const std::string &payload) {
    std::string m;
    m += '\x5A';
    m += '\0';
    m += static_cast<char>((type >> 8) & 0xFF);
    m += static_cast<char>(type & 0xFF);
    m += static_cast<char>((payload.size() >> 8) & 0xFF);
    m += static_cast<char>(payload.size() & 0xFF);
    m += payload;
    m += '\0';
    return m;
}

} // namespace sniffTestKit
