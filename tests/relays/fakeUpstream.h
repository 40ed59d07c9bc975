// A stand-in for the server a relay pulls from, for the relay tests that drive a connector slice by slice: a
// listening socket on a free 127.0.0.1 port whose connections the test takes itself, in step with the
// connector (acceptNext, readHead, then it answers as it likes). Every wait has a generous watchdog that only
// catches a hang; nothing depends on elapsed time. (A whole server's relay talks to
// testKit/fakeHttpServer.h.)
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace relayTestKit {

class fakeUpstream {
public:
    fakeUpstream() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("fake upstream listener");
        m_port = ntohs(a.sin_port);
    }
    ~fakeUpstream() { ::close(m_listener); }
    fakeUpstream(const fakeUpstream &) = delete;
    fakeUpstream &operator=(const fakeUpstream &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path = "") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // The next connection (the caller closes it), or -1 when none came within the watchdog.
    int acceptNext(int watchdogMs = 30000) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, watchdogMs) <= 0)
            return -1;
        return ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // True when a connection is waiting to be taken now.
    bool connectionWaiting() {
        pollfd p{m_listener, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // The request head up to and including its blank line; what came when the peer closed or went quiet
    // first.
    static std::string readHead(int fd, int watchdogMs = 30000) {
        std::string head;
        while (head.size() < 65536 &&
               (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, watchdogMs) <= 0)
                break;
            char c = 0;
            if (::recv(fd, &c, 1, 0) != 1)
                break;
            head.push_back(c);
        }
        return head;
    }
    static bool send(int fd, const std::string &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int m_listener = -1;
    int m_port = 0;
};

} // namespace relayTestKit
