// protocol_relay, the response head: header lines under the header cap, the status line, then one of three
// ends: a 200 goes to the ICY or framed reader with the socket, a 3xx is followed (within
// `maxhttpredirects` per attempt), anything else takes the failure rule.
#include "relays/protocol_relay.h"

#include "foundation/exceptions.h"
#include "foundation/linkTarget.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "relays/relayReaders.h"
#include "relays/relayResponseHead.h"
#include "service/threadedRunner.h"

#include <stdexcept>

using uniString::utf8;

protocol_relay::timeSliceResult protocol_relay::state_HeaderLine() {
    m_lastActivity = static_cast<long>(::time(nullptr));
    relayResponseHead::checkHeaderCount(m_headers, globalConfig().maxHeaderLineCount(), m_logPrefix);
    if (!relayResponseHead::takeLine(m_lineBuffer, m_statusLine, m_headers, m_logPrefix)) {
        m_state = &protocol_relay::state_DetermineProtocol;
        return again();
    }
    readLineThen(&protocol_relay::state_HeaderLine);
    return waitForLine();
}

protocol_relay::timeSliceResult protocol_relay::state_DetermineProtocol() {
    if (debugging())
        logDebug(m_logPrefix + "state_DetermineProtocol");
    stopHeadClock();
    const int code = relayResponseHead::statusCode(m_statusLine, m_logPrefix);
    if (code == 200)
        return handOver();
    if (code >= 300 && code <= 399)
        return redirect();
    timeSliceResult result;
    return failover(result, relayResponseHead::failureText(code, m_statusLine));
}

protocol_relay::timeSliceResult protocol_relay::handOver() {
    if (debugging()) {
        utf8 lines;
        for (const auto &[name, value] : m_headers)
            lines += logSafeText(name) + ": " + logSafeText(value) + "\n";
        logDebug(m_logPrefix + "Received headers [\n" + lines + "]");
    }
    const bool framed = relayResponseHead::isFramed(m_headers);
    const relayReaders::factory_t make =
        framed ? relayReaders::installed().framedReader : relayReaders::installed().icyReader;
    if (!make)
        throwEx<std::runtime_error>(m_logPrefix + "No stream reader available");

    // From here the socket is the reader's: the destructor must not close it.
    socketOps::tSOCKET s = m_socket;
    m_socket = -1;
    runnable *reader = nullptr;
    try {
        reader = make(s, m_initialConfig, m_srcHost, utf8(m_srcAddress), m_srcPort,
                      m_srcPath == "/" ? utf8() : m_srcPath, m_headers, 0, utf8(), false);
    } catch (...) {
        socketOps::closeAndInvalidate(s);
        throw;
    }
    if (!threadedRunner::schedule(reader))
        delete reader; // closes the socket
    return finished();
}

protocol_relay::timeSliceResult protocol_relay::redirect() {
    const utf8 location = relayResponseHead::location(m_headers);
    const int maxRedirects = globalConfig().maxHTTPRedirects();

    if (relayResponseHead::isIndexPageRedirect(location, m_config.relayURL.path)) {
        // The upstream answered the stream path without its trailing "/" with its status page: the path with
        // it is the stream, and is kept as the configured relay URL from now on.
        if (++m_redirectCount > maxRedirects) {
            timeSliceResult result;
            return failover(result, "Max redirects exceeded");
        }
        const utf8 newURL = linkTarget(m_config.relayURL.url + "/");
        m_config.relayURL = config::streamConfig::urlObj(newURL);
        globalConfig().setOption("streamrelayurl_" + utf8(stringUtil::tos(streamID())), newURL);
        m_redirecting = true;
        m_state = &protocol_relay::state_Initial;
        socketOps::closeAndInvalidate(m_socket);
        logWarning(m_logPrefix + "Received an invalid redirect to `" + logSafeText(location) + "' - trying " +
                   logSafeText(newURL));
        return again();
    }

    logWarning(m_logPrefix + "Received redirect to " + logSafeText(location));
    if (++m_redirectCount > maxRedirects) {
        timeSliceResult result;
        return failover(result, "Max redirects exceeded");
    }
    m_config.relayURL = config::streamConfig::urlObj(location);
    m_redirecting = true;
    m_state = &protocol_relay::state_Initial;
    socketOps::closeAndInvalidate(m_socket);
    return again();
}
