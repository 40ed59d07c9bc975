// The fan-out load benchmark behind `make bench`: starts the real qv_serv, feeds it a paced ICY source and
// opens N real socket listeners (Icy-MetaData on, connecting at a steady rate), checks the framing of every
// metadata block they receive, and prints what the server cost: CPU seconds per GB delivered, descriptors and
// peak memory. Not a test: it never passes or fails on its figures.
//
//     qv_fanout_load [LISTENERS=2000] [SECONDS=20] [CONNECTS_PER_SECOND=1000]
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using clock_t_ = std::chrono::steady_clock;

// Adds the user and system CPU time the process has used so far, from its stat line in /proc. The
// process must still exist, because the parsing below relies on finding the name's closing
// parenthesis.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may hold spaces or parentheses of
    // its own, so splitting starts two characters past the last ')', at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    // Counting starts at 3 to match the documented field numbers: 14 is user time and 15 is system
    // time, both in clock ticks.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoul(f);
        if (i == 15)
            stime = std::stoul(f);
    }
    // With 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Returns the number after a key that must open its line, colon included. atol skips the blanks
// before the number and stops at the unit; a key that is not found gives 0.
long statusKiB(pid_t pid, const char *key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Counts open descriptors by probing the numbers 0 to 69999 under /proc, so a descriptor numbered
// higher would not be counted.
long descriptors(pid_t pid) {
    long n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 70000; ++fd)
        if (::access((dir + std::to_string(fd)).c_str(), F_OK) == 0)
            ++n;
    return n;
}

// One listener: reads the head, then audio with a metadata block every metaint bytes.
struct listener {
    int fd = -1;
    bool headDone = false;
    // Starts false and is set from the status line, so a slot that was never opened or never
    // answered stays out of both totals.
    bool admitted = false;
    bool alive = true;
    std::string head;
    unsigned long metaint = 0;
    // Audio bytes left before the next length byte. It is reloaded from metaint after each block,
    // empty ones included.
    unsigned long untilBlock = 0;
    unsigned long blockLeft = 0; // bytes of a block still to skip
    bool atLength = false;       // the next byte is a block's length byte
    bool blockStart = false;     // the next byte is a block's first text byte
};

