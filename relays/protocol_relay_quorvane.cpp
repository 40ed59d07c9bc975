// protocol_relay_quorvane: construction, the time slice with its end conditions, the answer check and
// stream creation, the failure state that starts the next connector, and the end that gives the stream back
// exactly once. A rejected answer (type, bitrate, limit) ends the reader without any retry.
#include "relays/protocol_relay_quorvane.h"

#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "relays/protocol_relay.h"
#include "service/threadedRunner.h"
#include "service/workerSignal.h"
#include "sources/backupSourceStarter.h"
#include "sources/icyHeaderRules.h"
#include "sources/sourceStreamSeams.h"
#include "streams/streamData.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

using uniString::utf8;

namespace {

// The stream's takeover code (streamData::getSourceTakeover): which feeder is to give way.
constexpr int takeoverRelay = 1;  // the relay source
constexpr int takeoverBackup = 2; // the backup source, the source it stood in for having returned

utf8 makeLogPrefix(bool isBackup, const utf8 &host, int port, const utf8 &path, unsigned long sid) {
    return utf8(isBackup ? "[BACKUP " : "[RELAY ") + logSafeText(host) + ":" + stringUtil::tos(port) +
           logSafeText(path) + " sid=" + stringUtil::tos(sid) + "] ";
}

// icy-metaint as a plain decimal 0 ... limit; false for anything else (signs, blanks, letters, overflow).
bool parseMetaInterval(const utf8 &text, long limit, int &interval) {
    if (text.empty())
        return false;
    long value = 0;
    for (const unsigned char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > limit)
            return false;
    }
    interval = static_cast<int>(value);
    return true;
}

// The part before the first "<BR>", as encoders put a second line there.
utf8 beforeBreak(const utf8 &text) {
    const utf8::size_type at = text.find("<BR>");
    return at == utf8::npos ? text : text.substr(0, at);
}

} // namespace

protocol_relay_quorvane::protocol_relay_quorvane(socketOps::tSOCKET socket,
                                                 const config::streamConfig &streamConfig,
                                                 const utf8 &serverHost, const utf8 &serverAddress,
                                                 int serverPort, const utf8 &logPath,
                                                 const headers_t &responseHeaders, int expectedBitrate,
                                                 const utf8 &expectedContentType, bool isBackup)
    : connectionStates(socket,
                       makeLogPrefix(isBackup, serverHost, serverPort, logPath, streamConfig.streamID)),
      m_config(streamConfig), m_srcHost(serverHost), m_srcAddress(serverAddress), m_srcPort(serverPort),
      m_srcPath(logPath), m_headers(responseHeaders), m_expectedBitrate(expectedBitrate),
      m_expectedContentType(expectedContentType), m_isBackup(isBackup) {
    m_state = &protocol_relay_quorvane::state_Initial;
    if (debugging())
        logDebug(m_logPrefix + "protocol_relay_quorvane");
}

protocol_relay_quorvane::~protocol_relay_quorvane() {
    if (debugging())
        logDebug(m_logPrefix + "~protocol_relay_quorvane");
    cleanup();
}

runnable *protocol_relay_quorvane::make(socketOps::tSOCKET socket, const config::streamConfig &streamConfig,
                                        const utf8 &serverHost, const utf8 &serverAddress, int serverPort,
                                        const utf8 &logPath, const headers_t &responseHeaders,
                                        int expectedBitrate, const utf8 &expectedContentType, bool isBackup) {
    return new protocol_relay_quorvane(socket, streamConfig, serverHost, serverAddress, serverPort, logPath,
                                       responseHeaders, expectedBitrate, expectedContentType, isBackup);
}

utf8 protocol_relay_quorvane::name() const { return "protocol_relay_quorvane"; }

bool protocol_relay_quorvane::debugging() const { return globalConfig().relayQuorvaneDebug(); }

int protocol_relay_quorvane::inactivityLimit() const {
    return globalConfig().stream_autoDumpSourceTime(streamID());
}

int protocol_relay_quorvane::announcedBitrate() const {
    return static_cast<int>(icyHeaderRules::bitrateKbps(m_headers) * 1000);
}

utf8 protocol_relay_quorvane::announcedContentType() const { return icyHeaderRules::contentType(m_headers); }

