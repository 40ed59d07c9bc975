// The fuzz kit's socket pair, connection driver and scratch folder. The driver plays a patient peer and a
// worker in one thread: it never decides anything about the bytes it carries.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fuzzKit {

namespace {

// Only caps what is kept: drain goes on reading past it and drops the rest, so a handler with much
// to send is not blocked by a full socket.
constexpr std::size_t maxReceived = 1 << 20;

// Owned by this slot between handOver and the moment runConnection takes it; null means no handler
// follows.
runnable *pendingHandler = nullptr;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The folder is made on the first call only. mkdtemp replaces the X characters inside pattern
// itself, so the string then holds the real path.
const std::string &scratchFolder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_fuzz_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // Static because the exit handler captures nothing, and built before atexit is called so
        // that it is destroyed only after the handler has run.
        static const std::string kept = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(kept, ignored);
        });
        return pattern;
    }();
    return folder;
}

// Writes what the socket takes now; shuts the sending side once everything is out (or the handler left).
void feed(int far, std::string_view bytes, std::size_t &sent, bool &shut) {
    // A full socket returns with sent kept, and the next call resumes there. Empty input skips the
    // loop and is shut at once.
    while (!shut && sent < bytes.size()) {
        const ssize_t n = ::send(far, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        sent = bytes.size(); // the handler has gone: nothing more can arrive
    }
    if (!shut) {
        ::shutdown(far, SHUT_WR);
        shut = true;
    }
}

void drain(int far, std::string &received) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(far, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            if (received.size() < maxReceived)
                received.append(
                    buf, std::min<std::size_t>(static_cast<std::size_t>(n), maxReceived - received.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End-of-file, nothing to read now and a real error all end the drain alike.
        return;
    }
}

} // namespace

peerPair::peerPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    m_near = fds[0];
    m_far = fds[1];
    setNonBlocking(m_near);
    setNonBlocking(m_far);
}

peerPair::~peerPair() {
    // Negative once takeNear has given the descriptor away; closing it here too could hit an
    // unrelated, reused descriptor.
    if (m_near >= 0)
        ::close(m_near);
    ::close(m_far);
}

int peerPair::takeNear() {
    const int s = m_near;
    m_near = -1;
    return s;
}

void handOver(runnable *next) {
    // A handler still waiting is deleted, so the last one handed over wins.
    delete pendingHandler;
    pendingHandler = next;
}

outcome runConnection(runnable *first, peerPair &pair, std::string_view peerBytes) {
    outcome out;
    std::unique_ptr<runnable> current(first);
    std::size_t sent = 0;
    bool shut = false;
    // Fed before the first slice, so the first handler already finds data or end-of-file.
    feed(pair.far(), peerBytes, sent, shut);

    while (current) {
        runnable::timeSliceResult r;
        try {
            r = current->timeSlice();
        } catch (const std::runtime_error &e) {
            // Only std::runtime_error counts as an ending; any other exception leaves
            // runConnection.
            out.threw = true;
            out.error = e.what();
            current.reset();
            break;
        }
        if (r.done) {
            // Deletes the finished handler and takes its successor; with none pending, current
            // becomes null and the loop ends.
            current.reset(pendingHandler);
            pendingHandler = nullptr;
            continue;
        }
        feed(pair.far(), peerBytes, sent, shut);
        drain(pair.far(), out.received);
        if (r.runAgainNow || r.runSoon)
            continue;

        std::vector<pollfd> fds;
        for (const int fd : r.readSockets)
            fds.push_back({fd, POLLIN, 0});
        for (const int fd : r.writeSockets)
            fds.push_back({fd, POLLOUT, 0});
        int ms = -1;
        // Microseconds round up, so 1 s and 1500 us give 1002 ms, and 1 us gives 1 ms instead of a
        // poll that returns at once. Without a time-out ms stays -1, an endless wait, unless there
        // are no sockets either: then 1000 ms.
        if (r.timeoutSeconds > 0 || r.timeoutMicroseconds > 0)
            ms = r.timeoutSeconds * 1000 + (r.timeoutMicroseconds + 999) / 1000;
        ::poll(fds.data(), fds.size(), fds.empty() && ms < 0 ? 1000 : ms);
    }
    // Left over only when a handler threw after handing over.
    delete pendingHandler;
    pendingHandler = nullptr;
    // A slice that reports done or throws skips the drain in the loop, so its last output is
    // collected here.
    drain(pair.far(), out.received);
    return out;
}

std::string writeScratchFile(const std::string &name, std::string_view bytes) {
    const std::string path = scratchFolder() + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void loadConfig(const std::string &text) {
    const std::string path = writeScratchFile("fuzz.conf", text);
    if (!globalConfig().load(uniString::utf8(path), true))
        throw std::runtime_error("fuzz configuration did not load");
    ::unlink(path.c_str());
}

void disableIncludes(std::string &text) {
    static const char word[] = "include";
    // Testing i + 7 avoids the underflow size() - 7 would have on short text. The u at offset 4 is
    // overwritten in place, so "Include=a" becomes "Inclxde=a" with its length unchanged.
    for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < 7 && std::tolower(static_cast<unsigned char>(text[i + k])) == word[k])
            ++k;
        if (k == 7)
            text[i + 4] = 'x';
    }
}

std::vector<std::string> fields(const uint8_t *data, std::size_t size, std::size_t count, char separator) {
    std::vector<std::string> out;
    const std::string_view all(reinterpret_cast<const char *>(data), size);
    std::size_t from = 0;
    // Stops one short of count, so "a", "b", "c" cut with count 2 give "a" and the uncut rest.
    while (out.size() + 1 < count) {
        const std::size_t at = all.find(separator, from);
        if (at == std::string_view::npos)
            break;
        out.emplace_back(all.substr(from, at - from));
        from = at + 1;
    }
    out.emplace_back(all.substr(from));
    // Pads missing fields with empty strings, so callers may index up to count - 1 on any input.
    out.resize(count);
    return out;
}

void require(bool ok, const char *text) {
    if (ok)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", text);
    std::abort();
}

} // namespace fuzzKit
