// protocol_relay, failures: the time slice with its reconnect wait, what a raised error becomes (a retry, the
// end after `relayconnectretries`, or an abort on a stop request) and the fall-over to the backup source.
// The wait between attempts is a returned time-out; the worker never sleeps for the relay.
#include "relays/protocol_relay.h"

#include "foundation/exceptions.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/runState.h"
#include "sources/backupSourceStarter.h"
#include "streams/streamData.h"

#include <algorithm>
#include <stdexcept>

using uniString::utf8;

namespace {

runnable::timeSliceResult waitFor(long seconds) {
    runnable::timeSliceResult r;
    // A worker whose only runnable waits here must still wake: never less than a second.
    r.timeoutSeconds = static_cast<int>(std::max(1L, seconds));
    return r;
}

} // namespace

utf8 protocol_relay::prefixed(const utf8 &text) const {
    if (text.empty() || text.substr(0, m_logPrefix.size()) == m_logPrefix)
        return text;
    return m_logPrefix + text;
}

protocol_relay::timeSliceResult protocol_relay::timeSlice() {
    // Shutting down or restarting: end without touching the relay status.
    if (getRunState() != 0)
        return finished();
    if (m_reconnectPending) {
        const long elapsed = static_cast<long>(::time(nullptr) - m_reconnectWaitStart);
        const long wait = globalConfig().relayReconnectTime();
        if (elapsed < wait)
            return waitFor(wait - elapsed);
    }

    try {
        return runState();
    } catch (const std::exception &e) {
        socketOps::closeAndInvalidate(m_socket);
        stopHeadClock();
        ++m_retryCount;
        const int limit = globalConfig().relayConnectRetries();
        bool notFound = false;
        const int status = streamData::getRelayStatus(streamID(), notFound);
        const utf8 text = prefixed(utf8(e.what()));
        if (debugging())
            logDebug(m_logPrefix + "timeSlice m_retryCount:" + stringUtil::tos(m_retryCount) +
                     " retryLimit:" + stringUtil::tos(limit));

        const bool givingUp = limit != 0 && (m_retryCount >= limit || limit < 0);
        if (givingUp && status == 1) {
            // Status 0 again, so a later start (admin, reload) makes a new relay.
            // A failure that ends silently (the upstream closed) still says why the relay stops.
            logError(text.empty() ? m_logPrefix + "Giving up on the source relay after attempt #" +
                                        stringUtil::tos(m_retryCount)
                                  : text);
            streamData::setRelayStatus(streamID(), 0);
            return finished();
        }
        if (!givingUp && status == 1) {
            if (!text.empty())
                logError(text);
            m_reconnectPending = true;
            m_state = &protocol_relay::state_Initial;
            m_config = m_initialConfig;
            m_reloadRelayURL = true;
            m_redirecting = false;
            m_connectPolled = false;
            m_redirectCount = 0; // the redirect limit holds per attempt
            m_reconnectWaitStart = ::time(nullptr);
            return waitFor(globalConfig().relayReconnectTime());
        }
        logInfo(m_logPrefix + "Aborting trying to re-connect to the source relay");
        streamData::setRelayStatus(streamID(), 0);
        return finished();
    }
}

protocol_relay::timeSliceResult protocol_relay::failover(timeSliceResult &result, const utf8 &text) {
    bool notFound = false;
    const int status = streamData::getRelayStatus(streamID(), notFound);
    // A stream already on its backup never gets a second one: the relay keeps trying its own source.
    if (status == 1 && !m_config.backupURL.url.empty() && !streamData::isBackupStream(m_config.streamID) &&
        backupSourceStarter::available()) {
        logError(m_logPrefix + text);
        if (startBackupSource(m_config, 0, utf8())) {
            result.done = true;
            return result;
        }
    }
    throwEx<std::runtime_error>(m_logPrefix + text);
}
