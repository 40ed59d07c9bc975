// Test-only HTTP server on a free 127.0.0.1 port, run by its own thread: it answers each complete request
// (head, then a body by its Content-Length) with the next scripted reply, in order, and keeps the bytes of
// every request. A reply may close the connection after it is sent; without a script left the connection
// is closed unanswered. A responder, when set, answers instead of the script, by the request; it may also
// leave a request unanswered with its connection open. For the web client, directory and updater tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testKit {

class fakeHttpServer {
public:
    struct reply {
        std::string bytes;  // sent as they are
        bool close = false; // close the connection once they are out
    };

    explicit fakeHttpServer(const std::string &address = "127.0.0.1") {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t len = sizeof(a);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            if (m_listener >= 0)
                ::close(m_listener);
            throw std::runtime_error("fakeHttpServer: no listener on " + address);
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~fakeHttpServer() {
        m_stop = true;
        m_thread.join();
        for (auto &c : m_conns)
            ::close(c.fd);
        ::close(m_listener);
    }
    fakeHttpServer(const fakeHttpServer &) = delete;
    fakeHttpServer &operator=(const fakeHttpServer &) = delete;

    int port() const { return m_port; }

    // nullopt: the request stays unanswered and its connection open (nothing more is read from it).
    using responder = std::function<std::optional<reply>(const std::string &request)>;
    void respond(responder r) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_responder = std::move(r);
    }

    void script(const std::string &bytes, bool close = false) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_script.push_back({bytes, close});
    }

    // Every complete request so far, in arrival order, head and body.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_requests;
    }
    int accepted() const { return m_accepted; }
    int closed() const { return m_closed; }

    // Waits (with a generous bound) until pred holds; false when it never did.
    template <typename Pred> static bool waitFor(Pred pred, int seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // A port on 127.0.0.1 that nothing listens on (bound, then released).
    static int refusedPort() {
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

private:
    struct conn {
        int fd;
        std::string in, out;
        bool closeWhenSent = false;
        bool silent = false; // a request left unanswered: the connection just stays open
    };

    // Length of the first complete request in text (head and Content-Length body), or 0.
    static std::size_t completeRequest(const std::string &text) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string::npos)
            return 0;
        std::size_t body = 0;
        const std::string head = text.substr(0, end);
        const auto at = head.find("\r\nContent-Length:");
        if (at != std::string::npos)
            body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        const std::size_t total = end + 4 + body;
        return text.size() >= total ? total : 0;
    }

    void run() {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (auto &c : m_conns)
                fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    m_conns.push_back({fd, {}, {}});
                    ++m_accepted;
                }
            }
            for (std::size_t i = 0; i < m_conns.size();) {
                if (!serve(m_conns[i])) {
                    ::close(m_conns[i].fd);
                    m_conns.erase(m_conns.begin() + static_cast<std::ptrdiff_t>(i));
                    ++m_closed;
                } else {
                    ++i;
                }
            }
        }
    }

    // One pass over a connection; false once it is to be closed.
    bool serve(conn &c) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0)
                return false;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        while (!c.closeWhenSent && !c.silent) {
            const std::size_t len = completeRequest(c.in);
            if (len == 0)
                break;
            const std::string request = c.in.substr(0, len);
            c.in.erase(0, len);
            responder answer;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_requests.push_back(request);
                answer = m_responder;
            }
            if (answer) {
                const std::optional<reply> r = answer(request);
                if (!r) {
                    c.silent = true;
                    break;
                }
                c.out += r->bytes;
                c.closeWhenSent = r->close;
                continue;
            }
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_script.empty())
                return false;
            c.out += m_script.front().bytes;
            c.closeWhenSent = m_script.front().close;
            m_script.pop_front();
        }
        while (!c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            return false;
        }
        return !c.closeWhenSent;
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_closed{0};
    std::vector<conn> m_conns; // server thread only
    std::mutex m_mutex;        // guards the script, the responder and the kept requests
    std::deque<reply> m_script;
    responder m_responder;
    std::vector<std::string> m_requests;
};

} // namespace testKit
