// protocol_backup: its own first states (the URL of this attempt, the same-source check, the returning
// source), the failures that switch between the backup and the relay URL, the time slice and the starter.
// The rest of the connection is relayConnector's. Options are read through the configuration's locking
// getters, since a reload may change them while the backup runs.
#include "relays/protocol_backup.h"

#include "foundation/exceptions.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/runState.h"
#include "service/threadedRunner.h"
#include "streams/streamData.h"

#include <cstdlib>
#include <stdexcept>

using uniString::utf8;

protocol_backup::protocol_backup(const config::streamConfig &config, int expectedBitrate,
                                 const utf8 &expectedContentType)
    : relayConnector(config, config.backupURL, "BACKUP"), m_expectedBitrate(expectedBitrate),
      m_expectedContentType(expectedContentType) {
    if (debugging())
        logDebug(m_logPrefix + "protocol_backup");
}

protocol_backup::~protocol_backup() {
    if (debugging())
        logDebug(m_logPrefix + "~protocol_backup");
}

utf8 protocol_backup::name() const { return "protocol_backup"; }

utf8 protocol_backup::userAgentSuffix() const { return m_tryRelaySource ? " Relay" : " Relay Backup"; }

utf8 protocol_backup::urlOptionName() const {
    // While the relay URL is tried, it is the relay URL that the index-page rule corrects.
    return m_tryRelaySource ? "streamrelayurl" : "streambackupurl";
}

void protocol_backup::sourceFailed() {
    // A backup refused as the relay's own source is never tried again.
    if (!m_backupRefused)
        m_tryRelaySource = !m_tryRelaySource;
}

protocol_backup::timeSliceResult protocol_backup::unusableAnswer(const utf8 &text) {
    sourceFailed();
    throwEx<std::runtime_error>(m_logPrefix + text);
}

protocol_backup::readerHints protocol_backup::hintsForReader() const {
    // A backup that reached the stream's relay URL feeds the stream as its relay.
    return {m_expectedBitrate, m_expectedContentType, !m_tryRelaySource};
}

bool protocol_backup::sameAsRelaySource() const {
    const config::streamConfig::urlObj &relay = m_config.relayURL;
    if (relay.server != m_srcHost || relay.port != m_srcPort)
        return false;
    if (relay.path == m_srcPath)
        return true;
    // "/stream/1/" and "/stream/1" name the same stream.
    const auto at = m_srcPath.find("/stream/");
    if (at == utf8::npos)
        return false;
    const int n = std::atoi(m_srcPath.substr(at + 8).toStdString().c_str());
    if (n == 0)
        return false;
    bool noTrailingSlash = false;
    return streamData::getStreamIdFromPath(relay.path, noTrailingSlash) == static_cast<unsigned long>(n);
}

protocol_backup::timeSliceResult protocol_backup::state_Initial() {
    if (debugging())
        logDebug(m_logPrefix + "state_Initial");
    // Once per retry, and never over a redirect being followed: the URL of this attempt as configured now.
    if (m_reloadURL && !m_redirecting) {
        const utf8 relayURL = m_tryRelaySource ? globalConfig().stream_relayURL(streamID()) : utf8();
        // A stream whose relay URL went away meanwhile has only its backup to try.
        if (relayURL.empty())
            m_tryRelaySource = m_backupRefused = false;
        if (m_tryRelaySource) {
            m_redirecting = true;
            logInfo(m_logPrefix +
                    "Trying to restore connection to source relay as backup source did not work.");
            m_config.backupURL = config::streamConfig::urlObj(relayURL);
        } else {
            m_config.backupURL = config::streamConfig::urlObj(globalConfig().stream_backupURL(streamID()));
        }
    }
    m_reloadURL = false;

    takeURLTried();
    const bool hasRelay = !m_config.relayURL.url.empty();
    if (hasRelay && !m_tryRelaySource && sameAsRelaySource()) {
        logError(m_logPrefix +
                 "Backup source rejected. The backup cannot be the same as the original relay source.");
        // The stream still wants its relay: this connector goes on with the relay URL alone, with the
        // relay's retries, rather than leaving the stream with a status that says a relay runs.
        m_backupRefused = true;
        m_tryRelaySource = true;
        m_config.backupURL = m_config.relayURL;
        takeURLTried();
    }
    if (hasRelay)
        streamData::renewRelayStatus(m_config.streamID);
    m_state = &protocol_backup::state_ResolveServer;
    return again();
}

protocol_backup::timeSliceResult protocol_backup::state_Connect() {
    if (debugging())
        logDebug(m_logPrefix + "state_Connect");
    // The stream's own source is back: a stream without a relay needs no backup any more. A relayed stream
    // keeps its backup until the relay takes over (the readers see to that).
    bool sourceConnected = false;
    if (streamData *stream = streamData::accessStreamWithStatus(m_config.streamID, sourceConnected)) {
        streamData::releaseStream(m_logPrefix, stream);
        if (sourceConnected && !streamData::isRelayStream(m_config.streamID))
            return finished();
    }
    if (m_retryCount > 0 && !m_redirecting)
        logInfo(m_logPrefix + "Connecting to source backup [attempt #" + stringUtil::tos(m_retryCount + 1) +
                "]");
    return startConnecting();
}

protocol_backup::timeSliceResult protocol_backup::timeSlice() {
    bool notFound = false;
    const int status = streamData::getRelayStatus(m_config.streamID, notFound);
    if (getRunState() != 0) {
        streamData::setRelayStatus(m_config.streamID, 0);
        return finished();
    }
    // Before its first failure a backup runs whatever the status; after one it goes on only while a relay
    // or backup is wanted (so a stream without a relay URL makes one attempt).
    if (status != 1 && m_retryCount > 0) {
        logInfo(m_logPrefix + "Aborting trying to re-connect to the source backup");
        streamData::setRelayStatus(m_config.streamID, 0);
        return finished();
    }
    timeSliceResult wait;
    if (reconnectWaiting(wait))
        return wait;

    try {
        return runState();
    } catch (const std::exception &e) {
        const utf8 text = noteFailure(e);
        const int limit = globalConfig().relayConnectRetries();
        if (debugging())
            logDebug(m_logPrefix + "timeSlice m_retryCount:" + stringUtil::tos(m_retryCount) +
                     " retryLimit:" + stringUtil::tos(limit) +
                     " m_tryRelaySource: " + stringUtil::tos(m_tryRelaySource));
        // The status is tested at the start of the next slice.
        return retryLimitReached(limit) ? giveUp(text, "backup") : retryLater(text);
    }
}

void startBackup(const config::streamConfig &record, int expectedBitrate, const utf8 &expectedContentType) {
    auto *backup = new protocol_backup(record, expectedBitrate, expectedContentType);
    if (!threadedRunner::schedule(backup))
        delete backup;
}
