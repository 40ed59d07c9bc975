// microConnection: the first-bytes tests and the hand-overs. Bytes are looked at in blocks and received only
// up to the deciding byte, so whatever follows it stays in the socket for the handler; only a framed source
// gets what was read.
#include "service/microConnection.h"

#include "config/config.h"
#include "foundation/exceptions.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "service/handOverHooks.h"
#include "service/logPrefix.h"
#include "service/preLoginLog.h"
#include "service/protocol_FlashPolicyServer.h"
#include "service/runState.h"
#include "service/socketIO.h"
#include "service/threadedRunner.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

using uniString::utf8;

namespace {

constexpr unsigned char framedSync = 0x5A;
constexpr unsigned char framedLoginType[2] = {0x10, 0x09};
// Sync byte, a 0 and the login type: what a framed source's first message opens with.
constexpr unsigned char framedOpening[4] = {framedSync, 0x00, framedLoginType[0], framedLoginType[1]};
constexpr std::size_t framedHeadSize = 6; // sync, 0, type (2), payload length (2); then payload and a 0
const char policyRequest[] = "<policy-file-request/>";

bool startsWith(const utf8 &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), utf8(prefix)) == 0;
}

// The text is thrown only with debugging on; without it the connection ends silently.
[[noreturn]] void endQuietly(const utf8 &text) {
    if (globalConfig().microServerDebug())
        throwEx<std::runtime_error>(text);
    throwEx<std::runtime_error>(utf8());
}

runnable::timeSliceResult doneResult() {
    runnable::timeSliceResult r;
    r.done = true;
    return r;
}

} // namespace

microConnection::microConnection(socketOps::tSOCKET s, const std::string &hostName_,
                                 const std::string &address_, int remotePort_, int localPort_,
                                 microServer::allowConnect_t flags)
    : hostName(hostName_), address(address_), remotePort(remotePort_), socket(s),
      lastActivity(monotonicClock::seconds()), logPrefix(srcAddrLogString(utf8(address_), remotePort_)),
      localPort(localPort_), allowConnect(flags) {}

microConnection::~microConnection() { socketOps::closeAndInvalidate(socket); }

utf8 microConnection::name() const { return utf8("microConnection"); }

runnable::timeSliceResult microConnection::timeSlice() {
    const int limit = socketIO::inactivityLimit();
    const std::size_t maxSize = socketIO::headerLineLimit();
    const time_t now = monotonicClock::seconds();

    // A peer dripping one byte at a time is timed from its first byte, not only from its last.
    const time_t since = firstByteTime != 0 ? firstByteTime : lastActivity;
    if (now - since >= limit)
        endQuietly(logPrefix + "Got timeout waiting for data (" + stringUtil::tos(now) + " " +
                   stringUtil::tos(since) + "[" + stringUtil::tos(now - since) + "] )");

    for (;;) {
        if (getRunState() != 0)
            return doneResult();

        // One byte past the limit is enough to know the line is too long.
        unsigned char block[4096];
        const std::size_t want = std::min(sizeof block, maxSize + 1 - std::min(maxSize, received.size()));
        const ssize_t n = ::recv(socket, block, want, MSG_PEEK);
        if (n == 0)
            endQuietly(logPrefix + "Remote socket closed while waiting for data.");
        if (n < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                timeSliceResult r;
                r.readSockets.insert(socket);
                const time_t left = limit - (now - (firstByteTime != 0 ? firstByteTime : lastActivity));
                r.timeoutSeconds = static_cast<int>(left < 1 ? 1 : left);
                return r;
            }
            endQuietly(logPrefix + "Socket error while waiting for data. " + socketErrString(e));
        }

        // The tests run byte by byte over what was looked at; only the bytes up to the deciding one leave.
        handler next = handler::none;
        std::size_t used = 0;
        while (used < static_cast<std::size_t>(n) && next == handler::none) {
            received.push_back(block[used++]);
            // No peer has logged in here: the line is limited across connections.
            if (received.size() > maxSize)
                throwEx<std::runtime_error>(preLoginLog::thrownFrom(
                    preLoginLog::sourceTag, utf8(address), logPrefix, "Protocol header line is too large",
                    " - exceeds " + stringUtil::tos(maxSize) + " bytes"));
            next = decide();
        }
        for (std::size_t taken = 0; taken < used;) {
            const ssize_t got = ::recv(socket, block, used - taken, 0);
            if (got > 0)
                taken += static_cast<std::size_t>(got);
            else if (got == 0)
                endQuietly(logPrefix + "Remote socket closed while waiting for data.");
            else if (errno != EINTR)
                endQuietly(logPrefix + "Socket error while waiting for data. " + socketErrString(errno));
        }

        lastActivity = monotonicClock::seconds();
        if (firstByteTime == 0)
            firstByteTime = lastActivity;
        if (next != handler::none) {
            handTo(next);
            return doneResult();
        }
    }
}

