// microServer: opening the listening socket, the listening lines, the accepts of a pass and the back-off when
// the process is short of descriptors or memory. What the new connection is stays for microConnection.
#include "service/microServer.h"

#include "config/config.h"
#include "foundation/exceptions.h"
#include "foundation/nameResolver.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/microConnection.h"
#include "service/runState.h"
#include "service/streamServiceHooks.h"
#include "service/threadedRunner.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace {

// Shortages that leave the connection in the backlog: the socket stays readable, so waiting on it would spin.
bool isShortage(int code) noexcept {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// A reverse lookup never holds the accept path: a kept answer names the peer at once; otherwise the peer is
// its address until the resolver's pool answers, and the listener table takes the name then.
std::string peerHostName(const std::string &address) {
    std::string name;
    if (nameResolver::knownName(address, name) && !name.empty())
        return name;
    nameResolver::reverse(address, [address](const nameResolver::answer &a) {
        const auto known = installedStreamServiceHooks().peerNameKnown;
        if (known && a.code == 0 && !a.text.empty() && a.text != address)
            known(address, a.text);
    });
    return address;
}

} // namespace

microServer::microServer(const std::string &bindAddress_, int port_, allowConnect_t flags, int listenKind)
    : bindAddress(bindAddress_), port(port_), allowConnect(flags) {
    open(listenKind);
}

microServer::~microServer() { closeSocket(); }

uniString::utf8 microServer::name() const { return uniString::utf8("microServer"); }

void microServer::open(int listenKind) {
    try {
        // A port number past 65535 would wrap to some other port; 0 binds a free one (tests use that).
        if (port < 0 || port > 65535)
            throw std::runtime_error("port out of range (1 to 65535)");
        listenSocket = socketOps::createTCPSocketTHROW();
        const int one = 1;
        ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one,
                     sizeof(one)); // a failure only slows restarts
        socketOps::bindTHROW(listenSocket, port, bindAddress);
        // A burst of reconnecting listeners after a source returns must not overflow the queue.
        socketOps::listenTHROW(listenSocket, SOMAXCONN);
        socketOps::setNonblockTHROW(listenSocket, true);
        // The line names the port really bound, whatever was asked for.
        std::string boundAddress;
        int boundPort = 0;
        if (socketOps::getsockname(listenSocket, boundAddress, boundPort) == 0)
            port = boundPort;
        logListening(static_cast<unsigned>(listenKind));
    } catch (const std::exception &ex) {
        closeSocket();
        throw std::runtime_error("[MICROSERVER] Error opening port " + stringUtil::tos(port) + " because " +
                                 stringUtil::toLower(std::string(ex.what())));
    }
}

const char *microServer::listeningText(unsigned listenKind) noexcept {
    if ((listenKind & 0x02) && (listenKind & 0x01))
        return "Listening for source and client connections on port ";
    if (listenKind & 0x04)
        return "Listening for flash policy server connection on port ";
    if (listenKind & 0x02)
        return "Listening for legacy source connections on port ";
    if (listenKind & 0x08)
        return "Listening for source connections on port ";
    if (listenKind & 0x01)
        return "Listening for client connections on port ";
    return "Listening for connections on port ";
}

void microServer::logListening(unsigned listenKind) const {
    logInfo(std::string("[MICROSERVER] ") + listeningText(listenKind) + stringUtil::tos(port));
}

void microServer::setAllowConnect(allowConnect_t flags, int listenKind) {
    allowConnect.store(flags);
    logListening(static_cast<unsigned>(listenKind));
}

void microServer::closeSocket() noexcept { socketOps::closeAndInvalidate(listenSocket); }

runnable::timeSliceResult microServer::timeSlice() {
    timeSliceResult result;
    if (getRunState() != 0) {
        result.done = true;
        return result;
    }

    bool canWait = true;
    try {
        m_queueEmpty = false;
        for (int i = 0; i < acceptsPerSlice && canWait && !m_queueEmpty; ++i)
            canWait = acceptConnection();
    } catch (const tagged_error &ex) {
        logError(ex.what());
    } catch (const std::exception &ex) {
        const std::string text(ex.what());
        logError("[MICROSERVER] " + text);
        if (startsWith(text, "Could not call"))
            canWait = false;
    }

    if (!canWait) {
        // Neither the socket (it may stay ready) nor nothing at all (it would go deaf): a timer.
        result.timeoutSeconds = backOffSeconds;
        return result;
    }
    result.readSockets.insert(listenSocket);
    return result;
}

bool microServer::acceptConnection() {
    std::string address;
    int peerPort = 0;
    socketOps::tSOCKET s = socketOps::acceptTHROW(listenSocket, address, peerPort, true);
    if (s == -1) {
        const int code = errno;
        if (isShortage(code)) {
            if (!m_shortageLogged) {
                logWarning("[MICROSERVER] Cannot accept on port " + stringUtil::tos(port) + " because " +
                           socketOps::errMsg(code) + " - trying again every " +
                           stringUtil::tos(backOffSeconds) + " second");
                m_shortageLogged = true;
            }
            return false;
        }
        // Nothing pending, or a connection that failed before it was taken: the next slice tries again.
        m_queueEmpty = true;
        return true;
    }
    m_shortageLogged = false;

    // The socket is ours until a microConnection holds it: every failure below closes it.
    std::unique_ptr<microConnection> connection;
    try {
        const std::string hostName = globalConfig().nameLookups() ? peerHostName(address) : address;
        if (globalConfig().microServerDebug())
            logDebug("[MICROSERVER] Connection received from " + address + ":" + stringUtil::tos(peerPort));
        connection =
            std::make_unique<microConnection>(s, hostName, address, peerPort, port, allowConnect.load());
    } catch (...) {
        socketOps::closeAndInvalidate(s);
        throw;
    }
    // Spread over the workers by load (the hand-overs that follow stay where it lands). A worker that
    // refuses it is stopping; deleting the connection closes its socket.
    if (threadedRunner::scheduleOnLeastLoaded(connection.get()))
        connection.release();
    return true;
}
