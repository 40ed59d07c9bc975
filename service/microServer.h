// microServer: the runnable that owns one listening TCP socket, accepts at most one connection per pass and
// hands it, with the port's flags, to a microConnection. It never reads from an accepted socket and never
// waits on a listening socket that cannot accept (out of descriptors): that is a one-second timer instead.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/runnable.h"

#include <atomic>
#include <string>

class microServer : public runnable {
public:
    // What a port accepts. 0x20 is unused; ALLOW_FLASH_POLICY only marks the policy port, since a policy
    // request is answered on every port.
    enum allowConnect_t : unsigned {
        ALLOW_PAGES = 0x01,
        ALLOW_V1_CLIENTS = 0x02,
        ALLOW_V2_CLIENTS = 0x04,
        ALLOW_V1_SOURCES = 0x08,
        ALLOW_V2_SOURCES = 0x10,
        ALLOW_FLASH_POLICY = 0x40,
        ALLOW_SETUP = 0x80,
    };
    // Any of these makes a GET or POST line an HTTP-style request.
    static constexpr unsigned httpStyleMask = ALLOW_PAGES | ALLOW_V1_CLIENTS | ALLOW_V2_CLIENTS | ALLOW_SETUP;

    // How long a listener that could not accept sits out before it tries again.
    static constexpr int backOffSeconds = 1;
    // Connections taken in one slice at most: a burst drains in few passes, and the other runnables of the
    // worker still get theirs between two batches.
    static constexpr int acceptsPerSlice = 64;

    // Opens the socket; throws "[MICROSERVER] Error opening port ..." and leaves no object on failure.
    microServer(const std::string &bindAddress, int port, allowConnect_t flags, int listenKind);
    ~microServer() override;

    microServer(const microServer &) = delete;
    microServer &operator=(const microServer &) = delete;

    void open(int listenKind);
    void logListening(unsigned listenKind) const;
    // Safe while the listener runs on a worker: the flags are one atomic word.
    void setAllowConnect(allowConnect_t flags, int listenKind);
    allowConnect_t getAllowConnect() const noexcept { return allowConnect.load(); }

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // The listening line's text for a kind (the port follows it).
    static const char *listeningText(unsigned listenKind) noexcept;

private:
    // True when a connection was taken or the queue was empty (then m_queueEmpty is set); false when the
    // listener must back off.
    bool acceptConnection();
    void closeSocket() noexcept;

    socketOps::tSOCKET listenSocket = -1;
    std::string bindAddress;
    int port;
    std::atomic<allowConnect_t> allowConnect;
    bool m_shortageLogged = false; // one warning per spell of shortage
    bool m_queueEmpty = false;     // the last accept found no connection waiting
};
