// relayConnector, connection and request: construction, the log prefix, and the shared states from the host
// lookup to the first response line (resolve, non-blocking connect, the GET). Every option is read through
// the configuration's locking getters, since a reload may change it while a connector runs.
#include "relays/relayConnector.h"

#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/lookupWait.h"
#include "service/serverInfo.h"

#include <algorithm>
#include <stdexcept>

using uniString::utf8;

namespace {

// Seconds from the monotonic clock, so a change of the system time neither shortens nor stretches
// a time-out. Its values only make sense as differences.
time_t now() { return monotonicClock::seconds(); }

// Builds the wait a state returns: the worker calls the connector again when the socket is ready
// or the seconds have passed. Zero seconds stands for no time-out.
runnable::timeSliceResult waitOn(socketOps::tSOCKET s, bool read, bool write, long seconds) {
    runnable::timeSliceResult r;
    if (read)
        r.readSockets.insert(s);
    if (write)
        r.writeSockets.insert(s);
    r.timeoutSeconds = static_cast<int>(seconds);
    return r;
}

} // namespace

// With tag RELAY, port 8000, path /live and stream 3 this gives "[RELAY host:8000/live sid=3] ".
// prefixed() compares this text with the front of an error message, so messages built with the
// current prefix do not get it twice.
utf8 relayConnector::makeLogPrefix(const char *tag, const utf8 &host, int port, const utf8 &path,
                                   unsigned long streamID) {
    return utf8("[") + tag + " " + logSafeText(host) + ":" + stringUtil::tos(port) +
           (path == "/" ? utf8() : logSafeText(path)) + " sid=" + stringUtil::tos(streamID) + "] ";
}

// The base is constructed before the members, so the prefix is built from the parameters and not
// from m_srcHost and its neighbours. The socket starts as -1, meaning none is open.
relayConnector::relayConnector(const config::streamConfig &config, const config::streamConfig::urlObj &url,
                               const char *tag)
    : connectionStates(-1, makeLogPrefix(tag, url.server, url.port, url.path, config.streamID)),
      m_config(config), m_initialConfig(config), m_tag(tag), m_srcHost(url.server), m_srcPort(url.port),
      m_srcPath(url.path) {
    // state_Initial is virtual, so this pointer reaches the derived connector's own version when
    // it is called.
    m_state = &relayConnector::state_Initial;
}

bool relayConnector::debugging() const { return globalConfig().relayDebug(); }

int relayConnector::sendInactivityLimit() const {
    return globalConfig().stream_autoDumpSourceTime(streamID());
}

int relayConnector::lineInactivityLimit() const {
    return globalConfig().stream_autoDumpSourceTime(streamID());
}

// Needed after redirect() or a retry has replaced the URL in m_config; without it the lookup, the
// request and the log would still use the previous host.
void relayConnector::takeURLTried() {
    const config::streamConfig::urlObj &url = urlTried();
    m_srcHost = url.server;
    m_srcPort = url.port;
    m_srcPath = url.path;
    m_logPrefix = makeLogPrefix(m_tag, m_srcHost, m_srcPort, m_srcPath, m_config.streamID);
}

relayConnector::timeSliceResult relayConnector::state_ResolveServer() {
    if (debugging())
        logDebug(m_logPrefix + "state_ResolveServer");
    // After a redirect or a retry each attempt begins with a fresh socket, as one that has been
    // connected cannot be used for another host.
    socketOps::closeAndInvalidate(m_socket);
    m_socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblock(m_socket, true);
    // The lookup runs on the resolver's threads, and its wait counts against the connect's time-out. An
    // empty host (a redirect without a usable location) has no address.
    m_lastActivity = static_cast<long>(now());
    m_lookup = m_srcHost.empty() ? nullptr : nameResolver::forward(m_srcHost.toStdString(), m_srcPort);
    m_addressAwaited = true;
    m_state = &relayConnector::state_AwaitAddress;
    return again();
}

relayConnector::timeSliceResult relayConnector::state_AwaitAddress() {
    if (m_lookup && !m_lookup->ready()) {
        const int limit = std::max(0, globalConfig().stream_autoDumpSourceTime(streamID())); // 0: none
        const long elapsed = static_cast<long>(now()) - m_lastActivity;
        // With a limit of 30 and 12 seconds elapsed the wait below is 18 seconds; at 30 the
        // attempt fails, and the pending lookup is dropped before the error is raised.
        if (limit != 0 && elapsed >= limit) {
            m_lookup.reset();
            sourceFailed();
            throwEx<std::runtime_error>(m_logPrefix + "Connection timeout");
        }
        return lookupWait(*m_lookup, limit == 0 ? 0 : std::max(1L, limit - elapsed));
    }
    // An empty host left m_lookup null, which becomes an empty address here and ends in the same
    // failure as a lookup that found nothing.
    m_srcAddress = m_lookup ? m_lookup->result().text : std::string();
    m_lookup.reset();
    if (m_srcAddress.empty()) {
        sourceFailed();
        throwEx<std::runtime_error>(m_logPrefix + "Could not resolve host address");
    }
    m_state = &relayConnector::state_Connect;
    return again();
}

