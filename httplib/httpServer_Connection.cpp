// httpServer_Connection: the socket's life, receiving, finding lines, the request line and the header
// lines, and the two states that end a connection. Every failure of a reading state becomes lastError and
// a close without a reply; no state lets an exception out.
#include "httplib/httpServer_Connection.h"

#include "foundation/httpFieldList.h"
#include "foundation/stringUtil.h"
#include "httplib/httpServer_SocketListener.h"
#include "httplib/httpSyntax.h"
#include "httplib/phaseClock.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

const char *const requestLineSignature =
    "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&)";
const char *const headerLineSignature =
    "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&)";
const char *const unknownException = "Unknown exception";

const char *const badlyFormed = "Badly formed http request";
const char *const tooLong = "Request line or header too long";

std::string stripped(const std::string &text) {
    return stringUtil::stripChar(text, &stringUtil::myspace, true, true);
}

} // namespace

httpServer_Connection::httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &owner)
    : listener(owner) {
    if (s == -1)
        throw std::logic_error(std::string("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                                           "httpServer_SocketListener&)") +
                               " - " + "Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(s, true);
    connectionSocket = s;
    m_lastActivity = nowMilliseconds();
}

httpServer_Connection::~httpServer_Connection() { closeSocket(); }

void httpServer_Connection::closeSocket() noexcept {
    if (connectionSocket != -1) {
        (void)socketOps::setNonblock(connectionSocket, false);
        (void)socketOps::closeTCPSocket(connectionSocket);
        connectionSocket = -1;
    }
}

void httpServer_Connection::trans(state_t newState) noexcept {
    static_cast<fsm<httpServer_Connection, trigger> *>(this)->trans(newState);
}

trigger httpServer_Connection::fail(const char *signature, bool withSignature, const char *unknownSuffix) {
    try {
        throw;
    } catch (const std::exception &e) {
        lastError = withSignature ? std::string(signature) + " - " + e.what() : std::string(e.what());
    } catch (...) {
        lastError = std::string(signature) + unknownSuffix;
    }
    trans(&httpServer_Connection::errorState);
    return trigger(true);
}

trigger httpServer_Connection::waitToRead() const {
    trigger t(false);
    t.readSockets.push_back(connectionSocket);
    return t;
}

// ---- receiving and lines -------------------------------------------------------------------------

httpServer_Connection::received httpServer_Connection::receiveData() {
    received r;
    char buffer[receiveChunk];
    ssize_t n;
    do
        n = ::recv(connectionSocket, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        r.errorCode = socketOps::errCode();
        r.failed = !(r.errorCode == EAGAIN || r.errorCode == EWOULDBLOCK || r.errorCode == EINPROGRESS);
    } else if (n == 0) {
        r.closed = true;
    } else {
        receiveBuffer.append(buffer, static_cast<std::size_t>(n));
        r.count = static_cast<std::size_t>(n);
        m_lastActivity = nowMilliseconds();
        if (!m_requestClockRunning) { // the first byte of a request
            m_requestClockRunning = true;
            m_requestStarted = m_lastActivity;
        }
    }
    return r;
}

void httpServer_Connection::checkIdle() {
    if (phaseTimedOut(m_lastActivity, listener.limits.idleLimitMs))
        throw std::runtime_error("Idle timeout");
}

void httpServer_Connection::checkRequestTime() {
    // Not running: a kept connection waiting for its next request is only idle.
    if (m_requestClockRunning && phaseTimedOut(m_requestStarted, listener.limits.requestLimitMs))
        throw std::runtime_error("Request timeout");
}

// Only CR LF ends a line. The limits are judged on what can already be known of the line, so a request
// cut anywhere meets the same limit at the same line as when it arrives whole. A line already waiting is
// taken without receiving, so the buffer runs at most one receive ahead of what has been parsed, however
// short the peer's lines are.
bool httpServer_Connection::readLine(std::size_t &lineEnd, std::size_t blockStart) {
    std::size_t at = receiveBuffer.find("\r\n", parsePosition);
    received r;
    if (at == std::string::npos) {
        const std::size_t scanned = receiveBuffer.size();
        r = receiveData();
        // Only the new bytes can end the line, with the CR of a CR LF perhaps the last byte seen before.
        if (r.count != 0)
            at = receiveBuffer.find("\r\n",
                                    std::max<std::size_t>(parsePosition, scanned == 0 ? 0 : scanned - 1));
    }
    if (r.failed)
        throw std::runtime_error(socketOps::errMsg(r.errorCode));
    if (parsePosition >= receiveBuffer.size()) {
        if (r.closed)
            throw std::runtime_error("Premature end of stream");
        checkIdle();
        return false;
    }
    std::size_t end = at;
    if (at == std::string::npos) // the least the line's end can be
        end = receiveBuffer.size() - (receiveBuffer.back() == '\r' ? 1 : 0);
    if (end - parsePosition > listener.limits.maxLineBytes || end - blockStart > listener.limits.maxHeadBytes)
        throw std::runtime_error(tooLong);
    if (at == std::string::npos) {
        if (r.closed)
            throw std::runtime_error("Premature end of stream");
        checkIdle();
        return false;
    }
    lineEnd = at;
    return true;
}

// ---- the request line ----------------------------------------------------------------------------

// A new entry per request: the application may still hold the previous one. Bytes that came after the
// previous request (sent ahead of its reply) are the next request's: they stay, and its clock starts now.
void httpServer_Connection::startRequest() noexcept {
    m_enterFailed = false;
    request = nullptr;
    try {
        request = new httpServer_RequestEntry();
        (void)socketOps::getpeername(connectionSocket, request->remoteAddress, request->remotePort);
    } catch (const std::exception &e) {
        m_enterFailed = true;
        m_enterFailure = e.what();
    } catch (...) {
        m_enterFailed = true;
        m_enterFailure = unknownException;
    }
    receiveBuffer.erase(0, std::min<std::size_t>(parsePosition, receiveBuffer.size()));
    parsePosition = 0;
    m_blockStart = 0;
    m_closeAfterReply = false;
    m_lastActivity = nowMilliseconds(); // a kept connection's idle time starts after the reply
    m_requestClockRunning = !receiveBuffer.empty();
    m_requestStarted = m_lastActivity;
}

void httpServer_Connection::parseRequestLine(std::size_t lineEnd) {
    httpServer_RequestEntry &rq = *request;
    if (!httpSyntax::hasNoControlByte(receiveBuffer, parsePosition, lineEnd))
        throw std::runtime_error(badlyFormed);
    const std::size_t first = receiveBuffer.find(' ', parsePosition);
    if (first == std::string::npos || first >= lineEnd)
        throw std::runtime_error(badlyFormed);
    if (!httpSyntax::isToken(receiveBuffer, parsePosition, first))
        throw std::runtime_error(badlyFormed);
    rq.method = receiveBuffer.substr(parsePosition, first - parsePosition);
    parsePosition = static_cast<uint32_t>(first + 1);
    const std::size_t second = receiveBuffer.find(' ', parsePosition);
    if (second == std::string::npos || second >= lineEnd)
        throw std::runtime_error(badlyFormed);
    rq.uri = receiveBuffer.substr(parsePosition, second - parsePosition);
    parsePosition = static_cast<uint32_t>(second + 1);
    rq.httpVersion = receiveBuffer.substr(parsePosition, lineEnd - parsePosition);
    parsePosition = static_cast<uint32_t>(lineEnd + 2);
    // A third space, or no version at all: whatever the peer meant, it is not a request line. A version we
    // do not speak but that is written as one gets its 505 once the request is read.
    if (!httpSyntax::wellFormedVersion(rq.httpVersion))
        throw std::runtime_error(badlyFormed);

    if (rq.uri.empty())
        throw std::runtime_error("Badly formed http request. Request URI empty");
    std::string path = rq.uri;
    if (rq.uri[0] != '/') {
        // An absolute target: scheme and host are neither kept nor checked.
        const std::size_t scheme = rq.uri.find("://");
        if (scheme == std::string::npos)
            throw std::runtime_error("Badly formed http request. Absolute URI missing protocol specifier.");
        if (scheme + 3 >= rq.uri.size())
            throw std::runtime_error("Badly formed http request. URI has no host after protocol specifier");
        const std::size_t slash = rq.uri.find('/', scheme + 3);
        if (slash == std::string::npos)
            throw std::runtime_error("Badly formed http request. There is no path.");
        path = rq.uri.substr(slash);
    }
    rq.query.clear();
    const std::size_t question = path.find('?');
    if (question != std::string::npos) {
        if (question + 1 < path.size())
            urlUtils::parseQuery(path.substr(question + 1), rq.query);
        path.erase(question);
    }
    rq.path = path;
}

trigger httpServer_Connection::startState(const message_t &m) {
    if (m == RUN_MESSAGE)
        trans(&httpServer_Connection::readRequestLineState);
    return trigger(true);
}

trigger httpServer_Connection::readRequestLineState(const message_t &m) {
    // A stopping listener ends connections that have not begun a request line, even half of one.
    if (shutdownRequested && parsePosition == 0) {
        trigger t(false);
        t.done = true;
        return t;
    }
    if (m == ENTER_MESSAGE)
        startRequest();
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        if (m_enterFailed)
            throw std::runtime_error(m_enterFailure);
        std::size_t lineEnd;
        const bool complete = readLine(lineEnd, 0);
        checkRequestTime();
        if (!complete)
            return waitToRead();
        parseRequestLine(lineEnd);
        trans(&httpServer_Connection::readHeaderLineState);
        return trigger(true);
    } catch (...) {
        return fail(requestLineSignature, true, " - Unknown exception");
    }
}

