// protocol_relay, its own first states: construction (relay status 1), the moved-URL check and the reload of
// the configured relay URL before each attempt, and the relay-status check with the connecting line. Every
// option is read through the configuration's locking getters, since a reload may change it while the relay
// runs.
#include "relays/protocol_relay.h"

#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "streams/streamData.h"

using uniString::utf8;

utf8 protocol_relay::makeLogPrefix(const utf8 &host, int port, const utf8 &path, unsigned long streamID) {
    return relayConnector::makeLogPrefix("RELAY", host, port, path, streamID);
}

protocol_relay::protocol_relay(const config::streamConfig &config, int restoring)
    : relayConnector(config, config.relayURL, "RELAY"), m_restoring(restoring != 0) {
    if (debugging())
        logDebug(m_logPrefix + "protocol_relay");
    streamData::setRelayStatus(m_config.streamID, 1);
}

protocol_relay::~protocol_relay() {
    if (debugging())
        logDebug(m_logPrefix + "~protocol_relay");
}

utf8 protocol_relay::name() const { return "protocol_relay"; }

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
    if (m_reloadURL && !m_redirecting)
        m_config.relayURL = config::streamConfig::urlObj(globalConfig().stream_relayURL(streamID()));
    m_reloadURL = false;

    takeURLTried();
    streamData::renewRelayStatus(streamID());
    m_state = &protocol_relay::state_ResolveServer;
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
    return startConnecting();
}