relayConnector::timeSliceResult relayConnector::startConnecting() {
    // The flag set by redirect() covers a single pass through state_Connect, so it ends here.
    m_redirecting = false;
    // Non-blocking: state_ConnectWait learns how it went. The time-out runs from the lookup's start.
    socketOps::connect(m_socket, m_srcAddress, m_srcPort);
    // After a lookup the clock keeps its start: 4 seconds of a 10 second limit spent resolving
    // leave 6 for the connect. Clearing the flag below makes a later connect without a lookup
    // start its own clock.
    if (!m_addressAwaited)
        m_lastActivity = static_cast<long>(now());
    m_addressAwaited = false;
    m_state = &relayConnector::state_ConnectWait;
    return again();
}

relayConnector::timeSliceResult relayConnector::state_ConnectWait() {
    if (debugging())
        logDebug(m_logPrefix + "state_ConnectWait");
    const int limit = std::max(0, globalConfig().stream_autoDumpSourceTime(streamID())); // 0: none
    const long elapsed = static_cast<long>(now()) - m_lastActivity;
    // Strictly greater, unlike the check for a pending connect below: at exactly the limit the
    // socket is still polled once more, so a connect that has just completed is accepted.
    if (limit != 0 && elapsed > limit) {
        sourceFailed();
        throwEx<std::runtime_error>(m_logPrefix + "Connection timeout");
    }
    // What is left of the limit; at least a second, since a time-out of 0 would mean none.
    const long left = limit == 0 ? 0 : std::max(1L, limit - elapsed);

    std::string error;
    switch (socketOps::nonblockConnectState(m_socket, error)) {
    case 2:
        // Cleared so that the next connect, for instance after a redirect, gets its own immediate
        // second poll.
        m_connectPolled = false;
        m_lastActivity = static_cast<long>(now());
        m_state = &relayConnector::state_SendGreeting;
        return again();
    case 1:
        // The first pending result asks to run again at once; from the second on, the connector
        // waits for the socket or the remaining time.
        if (!m_connectPolled) {
            m_connectPolled = true;
            timeSliceResult r = waitOn(m_socket, true, true, left);
            r.runAgainNow = true;
            return r;
        }
        if (limit != 0 && elapsed >= limit) {
            m_connectPolled = false;
            sourceFailed();
            throwEx<std::runtime_error>(m_logPrefix + "Connection failure.");
        }
        return waitOn(m_socket, true, true, left);
    case 0:
        m_connectPolled = false;
        sourceFailed();
        throwEx<std::runtime_error>(m_logPrefix + error);
    default:
        m_connectPolled = false;
        sourceFailed();
        throwEx<std::runtime_error>(m_logPrefix + "Unknown non-blocking connect state.");
    }
}

relayConnector::timeSliceResult relayConnector::state_SendGreeting() {
    if (debugging())
        logDebug(m_logPrefix + "state_SendGreeting");
    // What an earlier response left must go before a new request. takeLine() takes a line as the
    // status line only while m_statusLine is empty, so after a redirect the new status would
    // otherwise be parsed as a header, and an old location could survive.
    m_headers.clear();
    m_statusLine.clear();
    m_lastHeaderName.clear();
    m_lineBuffer.clear();
    // clang-format off
    const utf8 request = "GET " + m_srcPath + " HTTP/1.1\r\n" +
                         "Host:" + m_srcHost + "\r\n" +
                         "User-Agent:" + serverIdent + userAgentSuffix() + "\r\n" +
                         "Meridax transport type:TCP\r\n" +
                         "Accept:*/*\r\n" +
                         "icy-metadata:1\r\n" +
                         "\r\n";
    // clang-format on
    if (debugging())
        logDebug(m_logPrefix + "Sending request [\n" + request + "]");
    // The whole request is counted here, before sending begins, so a send that breaks off still
    // counts in full.
    bandWidth::updateAmount(bandWidth::RELAY_HANDSHAKE, request.size());
    m_lastActivity = static_cast<long>(now());
    sendThen(request, &relayConnector::state_AwaitResponse);
    return again();
}

relayConnector::timeSliceResult relayConnector::state_AwaitResponse() {
    m_lastActivity = static_cast<long>(now());
    // The whole head must come within one time-out from its first byte, however slowly it drips.
    startHeadClock();
    // Each complete line leads to state_HeaderLine, which asks for the next one the same way until
    // an empty line ends the head.
    readLineThen(&relayConnector::state_HeaderLine);
    return waitForLine();
}

// Waits for reading only: a connected socket is nearly always writable, so including it would wake
// the worker over and over with no line to read.
relayConnector::timeSliceResult relayConnector::waitForLine() {
    return waitOn(m_socket, true, false, lineWaitSeconds());
}