// ---- header and trailer lines --------------------------------------------------------------------

void httpServer_Connection::takeFieldLine(std::size_t lineEnd, bool trailer) {
    if (++m_fieldLines > listener.limits.maxFieldLines)
        throw std::runtime_error("Too many header lines");
    const std::size_t colon = receiveBuffer.find(':', parsePosition);
    // A line that begins with a blank continues the field above it for a peer that folds lines: taken as a
    // field of its own it could stand in for one that was checked. Its name is no token, so it is refused.
    // The name is tokens right up to the colon: "Content-Length : 5" is a length to some peers and an
    // unknown field to others.
    if (colon == std::string::npos || colon >= lineEnd ||
        !httpSyntax::hasNoControlByte(receiveBuffer, parsePosition, lineEnd) ||
        !httpSyntax::isFieldName(receiveBuffer, parsePosition, colon))
        throw std::runtime_error(badlyFormed);
    const std::string key = stringUtil::toLower(receiveBuffer.substr(parsePosition, colon - parsePosition));
    const std::string value = stripped(receiveBuffer.substr(colon + 1, lineEnd - colon - 1));
    parsePosition = static_cast<uint32_t>(lineEnd + 2);
    if (trailer) {
        // Apart from the head, which was judged before the body: never a field that frames, routes or
        // authenticates.
        if (httpSyntax::trailerFieldAllowed(key))
            request->trailers[key] = value;
        return;
    }
    // Two framings or two hosts that differ: a peer in front of us may have taken the other one.
    if (key == "content-length" || key == "transfer-encoding" || key == "host") {
        const auto seen = request->headers.find(key);
        if (seen != request->headers.end() && seen->second != value)
            throw std::runtime_error(badlyFormed);
    }
    // Connection lines add up: "close" on any of them closes.
    if (key == "connection") {
        std::string &options = request->headers[key];
        options = httpFieldList::joined(options, value);
        return;
    }
    request->headers[key] = value;
}

