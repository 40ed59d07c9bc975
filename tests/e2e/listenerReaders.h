// Readers for what a listener receives, shared by the end-to-end tests: a v2 (framed) listener's connect and
// its data payloads, a v1 listener's audio and metadata blocks, and a read loop that stops on a condition or
// a deadline.
#pragma once

#include "e2e/harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The framed messages' data payloads (type 0x7000 unless told another) as they come; a byte outside a whole
// message marks it bad.
struct framedReader {
    int dataType = 0x7000;
    std::string audio;
    std::string pending;
    bool bad = false;

    void feed(const char *p, std::size_t n) {
        pending.append(p, n);
        std::size_t at = 0;
        while (pending.size() - at >= 6) {
            if (static_cast<unsigned char>(pending[at]) != 0x5A) {
                bad = true;
                return;
            }
            const std::size_t length =
                (static_cast<std::size_t>(static_cast<unsigned char>(pending[at + 4])) << 8) |
                static_cast<unsigned char>(pending[at + 5]);
            if (pending.size() - at < length + 7)
                break;
            const int type = (static_cast<unsigned char>(pending[at + 2]) << 8) |
                             static_cast<unsigned char>(pending[at + 3]);
            if (pending[at + 6 + length] != 0)
                bad = true;
            if (type == dataType)
                audio.append(pending, at + 6, length);
            at += length + 7;
        }
        pending.erase(0, at);
    }
};

// What a v1 listener with Icy-MetaData hears, taken apart as it comes: the audio bytes, and each block's
// text (empty for the byte 0). A block that is not a length byte, text and zero padding marks it bad.
struct icyReader {
    explicit icyReader(std::size_t metaInterval) : interval(metaInterval), toBlock(metaInterval) {}
    std::size_t interval; // the metaint the listener was given
    std::string audio;
    std::vector<std::string> texts;
    bool bad = false;
    std::size_t toBlock;
    std::string block; // a block being read
    std::size_t blockSize = 0;

    void feed(const char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (toBlock > 0) {
                const std::size_t k = std::min(toBlock, n - i);
                audio.append(p + i, k);
                toBlock -= k;
                i += k - 1;
                continue;
            }
            block += p[i];
            if (block.size() == 1)
                blockSize = 1 + 16 * static_cast<unsigned char>(block[0]);
            if (block.size() == blockSize) {
                const std::size_t zero = std::min(block.find('\0', 1), block.size());
                const std::string text = block.substr(1, zero - 1);
                if (block.find_first_not_of('\0', 1 + text.size()) != std::string::npos ||
                    (blockSize > 1 && text.rfind("StreamTitle='", 0) != 0))
                    bad = true;
                texts.push_back(text);
                block.clear();
                toBlock = interval;
            }
        }
    }
};

// A v2 listener on 127.0.0.1:port once its "HTTP/1.1 200 OK" head has been read (asked again while the
// stream is not on air yet), or -1.
inline int connectV2Listener(int port) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        const int fd = connectLoopback(port);
        if (fd < 0)
            return -1;
        std::vector<std::string> head;
        if (sendAll(fd, "GET / HTTP/1.1\r\nUser-Agent: Meridax/2.1\r\n\r\n"))
            head = readHeadLines(fd);
        if (!head.empty() && head[0] == "HTTP/1.1 200 OK")
            return fd;
        close(fd);
        usleep(50 * 1000);
    }
    return -1;
}

// Reads whatever comes until done() or the deadline; false when the peer closed first.
inline bool readFor(int fd, std::chrono::steady_clock::time_point deadline,
                    const std::function<void(const char *, std::size_t)> &take,
                    const std::function<bool()> &done) {
    char buf[16384];
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        take(buf, static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace e2e
