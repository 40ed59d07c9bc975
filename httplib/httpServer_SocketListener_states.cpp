// httpServer_SocketListener: the listening socket's life and the states that accept, admit, recover from
// a broken socket and drain on a stop. No state lets an exception out; lastError is the only record.
#include "httplib/httpServer_SocketListener.h"

#include "httplib/phaseClock.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace {

const char *const createSignature = "void httpServer_SocketListener::createSocket()";
const char *const acceptUnknown =
    "trigger httpServer_SocketListener::acceptWaitState(const httpServer_SocketListener::message_t&) - "
    " - Unknown exception";

// A shortage of descriptors or memory: accepting again at once would only fail again.
bool isShortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }
const uint32_t shortageBackoffMs = 1000;

} // namespace

// ---- the socket ----------------------------------------------------------------------------------

void httpServer_SocketListener::createSocket() {
    try {
        if (listenSocket != -1)
            throw std::logic_error(std::string(createSignature) + " - " + " socket already exists");
        listenSocket = socketOps::createTCPSocketTHROW();
        const int reuse = 1;
        if (::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
            throw std::runtime_error(std::string(createSignature) + " - " +
                                     " could not set socket address reuse becase " +
                                     socketOps::errMsg(socketOps::errCode()));
        socketOps::bindTHROW(listenSocket, endpoint);
        socketOps::listenTHROW(listenSocket);
        setNonblock(true);
    } catch (...) {
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::setNonblock(bool flag) {
    if (listenSocket == -1)
        throw std::logic_error(
            "httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(listenSocket, flag);
}

void httpServer_SocketListener::resetSocket() {
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::closeSocket() noexcept {
    if (listenSocket != -1) {
        (void)socketOps::setNonblock(listenSocket, false);
        (void)socketOps::closeTCPSocket(listenSocket);
        listenSocket = -1;
    }
}

void httpServer_SocketListener::getLocalEndpoint(socketOps::endpoint &e) {
    socketOps::getsocknameTHROW(listenSocket, e);
}

// ---- states --------------------------------------------------------------------------------------

trigger httpServer_SocketListener::startState(const message_t &m) {
    if (m == RUN_MESSAGE)
        trans(&httpServer_SocketListener::acceptWaitState);
    return trigger(true);
}

void httpServer_SocketListener::acceptOne(trigger &t) {
    if (m_backingOff && !phaseTimedOut(m_backoffStart, static_cast<int>(shortageBackoffMs)))
        return; // out of the wait until the shortage has had time to pass
    m_backingOff = false;
    socketOps::endpoint peer;
    socketOps::tSOCKET s = socketOps::acceptTHROW(listenSocket, peer, true);
    if (s == -1) {
        if (isShortage(errno)) {
            m_backingOff = true;
            m_backoffStart = nowMilliseconds();
            return;
        }
    } else {
        connectionRef admitted;
        try {
            // Refused: nothing is said to the peer. Past the bound the peer is taken off the backlog all
            // the same, so it learns at once instead of waiting there.
            if (connections.size() >= limits.maxConnections ||
                (!isWhiteListed(peer) && isBlackListed(peer))) {
                (void)socketOps::closeTCPSocket(s);
                s = -1;
            } else {
                admitted = new connection_t(&httpServer_Connection::startState, s, *this);
            }
        } catch (...) {
            (void)socketOps::closeTCPSocket(s); // no connection took it
            throw;
        }
        if (admitted) {
            connections.push_back(admitted); // the connection owns the socket now
            t.runAgain = true;
        }
    }
    t.readSockets.push_back(listenSocket);
}

trigger httpServer_SocketListener::acceptWaitState(const message_t &m) {
    if (m == STOP_MESSAGE) {
        trans(&httpServer_SocketListener::closingState);
        return trigger(true);
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    trigger t(false);
    serviceConnections(t.readSockets, t.writeSockets, t.runAgain);
    try {
        acceptOne(t);
    } catch (const std::exception &e) {
        lastError = e.what();
        trans(&httpServer_SocketListener::errorState);
        t.runAgain = true;
    } catch (...) {
        lastError = acceptUnknown;
        trans(&httpServer_SocketListener::errorState);
        t.runAgain = true;
    }
    return t;
}

// One re-creation a pass: the runner's wait (at most a second) lies between two attempts. A new socket is
// watched from this answer on, so a peer already waiting on it is taken without other traffic.
trigger httpServer_SocketListener::errorState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        closeSocket();
    if (m == STOP_MESSAGE) {
        trans(&httpServer_SocketListener::closingState);
        return trigger(true);
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    trigger t(false);
    serviceConnections(t.readSockets, t.writeSockets, t.runAgain);
    try {
        resetSocket();
        t.readSockets.push_back(listenSocket);
        trans(&httpServer_SocketListener::acceptWaitState);
    } catch (const std::exception &e) {
        lastError = e.what();
    } catch (...) {
        lastError = "Unknown exception";
    }
    return t;
}

trigger httpServer_SocketListener::closingState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        for (auto &c : connections)
            c->shutdownRequested = true;
    if (m != RUN_MESSAGE)
        return trigger(true);
    trigger t(false);
    serviceConnections(t.readSockets, t.writeSockets, t.runAgain);
    if (connections.empty())
        t.done = true;
    return t;
}

void httpServer_SocketListener::trans(state_t newState) noexcept {
    static_cast<fsm<httpServer_SocketListener, trigger> *>(this)->trans(newState);
}
