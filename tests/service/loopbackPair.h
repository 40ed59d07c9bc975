// A connected TCP pair over 127.0.0.1 on a free port, for the socket helper tests. Both ends close with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

struct loopbackPair {
    int near = -1; // the end under test, non-blocking
    int far = -1;  // the peer, blocking

    // bufferBytes > 0 shrinks the near end's send buffer, so a large send must wait for the peer.
    explicit loopbackPair(int bufferBytes = 0) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("loopback listener");
        near = ::socket(AF_INET, SOCK_STREAM, 0);
        if (bufferBytes > 0)
            ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        if (::connect(near, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            throw std::runtime_error("loopback connect");
        far = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (far < 0)
            throw std::runtime_error("loopback accept");
        ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL) | O_NONBLOCK);
    }
    ~loopbackPair() {
        closeNear();
        closeFar();
    }
    loopbackPair(const loopbackPair &) = delete;
    loopbackPair &operator=(const loopbackPair &) = delete;

    void closeNear() {
        if (near >= 0)
            ::close(near);
        near = -1;
    }
    void closeFar() {
        if (far >= 0)
            ::close(far);
        far = -1;
    }
    // The peer goes away with a reset instead of an orderly close.
    void resetFar() {
        linger l{1, 0};
        ::setsockopt(far, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        closeFar();
    }
    void writeFar(const std::string &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(far, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("loopback write");
            done += static_cast<std::size_t>(n);
        }
    }
};
