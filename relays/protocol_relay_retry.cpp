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

#include <stdexcept>

using uniString::utf8;

protocol_relay::timeSliceResult protocol_relay::timeSlice() {
    // Shutting down or restarting: end without touching the relay status.
    if (getRunState() != 0)
        return finished();
    timeSliceResult wait;
    if (reconnectWaiting(wait))
        return wait;

    try {
        return runState();
    } catch (const std::exception &e) {
        const utf8 text = noteFailure(e);
        const int limit = globalConfig().relayConnectRetries();
        bool notFound = false;
        const int status = streamData::getRelayStatus(streamID(), notFound);
        if (debugging())
            logDebug(m_logPrefix + "timeSlice m_retryCount:" + stringUtil::tos(m_retryCount) +
                     " retryLimit:" + stringUtil::tos(limit));

        if (status == 1)
            return retryLimitReached(limit) ? giveUp(text, "relay") : retryLater(text);
        logInfo(m_logPrefix + "Aborting trying to re-connect to the source relay");
        streamData::setRelayStatus(streamID(), 0);
        return finished();
    }
}

protocol_relay::timeSliceResult protocol_relay::unusableAnswer(const utf8 &text) {
    timeSliceResult result;
    return failover(result, text);
}

protocol_relay::timeSliceResult protocol_relay::failover(timeSliceResult &result, const utf8 &text) {
    bool notFound = false;
    const int status = streamData::getRelayStatus(streamID(), notFound);
    // A stream already on its backup never gets a second one: the relay keeps trying its own source.
    if (status == 1 && !m_config.backupURL.url.empty() && !streamData::isBackupStream(m_config.streamID) &&
        backupSourceStarter::available()) {
        logError(m_logPrefix + text);
        // At shutdown no worker would take the backup: the relay just ends, its error said once.
        if (getRunState() != 0 || startBackupSource(m_config, 0, utf8())) {
            result.done = true;
            return result;
        }
        // The starter went away meanwhile: retried, without saying the error again.
        throwEx<std::runtime_error>(utf8());
    }
    throwEx<std::runtime_error>(m_logPrefix + text);
}
