// relayConnector, failures: the wait between attempts and the bookkeeping that every connector's time slice
// applies to a raised error (count it, give up after `relayconnectretries`, or retry after
// `relayreconnecttime`, or after a lost upstream a back-off from 1 s up to it). The wait is a returned
// time-out; the worker never sleeps for a connector.
#include "relays/relayConnector.h"

#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "streams/streamData.h"

#include <algorithm>

using uniString::utf8;

namespace {

runnable::timeSliceResult waitFor(long ms) {
    runnable::timeSliceResult r;
    // A worker whose only runnable waits here must still wake: never no time-out at all.
    ms = std::max(1L, ms);
    r.timeoutSeconds = static_cast<int>(ms / 1000);
    r.timeoutMicroseconds = static_cast<int>(ms % 1000) * 1000;
    return r;
}

} // namespace

utf8 relayConnector::prefixed(const utf8 &text) const {
    if (text.empty() || text.substr(0, m_logPrefix.size()) == m_logPrefix)
        return text;
    return m_logPrefix + text;
}

long relayConnector::reconnectWaitMs() const {
    // Read at every check, so a changed `relayreconnecttime` holds for a wait already begun.
    const long configured = std::max(0L, static_cast<long>(globalConfig().relayReconnectTime()));
    return 1000 * (m_recovering ? std::min(m_backoffSeconds, configured) : configured);
}

bool relayConnector::reconnectWaiting(timeSliceResult &result) const {
    if (!m_reconnectPending)
        return false;
    const long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - m_reconnectWaitStart)
                                               .count());
    const long wait = reconnectWaitMs();
    if (elapsed >= wait)
        return false;
    result = waitFor(wait - elapsed);
    return true;
}

utf8 relayConnector::noteFailure(const std::exception &e) {
    socketOps::closeAndInvalidate(m_socket);
    stopHeadClock();
    ++m_retryCount;
    return prefixed(utf8(e.what()));
}

bool relayConnector::retryLimitReached(int limit) const {
    // A negative limit gives up at the first failure; 0 never does.
    return limit != 0 && (m_retryCount >= limit || limit < 0);
}

relayConnector::timeSliceResult relayConnector::giveUp(const utf8 &text, const char *role) {
    // A failure that ends silently (the upstream closed) still says why the connector stops.
    logError(text.empty() ? m_logPrefix + "Giving up on the source " + role + " after attempt #" +
                                stringUtil::tos(m_retryCount)
                          : text);
    // Status 0 again, so a later start (admin, reload) makes a new relay.
    streamData::setRelayStatus(m_config.streamID, 0);
    return finished();
}

relayConnector::timeSliceResult relayConnector::retryLater(const utf8 &text) {
    if (!text.empty())
        logError(text);
    m_reconnectPending = true;
    m_state = &relayConnector::state_Initial;
    m_config = m_initialConfig;
    m_reloadURL = true;
    m_redirecting = false;
    m_connectPolled = false;
    m_redirectCount = 0; // the redirect limit holds per attempt
    // Attempts come 1 s, 2 s, 4 s ... after the loss (waits of 1 s, 1 s, 2 s, 4 s ...). An upstream that
    // answers again after attempts that found no one has just restarted and usually has its stream back
    // within a second: the sequence starts over once, so its return is found within about a second and not
    // at the next doubled step.
    const bool answered = !m_statusLine.empty();
    if (m_recovering) {
        if (answered && !m_lastAttemptAnswered)
            m_recoveryFailures = 0;
        ++m_recoveryFailures;
        m_backoffSeconds = m_recoveryFailures <= 2 ? 1 : 1L << std::min(m_recoveryFailures - 2, 20);
    }
    m_lastAttemptAnswered = answered;
    m_statusLine.clear(); // an attempt that fails before its request must not count as answered
    m_reconnectWaitStart = std::chrono::steady_clock::now();
    // At least a second, as a wait of none would leave a worker with nothing else asleep for good.
    return waitFor(std::max(1000L, reconnectWaitMs()));
}