void httpServer_Connection::chooseBody() {
    const auto it = request->headers.find("transfer-encoding");
    // An HTTP/1.0 peer knows no transfer coding: one in front of us may frame the body by its close.
    // Taken, then closed.
    if (it != request->headers.end() && request->httpVersion == "HTTP/1.0")
        m_closeAfterReply = true;
    if (it == request->headers.end() || stringUtil::toLower(it->second) == "identity")
        trans(&httpServer_Connection::readBodyState);
    else if (stringUtil::toLower(it->second) == "chunked") {
        // With a Content-Length beside it, whoever sent it may frame it the other way: answer, then close.
        if (request->headers.count("content-length") != 0)
            m_closeAfterReply = true;
        trans(&httpServer_Connection::readBodyChunkedStartState);
    } else
        throw std::runtime_error("Unsupported transfer encoding (" + it->second + ")");
}

trigger httpServer_Connection::readHeaderLineState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        request->headers.clear();
        m_fieldLines = 0;
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    try {
        for (;;) {
            std::size_t lineEnd;
            const bool complete = readLine(lineEnd, 0);
            checkRequestTime();
            if (!complete)
                return waitToRead();
            if (lineEnd == parsePosition) {
                parsePosition += 2;
                chooseBody();
                return trigger(true);
            }
            takeFieldLine(lineEnd, false);
        }
    } catch (...) {
        return fail(headerLineSignature, true, " - Unknown exception");
    }
}

// ---- the end -------------------------------------------------------------------------------------

trigger httpServer_Connection::errorState(const message_t &m) {
    if (m == RUN_MESSAGE)
        trans(&httpServer_Connection::closingState);
    return trigger(true);
}

trigger httpServer_Connection::closingState(const message_t &m) {
    if (m != RUN_MESSAGE)
        return trigger(true);
    closeSocket();
    trigger t(false);
    t.done = true;
    return t;
}
