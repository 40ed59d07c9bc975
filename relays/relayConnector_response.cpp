// relayConnector, the response head: header lines under the header cap, the status line, then one of three
// ends: a 200 goes to the ICY or framed reader with the socket, a 3xx is followed (within
// `maxhttpredirects` per attempt), anything else is the connector's unusable answer.
#include "relays/relayConnector.h"

#include "foundation/exceptions.h"
#include "foundation/linkTarget.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "relays/relayReaders.h"
#include "relays/relayResponseHead.h"
#include "service/socketIO.h"
#include "service/threadedRunner.h"

#include <stdexcept>

using uniString::utf8;

relayConnector::timeSliceResult relayConnector::state_HeaderLine() {
    m_lastActivity = monotonicClock::seconds();
    // The status line and the header lines before this one, repeated names too.
    const unsigned long maxLines = globalConfig().maxHeaderLineCount();
    relayResponseHead::checkHeaderCount(m_headers, maxLines, m_logPrefix);
    if (m_headLines > maxLines + 1)
        throwEx<std::runtime_error>(m_logPrefix + "Max HTTP header lines exceeded");
    if (!relayResponseHead::takeLine(m_lineBuffer, m_statusLine, m_headers, m_lastHeaderName,
                                     socketIO::headerLineLimit(), m_logPrefix)) {
        m_state = &relayConnector::state_DetermineProtocol;
        return again();
    }
    readLineThen(&relayConnector::state_HeaderLine);
    return waitForLine();
}

relayConnector::timeSliceResult relayConnector::state_DetermineProtocol() {
    if (debugging())
        logDebug(m_logPrefix + "state_DetermineProtocol");
    stopHeadClock();
    const int code = relayResponseHead::statusCode(m_statusLine, m_logPrefix);
    if (code == 200)
        return handOver();
    if (code >= 300 && code <= 399)
        return redirect();
    return unusableAnswer(relayResponseHead::failureText(code, m_statusLine));
}

relayConnector::timeSliceResult relayConnector::handOver() {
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
    const readerHints hints = hintsForReader();
    socketOps::tSOCKET s = m_socket;
    m_socket = -1;
    runnable *reader = nullptr;
    try {
        reader = make(s, m_initialConfig, m_srcHost, utf8(m_srcAddress), m_srcPort,
                      m_srcPath == "/" ? utf8() : m_srcPath, m_headers, hints.expectedBitrate,
                      hints.expectedContentType, hints.isBackup);
    } catch (...) {
        socketOps::closeAndInvalidate(s);
        throw;
    }
    if (!threadedRunner::schedule(reader))
        delete reader; // closes the socket
    return finished();
}

relayConnector::timeSliceResult relayConnector::redirect() {
    const utf8 location = relayResponseHead::location(m_headers);
    const int maxRedirects = globalConfig().maxHTTPRedirects();
    config::streamConfig::urlObj &url = urlTried();

    if (relayResponseHead::isIndexPageRedirect(location, url.path)) {
        // The upstream answered the stream path without its trailing "/" with its status page: the path with
        // it is the stream, and is kept as the configured URL from now on.
        if (++m_redirectCount > maxRedirects)
            return unusableAnswer("Max redirects exceeded");
        const utf8 newURL = linkTarget(url.url + "/");
        url = config::streamConfig::urlObj(newURL);
        globalConfig().setOption(urlOptionName() + "_" + utf8(stringUtil::tos(streamID())), newURL);
        m_redirecting = true;
        m_state = &relayConnector::state_Initial;
        socketOps::closeAndInvalidate(m_socket);
        logWarning(m_logPrefix + "Received an invalid redirect to `" + logSafeText(location) + "' - trying " +
                   logSafeText(newURL));
        return again();
    }

    logWarning(m_logPrefix + "Received redirect to " + logSafeText(location));
    if (++m_redirectCount > maxRedirects)
        return unusableAnswer("Max redirects exceeded");
    url = config::streamConfig::urlObj(location);
    m_redirecting = true;
    m_state = &relayConnector::state_Initial;
    socketOps::closeAndInvalidate(m_socket);
    return again();
}