runnable::timeSliceResult protocol_relay_quorvane::timeSlice() {
    // What a flood left out is told within a minute, also when the flood has stopped.
    m_complaints.sumUp(monotonicClock::seconds());
    if (m_stream) {
        if (m_stream->isDead())
            return finished();
        // The source this reader stood in for is back (backup), or the relay is to give way.
        const int takeover = m_stream->getSourceTakeover();
        if (m_isBackup ? takeover == takeoverBackup : takeover == takeoverRelay)
            return finished();
    }
    // The next connector waits out the reconnect time even when other connections wake this worker sooner,
    // so an upstream that keeps dropping at once is not called again on every pass.
    timeSliceResult wait;
    if (m_state == &protocol_relay_quorvane::state_Fail && m_loss.waiting(wait))
        return wait;
    try {
        const timeSliceResult result = runState();
        // After the slice, so a stream taken in it is covered too.
        if (m_stream) {
            m_stream->noteFeederWorker(workerSignal::current());
            m_stream->sumUpIntakeComplaints(m_logPrefix);
        }
        return result;
    } catch (const std::exception &e) {
        const utf8 text(e.what());
        if (!text.empty())
            logError(text);
        // The stream goes at once, whatever the wait: listeners turn to the backup file and new ones are not
        // let in to a stream that nothing feeds.
        giveStreamBack();
        m_state = &protocol_relay_quorvane::state_Fail;
        return m_loss.failed();
    }
}

runnable::timeSliceResult protocol_relay_quorvane::state_Initial() {
    if (debugging())
        logDebug(m_logPrefix + "state_Initial");
    m_lastActivity = monotonicClock::seconds();

    // A bad interval would cut the audio at the wrong places: refused before the stream exists, and retried.
    m_metaInterval = 0;
    if (const auto it = m_headers.find(utf8("icy-metaint")); it != m_headers.end())
        if (!parseMetaInterval(it->second, maxMetaInterval, m_metaInterval))
            throwEx<std::runtime_error>(m_logPrefix + "Bad icy-metaint value [" + logExcerpt(it->second) +
                                        "]");
    m_bytesSinceMetadata = 0;

    const utf8 contentType = announcedContentType();
    if (m_isBackup && !m_expectedContentType.empty() && contentType != m_expectedContentType) {
        // clang-format off
        logError(m_logPrefix + "Backup source rejected. The content type does not match the original stream source - detected `" +
                 logSafeText(contentType) + "' instead of `" + logSafeText(m_expectedContentType) + "'.");
        // clang-format on
        m_state = &protocol_relay_quorvane::state_CloseConnection;
        return again();
    }

    const int bitrate = announcedBitrate();
    if (m_isBackup && m_expectedBitrate > 0 && bitrate != m_expectedBitrate) {
        logError(m_logPrefix +
                 "Backup source rejected. The bitrate does not match the original stream source - detected " +
                 stringUtil::tos(bitrate) + "bps instead of " + stringUtil::tos(m_expectedBitrate) + "bps.");
        m_state = &protocol_relay_quorvane::state_CloseConnection;
        return again();
    }

    if (overLimit(bitrate)) {
        m_state = &protocol_relay_quorvane::state_CloseConnection;
        return again();
    }

    m_state = &protocol_relay_quorvane::state_GetStreamData;
    timeSliceResult r;
    r.readSockets.insert(m_socket);
    r.timeoutSeconds = std::max(0, inactivityLimit());
    if (bitrate == 0) {
        const int kept = bitrateOfWaitingStream();
        // Without a figure of its own the stream's ring, its pages and where new listeners start would all
        // go by a guess: the stream is made once the audio has told its bitrate.
        m_learning = kept == 0;
        if (m_learning)
            return r;
        createStream(kept);
        return r;
    }
    createStream(bitrate / 1000);
    return r;
}

bool protocol_relay_quorvane::overLimit(int bitrate) const {
    const int streamLimit = globalConfig().stream_maxBitrate(streamID());
    const int limit = streamLimit != 0 ? streamLimit : globalConfig().maxBitrate();
    if (limit > 0 && bitrate > limit) {
        logError(m_logPrefix + (m_isBackup ? "Backup" : "Relay") + " source rejected. Only bitrates up to " +
                 stringUtil::tos(limit) + "bps are allowed - detected " + stringUtil::tos(bitrate) + "bps.");
        return true;
    }
    return false;
}