bool microConnection::insideFramedMessage() const noexcept {
    const std::size_t size = received.size();
    for (std::size_t i = 0; i < size && i < sizeof(framedOpening); ++i)
        if (received[i] != framedOpening[i])
            return false;
    if (size < framedHeadSize)
        return true;
    const std::size_t payload = (std::size_t(received[4]) << 8) | received[5];
    return size < payload + framedHeadSize + 1;
}

microConnection::handler microConnection::decide() const {
    const std::size_t size = received.size();

    if (size >= framedHeadSize && received[0] == framedSync && received[2] == framedLoginType[0] &&
        received[3] == framedLoginType[1]) {
        const std::size_t payload = (std::size_t(received[4]) << 8) | received[5];
        if (size == payload + framedHeadSize + 1)
            return (allowConnect & microServer::ALLOW_V2_SOURCES) ? handler::framedSource : handler::refused;
    }

    // A line feed inside an incomplete framed message is a length or payload byte, not the end of a line.
    if (received.back() == '\n' && !insideFramedMessage()) {
        if (startsWith(received, "GET ") || startsWith(received, "POST "))
            return (allowConnect & microServer::httpStyleMask) ? handler::HTTPStyle : handler::refused;
        return (allowConnect & microServer::ALLOW_V1_SOURCES) ? handler::quorvaneSource : handler::refused;
    }

    // Answered on every port; the NUL that Flash sends after the request stays unread.
    if (startsWith(received, policyRequest))
        return handler::flashPolicy;

    return handler::none;
}

microConnection::verdict microConnection::handTo(handler h) {
    switch (h) {
    case handler::framedSource:
        return handToFramedSource();
    case handler::HTTPStyle:
        return handToHTTPStyle();
    case handler::quorvaneSource:
        return handToQuorvaneSource();
    case handler::flashPolicy:
        return handToFlashPolicy();
    case handler::none:
        return verdict::undecided;
    case handler::refused:
        break;
    }
    return verdict::closed;
}

socketOps::tSOCKET microConnection::takeSocket() noexcept {
    const socketOps::tSOCKET s = socket;
    socket = -1;
    return s;
}

void microConnection::scheduleHandler(runnable *handler) {
    if (handler && !threadedRunner::schedule(handler))
        delete handler; // no worker takes it any more (shutdown): its destructor closes the socket
}

microConnection::verdict microConnection::handToFramedSource() {
    const handOverHooks::mrdx2SourceFactory make = handOverHooks::getMrdx2SourceFactory();
    if (!make)
        return verdict::closed;
    const utf8 host(hostName), addr(address);
    scheduleHandler(
        make(takeSocket(), host, addr, remotePort, received.data(), received.size(), firstByteTime));
    return verdict::handedOver;
}

microConnection::verdict microConnection::handToHTTPStyle() {
    const handOverHooks::HTTPStyleFactory make = handOverHooks::getHTTPStyleFactory();
    if (!make)
        return verdict::closed;
    const std::string line = stringUtil::stripChar(received.toStdString(), &stringUtil::myspace, true, true);
    const bool isPost = startsWith(received, "POST");
    const utf8 host(hostName), addr(address);
    scheduleHandler(make(takeSocket(), host, addr, remotePort, line, allowConnect, isPost, firstByteTime));
    return verdict::handedOver;
}

microConnection::verdict microConnection::handToQuorvaneSource() {
    const handOverHooks::quorvaneSourceFactory make = handOverHooks::getQuorvaneSourceFactory();
    if (!make)
        return verdict::closed;
    const utf8 password = stringUtil::stripChar(received, &stringUtil::myspace, true, true);
    const utf8 host(hostName), addr(address);
    scheduleHandler(make(takeSocket(), host, addr, remotePort, localPort, password));
    return verdict::handedOver;
}

microConnection::verdict microConnection::handToFlashPolicy() {
    const utf8 host(hostName);
    // The allocation comes before the socket leaves this object; the responder owns it from its first member.
    scheduleHandler(new protocol_FlashPolicyServer(takeSocket(), host, address, remotePort));
    return verdict::handedOver;
}