// A paced ICY source: password, headers, then 16000 bytes a second in tenths.
int startSource(int port, const std::string &password) {
    int s = connectLoopback(port);
    if (s < 0)
        return -1;
    const std::string hello = password + "\r\n";
    if (::send(s, hello.data(), hello.size(), MSG_NOSIGNAL) < 0)
        return -1;
    // One byte is held back from recv, so the zeroed buffer stays terminated.
    char reply[256] = {};
    if (::recv(s, reply, sizeof reply - 1, 0) <= 0 || std::strncmp(reply, "OK", 2) != 0)
        return -1;
    const std::string headers = "icy-name:Bench\r\nicy-genre:Test\r\nicy-url:http://example.org\r\nicy-pub:0\r\n"
                                "icy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n";
    ::send(s, headers.data(), headers.size(), MSG_NOSIGNAL);
    return s;
}

} // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;

    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft limit to the hard one before the server starts: this process needs a
    // descriptor per listener, and child processes inherit the limit.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    serverProcess server;
    server.start(server.standardConfig("maxuser=60000\nlogclients=0\nw3cenable=0\n"));
    if (!server.waitForLog("[MAIN] Limited to")) {
        std::fprintf(stderr, "qv_serv did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int source = startSource(server.legacyPort(), "source-test-secret");
    if (source < 0) {
        std::fprintf(stderr, "the source was refused\n");
        return 1;
    }
    // Sends 1600 bytes every 100 ms. The filler runs from 0x20 to 0x79, all printable, which is
    // what lets the reader take a lower byte in the audio as a framing error.
    std::thread pacer([source, seconds] {
        std::vector<char> tenth(1600);
        for (size_t i = 0; i < tenth.size(); ++i)
            tenth[i] = char(0x20 + i % 90);
        const auto start = clock_t_::now();
        for (long k = 0;; ++k) {
            // Each deadline is counted from the start, not from the last send, so a late wake-up
            // does not slow the average rate.
            const auto due = start + std::chrono::milliseconds(100 * k);
            std::this_thread::sleep_until(due);
            if (clock_t_::now() - start > std::chrono::seconds(seconds + 30))
                break;
            if (::send(source, tenth.data(), tenth.size(), MSG_NOSIGNAL) < 0)
                break;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const pid_t pid = server.pid();
    // Read after the source has run for two seconds, so start-up work is not charged to the
    // listeners.
    const double cpuBefore = cpuSeconds(pid);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<listener> listeners(static_cast<size_t>(n));
    unsigned long long bytes = 0, framingErrors = 0;
    const std::string request = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\nUser-Agent: ExamplePlayer/1.0\r\n\r\n";
    const auto start = clock_t_::now();
    int opened = 0;
    std::vector<epoll_event> events(1024);
    std::vector<char> buf(65536);
    while (clock_t_::now() - start < std::chrono::seconds(seconds)) {
        const double elapsed = std::chrono::duration<double>(clock_t_::now() - start).count();
        // At 1000 connections a second, 0.25 s elapsed allows up to 250 opened sockets. A late
        // pass catches up in one burst.
        while (opened < n && opened < elapsed * rate) {
            listener &l = listeners[static_cast<size_t>(opened)];
            l.fd = connectLoopback(server.basePort());
            if (l.fd >= 0) {
                ::send(l.fd, request.data(), request.size(), MSG_NOSIGNAL);
                ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
                epoll_event e{};
                e.events = EPOLLIN;
                // The event carries the slot's index, which leads straight back to its listener.
                e.data.u32 = static_cast<uint32_t>(opened);
                ::epoll_ctl(ep, EPOLL_CTL_ADD, l.fd, &e);
            } else {
                l.alive = false;
            }
            // Advances after a failed connect too, so each slot is tried once.
            ++opened;
        }
        // The 10 ms timeout keeps connections opening while no socket has data.
        const int ready = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        for (int i = 0; i < ready; ++i) {
            listener &l = listeners[events[static_cast<size_t>(i)].data.u32];
            const ssize_t got = ::recv(l.fd, buf.data(), buf.size(), 0);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                // Zero means the server closed the connection. The socket leaves epoll here, or it
                // would be reported ready on every pass; its descriptor is closed at the end.
                l.alive = false;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
                continue;
            }
            size_t at = 0;
            if (!l.headDone) {
                l.head.append(buf.data(), static_cast<size_t>(got));
                const size_t end = l.head.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                l.headDone = true;
                l.admitted = l.head.rfind("ICY 200", 0) == 0;
                const size_t mi = l.head.find("icy-metaint:");
                // 12 is the length of "icy-metaint:". Without that header metaint is 0 and
                // everything after the head counts as audio.
                l.metaint = mi == std::string::npos ? 0 : std::strtoul(l.head.c_str() + mi + 12, nullptr, 10);
                l.untilBlock = l.metaint;
                const size_t rest = l.head.size() - (end + 4);
                // The head may arrive in pieces, but its end lies in this read. With 300 bytes
                // read and 100 of them past the blank line, audio starts at 200.
                at = static_cast<size_t>(got) - rest;
            }
            for (; at < static_cast<size_t>(got);) {
                const size_t left = static_cast<size_t>(got) - at;
                if (l.metaint == 0) {
                    bytes += left;
                    break;
                }
                if (l.atLength) {
                    // The length byte counts units of 16, so 4 means 64 bytes. The cast keeps
                    // values from 0x80 up from turning negative where char is signed.
                    l.blockLeft = static_cast<unsigned char>(buf[at]) * 16u;
                    l.atLength = false;
                    ++at;
                    if (l.blockLeft == 0)
                        l.untilBlock = l.metaint;
                    l.blockStart = l.blockLeft > 0;
                    continue;
                }
                if (l.blockLeft > 0) {
                    // A block can span several reads, so blockLeft carries the remainder over to
                    // the next one.
                    const size_t k = std::min<size_t>(left, l.blockLeft);
                    // A block's text is "StreamTitle='...';" padded with zeros.
                    if (l.blockStart && buf[at] != 'S')
                        ++framingErrors;
                    l.blockStart = false;
                    l.blockLeft -= k;
                    at += k;
                    if (l.blockLeft == 0)
                        l.untilBlock = l.metaint;
                    continue;
                }
                const size_t k = std::min<size_t>(left, l.untilBlock);
                // Audio from the source is printable; a length byte out of place would show as 0 or high.
                for (size_t j = 0; j < k; ++j)
                    if (static_cast<unsigned char>(buf[at + j]) < 0x20) {
                        // Counted once per stretch of audio, so one slip does not add an error for
                        // each byte.
                        ++framingErrors;
                        break;
                    }
                // Only audio is counted; heads, length bytes and metadata blocks are left out of
                // the gigabytes delivered.
                bytes += k;
                at += k;
                l.untilBlock -= k;
                if (l.untilBlock == 0)
                    l.atLength = true;
            }
        }
    }
    // All three figures are taken while the listeners are still connected, so their descriptors
    // are included and closing them costs nothing here.
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const long fds = descriptors(pid);
    const long peakKiB = statusKiB(pid, "VmHWM:");
    int admitted = 0, alive = 0;
    for (const listener &l : listeners) {
        admitted += l.admitted ? 1 : 0;
        alive += (l.admitted && l.alive) ? 1 : 0;
    }
    std::printf("listeners %d: %d admitted, %d alive, framing errors %llu\n", n, admitted, alive, framingErrors);
    std::printf("%.2f CPU-s for %.3f GB = %.2f CPU-s/GB; %ld descriptors; peak memory %ld MiB\n", cpu,
                double(bytes) / 1e9, bytes ? cpu / (double(bytes) / 1e9) : 0.0, fds, peakKiB / 1024);
    for (listener &l : listeners)
        if (l.fd >= 0)
            ::close(l.fd);
    ::shutdown(source, SHUT_RDWR);
    // The shutdown above makes the pacer's next send fail, so the join need not wait out its 30
    // spare seconds. The descriptor is closed only after the join, so its number cannot be reused
    // while the thread still sends.
    pacer.join();
    ::close(source);
    server.stop();
    return 0;
}
