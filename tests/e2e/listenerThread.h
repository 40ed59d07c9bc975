// listenerThread: a listener's socket read from its own thread for as long as the object lives: every byte
// kept, whether the server closed it, and when a marker first showed in its bytes. Closes the socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace e2e {

class listenerThread {
public:
    using clock = std::chrono::steady_clock;

    explicit listenerThread(int fd, std::string marker = "") : m_fd(fd), m_marker(std::move(marker)) {
        m_thread = std::thread([this] {
            char buf[16384];
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    m_closed = true;
                    return;
                }
                std::lock_guard<std::mutex> g(m_mutex);
                // Only where the marker could end in the new bytes.
                const std::size_t from = m_got.size() > m_marker.size() ? m_got.size() - m_marker.size() : 0;
                m_got.append(buf, static_cast<std::size_t>(n));
                if (!m_seen && !m_marker.empty() && m_got.find(m_marker, from) != std::string::npos) {
                    m_seenAt = clock::now();
                    m_seen = true;
                }
            }
        });
    }
    ~listenerThread() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    listenerThread(const listenerThread &) = delete;
    listenerThread &operator=(const listenerThread &) = delete;

    std::size_t size() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got.size();
    }
    std::string got() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    // True once more than `than` bytes have arrived (generous watchdog).
    bool grows(std::size_t than) {
        for (int i = 0; i < 1200; ++i) {
            if (size() > than)
                return true;
            ::usleep(50 * 1000);
        }
        return false;
    }
    bool closed() const { return m_closed; }
    bool seen() const { return m_seen; }
    clock::time_point seenAt() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_seenAt;
    }

private:
    const int m_fd;
    const std::string m_marker;
    std::mutex m_mutex;
    std::string m_got;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_seen{false};
    clock::time_point m_seenAt;
    std::thread m_thread;
};

} // namespace e2e
