// protocol_relay, connection and request: construction, the log prefix, and the states from the moved-URL
// check to the first response line (resolve, non-blocking connect, the GET). Every option is read through
// the configuration's locking getters, since a reload may change it while the relay runs.
#include "relays/protocol_relay.h"

#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/serverInfo.h"
#include "streams/streamData.h"

#include <algorithm>
#include <stdexcept>

using uniString::utf8;

namespace {

time_t now() { return ::time(nullptr); }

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

utf8 protocol_relay::makeLogPrefix(const utf8 &host, int port, const utf8 &path, unsigned long streamID) {
    return "[RELAY " + logSafeText(host) + ":" + stringUtil::tos(port) +
           (path == "/" ? utf8() : logSafeText(path)) + " sid=" + stringUtil::tos(streamID) + "] ";
}

protocol_relay::protocol_relay(const config::streamConfig &config, int restoring)
    : connectionStates(-1, makeLogPrefix(config.relayURL.server, config.relayURL.port, config.relayURL.path,
                                         config.streamID)),
      m_config(config), m_initialConfig(config), m_srcHost(config.relayURL.server),
      m_srcPort(config.relayURL.port), m_srcPath(config.relayURL.path), m_restoring(restoring != 0) {
    m_state = &protocol_relay::state_Initial;
    if (debugging())
        logDebug(m_logPrefix + "protocol_relay");
    streamData::setRelayStatus(m_config.streamID, 1);
}

protocol_relay::~protocol_relay() {
    if (debugging())
        logDebug(m_logPrefix + "~protocol_relay");
}

utf8 protocol_relay::name() const { return "protocol_relay"; }

bool protocol_relay::debugging() const { return globalConfig().relayDebug(); }

int protocol_relay::sendInactivityLimit() const {
    return globalConfig().stream_autoDumpSourceTime(streamID());
}

int protocol_relay::lineInactivityLimit() const {
    return globalConfig().stream_autoDumpSourceTime(streamID());
}

protocol_relay::timeSliceResult protocol_relay::state_Initial() {
    if (debugging())
        logDebug(m_logPrefix + "state_Initial");
    if (!globalConfig().stream_movedUrl(m_config.streamID).empty()) {
        streamData::setRelayStatus(m_config.streamID, 0);
        logError(m_logPrefix + "Relay connection aborted. Stream is configured as having moved.");
        return finished();
    }
    // Once per retry, and never over a redirect being followed: an admin change of the relay URL (or the
    // one the index-page rule stored) takes effect at the next attempt.
    if (m_reloadRelayURL && !m_redirecting)
        m_config.relayURL = config::streamConfig::urlObj(globalConfig().stream_relayURL(streamID()));
    m_reloadRelayURL = false;

    m_srcHost = m_config.relayURL.server;
    m_srcPort = m_config.relayURL.port;
    m_srcPath = m_config.relayURL.path;
    m_logPrefix = makeLogPrefix(m_srcHost, m_srcPort, m_srcPath, m_config.streamID);
    streamData::renewRelayStatus(streamID());
    m_state = &protocol_relay::state_ResolveServer;
    return again();
}

protocol_relay::timeSliceResult protocol_relay::state_ResolveServer() {
    if (debugging())
        logDebug(m_logPrefix + "state_ResolveServer");
    socketOps::closeAndInvalidate(m_socket);
    m_socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblock(m_socket, true);
    // The lookup blocks this worker; an empty host (a redirect without a usable location) has no address.
    m_srcAddress =
        m_srcHost.empty() ? std::string() : socketOps::hostNameToAddress(m_srcHost.toStdString(), m_srcPort);
    if (m_srcAddress.empty())
        throwEx<std::runtime_error>(m_logPrefix + "Could not resolve host address");
    m_state = &protocol_relay::state_Connect;
    return again();
}

protocol_relay::timeSliceResult protocol_relay::state_Connect() {
    if (debugging())
        logDebug(m_logPrefix + "state_Connect");
    if (!m_redirecting) {
        bool notFound = false;
        if (streamData::getRelayStatus(streamID(), notFound) != 1) {
            logInfo(m_logPrefix + (m_retryCount > 0 ? "Aborting trying to re-connect to the source relay"
                                                    : "Aborting trying to connect to the source relay"));
            streamData::setRelayStatus(streamID(), 0);
            return finished();
        }
        const utf8 attempt =
            m_retryCount > 0 ? utf8(" [attempt #" + stringUtil::tos(m_retryCount + 1) + "]") : utf8("...");
        logInfo(
            m_logPrefix +
            (m_restoring ? "Trying to restore connection to source relay" : "Connecting to source relay") +
            attempt);
    }
    m_redirecting = false;
    // Non-blocking: state_ConnectWait learns how it went.
    socketOps::connect(m_socket, m_srcAddress, m_srcPort);
    m_lastActivity = static_cast<long>(now());
    m_state = &protocol_relay::state_ConnectWait;
    return again();
}

protocol_relay::timeSliceResult protocol_relay::state_ConnectWait() {
    if (debugging())
        logDebug(m_logPrefix + "state_ConnectWait");
    const int limit = std::max(0, globalConfig().stream_autoDumpSourceTime(streamID())); // 0: none
    const long elapsed = static_cast<long>(now()) - m_lastActivity;
    if (limit != 0 && elapsed > limit)
        throwEx<std::runtime_error>(m_logPrefix + "Connection timeout");
    // What is left of the limit; at least a second, since a time-out of 0 would mean none.
    const long left = limit == 0 ? 0 : std::max(1L, limit - elapsed);

    std::string error;
    switch (socketOps::nonblockConnectState(m_socket, error)) {
    case 2:
        m_connectPolled = false;
        m_lastActivity = static_cast<long>(now());
        m_state = &protocol_relay::state_SendGreeting;
        return again();
    case 1:
        if (!m_connectPolled) {
            m_connectPolled = true;
            timeSliceResult r = waitOn(m_socket, true, true, left);
            r.runAgainNow = true;
            return r;
        }
        if (limit != 0 && elapsed >= limit) {
            m_connectPolled = false;
            throwEx<std::runtime_error>(m_logPrefix + "Connection failure.");
        }
        return waitOn(m_socket, true, true, left);
    case 0:
        m_connectPolled = false;
        throwEx<std::runtime_error>(m_logPrefix + error);
    default:
        m_connectPolled = false;
        throwEx<std::runtime_error>(m_logPrefix + "Unknown non-blocking connect state.");
    }
}

protocol_relay::timeSliceResult protocol_relay::state_SendGreeting() {
    if (debugging())
        logDebug(m_logPrefix + "state_SendGreeting");
    m_headers.clear();
    m_statusLine.clear();
    m_lineBuffer.clear();
    // clang-format off
    const utf8 request = "GET " + m_srcPath + " HTTP/1.1\r\n" +
                         "Host:" + m_srcHost + "\r\n" +
                         "User-Agent:" + serverIdent + " Relay\r\n" +
                         "Meridax transport type:TCP\r\n" +
                         "Accept:*/*\r\n" +
                         "icy-metadata:1\r\n" +
                         "\r\n";
    // clang-format on
    if (debugging())
        logDebug(m_logPrefix + "Sending request [\n" + request + "]");
    bandWidth::updateAmount(bandWidth::RELAY_HANDSHAKE, request.size());
    m_lastActivity = static_cast<long>(now());
    sendThen(request, &protocol_relay::state_AwaitResponse);
    return again();
}

protocol_relay::timeSliceResult protocol_relay::state_AwaitResponse() {
    m_lastActivity = static_cast<long>(now());
    // The whole head must come within one time-out from its first byte, however slowly it drips.
    startHeadClock();
    readLineThen(&protocol_relay::state_HeaderLine);
    return waitForLine();
}

protocol_relay::timeSliceResult protocol_relay::waitForLine() {
    return waitOn(m_socket, true, false, lineWaitSeconds());
}
