// protocol_HTTPStyle: construction, the header-line and body states, and the one way out of every public
// reply (send it whole, then close). Parsing of the request line lives in protocol_HTTPStyle_request.cpp and
// the routing in its own file; nothing here answers a request.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "listeners/requestLogText.h"
#include "service/logPrefix.h"
#include "service/preLoginLog.h"
#include "service/socketIO.h"

#include <ctime>
#include <limits>

using uniString::utf8;

namespace {

bool isBareLineEnd(const utf8 &line) { return line == "\n" || line == "\r" || line == "\r\n"; }

// Decimal digits only, no sign, no white space inside; false on anything else or on overflow.
bool parseContentLength(const utf8 &text, std::size_t &value) {
    if (text.empty())
        return false;
    std::size_t v = 0;
    for (const unsigned char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (v > (std::numeric_limits<std::size_t>::max() - (c - '0')) / 10)
            return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

} // namespace

protocol_HTTPStyle::protocol_HTTPStyle(socketOps::tSOCKET s, const utf8 &hostName, const utf8 &address,
                                       int port, const std::string &requestLine,
                                       microServer::allowConnect_t flags, bool isPost, time_t headStarted)
    : connectionStates(s, dstAddrLogString(hostName, port)), m_hostName(hostName), m_address(address),
      m_port(port), m_requestLine(requestLine), m_postState(isPost ? 1 : 0), m_allowConnect(flags) {
    m_state = &protocol_HTTPStyle::state_Initial;
    // The head (request line included) must be complete within one inactivity time from its first byte.
    startHeadClock(headStarted > 0 ? static_cast<long>(headStarted) : monotonicClock::seconds());
}

// The socket, when still held, is closed by connectionStates.
protocol_HTTPStyle::~protocol_HTTPStyle() = default;

runnable::timeSliceResult protocol_HTTPStyle::timeSlice() {
    try {
        return runState();
    } catch (const peerRefusal &refusal) {
        // A refused request has logged no one in: its line is limited across connections.
        if (!preLoginLog::admit(preLoginLog::frontDoorTag, refusal.kind(), m_address,
                                preLoginLog::severity::error))
            throwEx<std::runtime_error>(utf8());
        throw;
    }
}

utf8 protocol_HTTPStyle::name() const { return utf8("protocol_HTTPStyle"); }

// A peer that sends nothing after its request line is timed out like one that stops halfway.
runnable::timeSliceResult protocol_HTTPStyle::state_Initial() { return waitForNextLine(); }

runnable::timeSliceResult protocol_HTTPStyle::waitForNextLine() {
    readLineThen(&protocol_HTTPStyle::state_AnalyzeHTTPHeaders);
    runnable::timeSliceResult r;
    r.readSockets.insert(m_socket);
    r.timeoutSeconds = lineWaitSeconds();
    return r;
}

runnable::timeSliceResult protocol_HTTPStyle::state_AnalyzeHTTPHeaders() {
    m_lastActivity = monotonicClock::seconds();

    // Distinct keys and the lines before this one (repeated and folded ones too), checked before every
    // line, the blank one included.
    const unsigned long maxLines = globalConfig().maxHeaderLineCount();
    if (m_request.headers.size() >= maxLines || m_headLines > maxLines)
        throwRefusal(m_logPrefix, "Max HTTP header lines exceeded");

    utf8 line = m_lineBuffer;
    // A line that begins with a blank continues the field above it for a peer that folds lines: taken as a
    // field of its own, " Content-Length: 5" would frame a body that such a peer sees no length for.
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    const bool keepAsIs = m_postState == 1 && (line.empty() || isBareLineEnd(line));
    if (!keepAsIs)
        line = stringUtil::stripChar(line, stringUtil::myspace, true, true);

    if (line.empty()) {
        stopHeadClock();
        m_state = &protocol_HTTPStyle::state_RouteRequest;
        return again();
    }

    if (m_postState == 1 && isBareLineEnd(line)) {
        // The head clock runs on: head and body together must come within one limit.
        m_postState = 2;
        return startBody();
    }

    const bool debug = globalConfig().httpStyleDebug();
    const utf8::size_type colon = line.find(':');
    if ((colon == utf8::npos && m_postState == 0) || (folded && colon != utf8::npos)) {
        if (m_lastHeaderKey.empty() && colon != utf8::npos) // folded, with no field above it to continue
            throwRefusal(m_logPrefix, "Connection rejected. Bad HTTP header string",
                         " [" + logExcerpt(line) + "]");
        if (!m_lastHeaderKey.empty()) {
            // A folded header: its pieces join with nothing between them. The joined value is one header
            // line, so the line limit holds for it too; otherwise endless continuation lines grow it forever.
            utf8 &value = m_request.headers[stringUtil::toLower(m_lastHeaderKey)];
            const unsigned long maxLine = socketIO::headerLineLimit();
            if (value.size() + line.size() > maxLine)
                throwRefusal(m_logPrefix, "Protocol header line is too large",
                             " - exceeds " + stringUtil::tos(maxLine) + " bytes");
            value += line;
            if (debug)
                logDebug(m_logPrefix + "Appending HTTP header string to previous key [" +
                         logSafeText(requestLogText::maskHeaderValue(m_lastHeaderKey, line)) + "]");
            return waitForNextLine();
        }
        if (debug)
            logDebug(m_logPrefix + "Bad HTTP header string [" + logExcerpt(line) + "]");
    }

    utf8 key = line;
    utf8 value = line;
    if (colon != utf8::npos) {
        key = stringUtil::stripChar(line.substr(0, colon), stringUtil::myspace, true, true);
        value = stringUtil::stripChar(line.substr(colon + 1), stringUtil::myspace, true, true);
    }
    m_lastHeaderKey = key;
    if (key.empty())
        throwRefusal(m_logPrefix, "Connection rejected. Bad HTTP header string",
                     " [" + logExcerpt(line) + "]");
    const utf8 lowerKey = stringUtil::toLower(key);
    if (m_request.headers.count(lowerKey) != 0)
        m_request.repeatedHeaders.insert(lowerKey);
    m_request.headers[lowerKey] = value;
    return waitForNextLine();
}

runnable::timeSliceResult protocol_HTTPStyle::startBody() {
    m_lineBuffer.clear();
    const auto it = m_request.headers.find(utf8("content-length"));
    std::size_t length = 0;
    if (it != m_request.headers.end()) {
        if (!parseContentLength(it->second, length))
            throwRefusal(m_logPrefix, "Bad Content-Length in request", " [" + logExcerpt(it->second) + "]");
        if (length > maxRequestBodySize)
            throwRefusal(m_logPrefix, "Request body too large",
                         " - exceeds " + stringUtil::tos(maxRequestBodySize) + " bytes");
    }
    // The buffer grows with what arrives, not with what the head announces.
    m_request.content.clear();
    m_bodyLength = length;
    m_state = &protocol_HTTPStyle::state_GetBody;
    return again();
}

runnable::timeSliceResult protocol_HTTPStyle::state_GetBody() {
    const int limit = lineLimit();
    checkHeadTime(m_headStarted, m_logPrefix, limit);
    unsigned char piece[16384];
    while (m_request.content.size() < m_bodyLength) {
        std::size_t got = 0;
        const long wait = getSocketData(m_socket, piece, got,
                                        std::min(sizeof piece, m_bodyLength - m_request.content.size()),
                                        m_lastActivity, m_logPrefix);
        m_request.content.append(piece, got);
        if (wait != 0) {
            runnable::timeSliceResult r;
            r.readSockets.insert(m_socket);
            r.timeoutSeconds = static_cast<int>(std::min(wait, headTimeLeft(m_headStarted, limit)));
            return r;
        }
    }
    stopHeadClock();
    m_state = &protocol_HTTPStyle::state_RouteRequest;
    return again();
}

void protocol_HTTPStyle::sendMessageAndClose(const utf8 &reply, timeSliceResult &result) {
    m_sendBuffer = reply;
    bandWidth::updateAmount(bandWidth::PUBLIC_WEB, m_sendBuffer.size());
    sendExternalThen(m_sendBuffer.data(), m_sendBuffer.size(), &protocol_HTTPStyle::state_Close);
    result.writeSockets.insert(m_socket);
}

runnable::timeSliceResult protocol_HTTPStyle::state_Close() { return finished(); }
