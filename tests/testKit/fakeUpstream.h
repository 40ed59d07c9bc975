// A stand-in for the server a relay pulls from: a listening socket on a free 127.0.0.1 port. A test either
// takes each connection itself (acceptNext, readHead, then answers as it likes) or lets a background thread
// answer every connection with one reply and close it. Every wait has a generous watchdog that only catches
// a hang; nothing depends on elapsed time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testKit {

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
    ~fakeUpstream() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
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

    // From now on a thread answers every connection: it reads the head, sends the reply and closes.
    void answerEvery(const std::string &reply) {
        m_thread = std::thread([this, reply] {
            while (!m_stop) {
                const int fd = acceptNext(100);
                if (fd < 0)
                    continue;
                const std::string head = readHead(fd);
                send(fd, reply);
                ::shutdown(fd, SHUT_WR);
                readHead(fd, 1000); // until the relay closes, so the close is not a reset
                ::close(fd);
                std::lock_guard<std::mutex> g(m_mutex);
                m_requests.push_back(head);
            }
        });
    }
    // The heads the background thread has answered so far.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_requests;
    }

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

} // namespace testKit