int protocol_relay_quorvane::bitrateOfWaitingStream() const {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(streamID(), info, extra);
    // A stream that is not there leaves info empty: no content type matches, and its bitrate is 0.
    return !extra.sourceConnected && info.contentType == announcedContentType() ? info.bitrate : 0;
}

void protocol_relay_quorvane::createStream(int kbps) {
    // The stream's own record as configured now: its authhash and whether it may be listed publicly.
    const auto records = globalConfig().streamConfigsSnapshot(true);
    const auto entry = records->find(streamID());
    const bool configured = entry != records->end();
    const bool publicAllowed =
        configured ? entry->second.allowPublicRelay : globalConfig().allowPublicRelay();
    // The stream is told the bitrate the audio carries; the upstream's own headers stay as they came, for
    // the backup checks.
    headers_t streamHeaders = m_headers;
    streamHeaders[utf8("icy-pub")] = publicAllowed ? "1" : "0";
    if (kbps > 0)
        streamHeaders[utf8("icy-br")] = utf8(stringUtil::tos(kbps));

    urlUtils::urlBuilder publicURL;
    publicURL.scheme = "http";
    publicURL.authority.port = stringUtil::tos(sourceStreamSeams::basePort());
    publicURL.path = m_config.path;

    m_stream = streamData::createStreamV1(
        m_logPrefix, streamID(), utf8(), configured ? entry->second.authHash : utf8(), streamHeaders,
        m_config.relayURL.server, m_config.relayURL.port, publicURL, m_config.relayURL.url,
        m_config.backupURL.url, m_config.maxUser, static_cast<unsigned long>(m_config.maxBitrate),
        m_config.allowPublicRelay, m_isBackup);
    if (!m_stream)
        throwEx<std::runtime_error>(m_logPrefix + "Could not create " + role() + " connection.");

    // A non-empty server header wins over icy-notice2.
    for (const char *name : {"icy-notice2", "server"}) {
        const auto it = m_headers.find(utf8(name));
        if (it != m_headers.end() && !it->second.empty())
            m_stream->updateSourceUserAgent(beforeBreak(it->second), false);
    }

    logInfo(m_logPrefix + "Connected to Quorvane 1 source " + role() + ".");

    // While the backup plays, the relay source is tried again beside it.
    if (m_isBackup && streamData::isRelayStream(streamID()))
        startRelayConnector(1);
}

runnable::timeSliceResult protocol_relay_quorvane::state_CloseConnection() {
    if (debugging())
        logDebug(m_logPrefix + "state_CloseConnection");
    // A refused answer ends the relay for good: status 0, so a start or a reload can try it again.
    streamData::setRelayStatus(streamID(), 0);
    return finished();
}

runnable::timeSliceResult protocol_relay_quorvane::state_Fail() {
    if (debugging())
        logDebug(m_logPrefix + "state_Fail");
    // The stream goes back before the next connector starts: one that connects at once must find it free,
    // and the last release must not drop the relay status the connector has just set.
    giveStreamBack();
    startNextConnector(m_config, m_isBackup, 0, announcedBitrate(), announcedContentType(),
                       m_loss.recovering());
    return finished();
}

void protocol_relay_quorvane::startRelayConnector(int restoring) const {
    auto *relay = new protocol_relay(m_config, restoring);
    if (!threadedRunner::schedule(relay))
        delete relay; // the service is stopping
}

void protocol_relay_quorvane::giveStreamBack() noexcept {
    if (!m_stream)
        return;
    streamData *stream = m_stream;
    m_stream = nullptr;
    try {
        const int takeover = stream->getSourceTakeover();
        if (!m_handedToBackup)
            logInfo(m_logPrefix + "Disconnected from Quorvane 1 source " + role() +
                    (takeover != 0 ? " - original source connected." : "."));
        if (takeover != 0) {
            // The returning source owns the stream and its connected flag now: only this reader's reference
            // goes.
            stream->setSourceTakeover(0);
            stream->forgetFeederWorker();
            streamData::releaseStream(m_logPrefix, stream);
        } else {
            streamData::streamSourceLost(m_logPrefix, stream);
        }
    } catch (const std::exception &e) {
        logError(m_logPrefix + e.what());
    } catch (...) {
    }
}

void protocol_relay_quorvane::cleanup() noexcept {
    if (debugging())
        logDebug(m_logPrefix + "cleanup");
    giveStreamBack();
    socketOps::closeAndInvalidate(m_socket);
}
