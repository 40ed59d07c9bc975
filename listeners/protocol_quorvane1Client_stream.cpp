// protocol_quorvane1Client: the time slice entry and the states after the response head: the intro file,
// the live ring and the backup file, with an inline metadata block every m_metaInterval stream bytes.
// Nothing here decides admission, and no lock is held across a send: ring bytes are copied out first.
#include "listeners/protocol_quorvane1Client.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "listeners/listenerSteps.h"

#include <algorithm>

using uniString::utf8;

namespace {

// Ring bytes copied per pass at most: a listener that is far behind catches up in steps, and an idle one
// keeps no large buffer.
constexpr size_t livePassLimit = 16384;

// A block's length byte counts 16-byte units, so its text holds at most 255 * 16 - 1 bytes before the zero.
constexpr size_t maxMetadataText = 255 * 16 - 1;

// What a listener's player shows while the intro or the backup file plays.
const utf8 &specialFileTitle() {
    static const utf8 text("StreamTitle='';");
    return text;
}

size_t bytesIn(const streamData::specialFileData::buffer_t &b) { return b ? b->size() : 0; }

// A text too long for one block is cut at a character boundary; a title form keeps its closing "';" so
// players still read the value.
utf8 fitMetadataText(const utf8 &text) {
    if (text.size() <= maxMetadataText)
        return text;
    static const utf8 closing("';");
    const bool titleForm = text.find("StreamTitle='") == 0;
    size_t keep = maxMetadataText - (titleForm ? closing.size() : 0);
    while (keep > 0 && (text[keep] & 0xC0) == 0x80)
        --keep;
    utf8 out = text.substr(0, keep);
    if (titleForm)
        out += closing;
    return out;
}

} // namespace

// ---- time slice entry ----------------------------------------------------------------------------------

runnable::timeSliceResult protocol_quorvane1Client::timeSlice() {
    if (listenerSteps::endsBeforeSlice(m_streamID, m_connectTime, m_kicked, m_stream, m_logPrefix))
        return finished();
    return runState();
}

runnable::timeSliceResult protocol_quorvane1Client::state_Close() {
    if (globalConfig().quorvane1ClientDebug())
        logDebug(m_logPrefix + "state_Close");
    return finished();
}

// ---- start of streaming --------------------------------------------------------------------------------

runnable::timeSliceResult protocol_quorvane1Client::state_InitiateStream() {
    if (globalConfig().quorvane1ClientDebug())
        logDebug(m_logPrefix + "state_InitiateStream");

    if (stringUtil::toLower(m_userAgent) == "quorvane metadata puller") {
        // The tool asks what plays now: the metadata at the newest byte of the ring.
        const utf8 text = m_stream ? m_stream->getV1Metadata(m_stream->getV1Total()).metadataText : utf8();
        const int n = prepareMetadataBlock(text);
        m_nextState = &protocol_quorvane1Client::state_Close;
        logInfo(m_logPrefix + "Quorvane Metadata Puller request processed [Bytes: " + stringUtil::tos(n) +
                "]");
        if (globalConfig().quorvane1ClientDebug())
            logDebug(m_logPrefix + "Sent [" + logSafeText(text) + "]");
        m_noCloseLog = true;
        return again();
    }

    m_bytesSinceMetadata = 0;
    resyncReadPosition();
    loadIntroFile();
    m_state = bytesIn(m_introData) != 0 ? &protocol_quorvane1Client::state_SendIntroFile
                                        : &protocol_quorvane1Client::state_SendStream;
    resetTitleCounters();
    return again();
}

// ---- metadata blocks -----------------------------------------------------------------------------------

int protocol_quorvane1Client::prepareMetadataBlock(const utf8 &text) {
    m_metadataBlock.clear();
    m_metadataBlock.push_back(0);
    if (text != m_currentMetadata) {
        const utf8 fitted = fitMetadataText(text);
        m_metadataBlock.insert(m_metadataBlock.end(), fitted.begin(), fitted.end());
        // The previous title's period ends here.
        if (!m_currentMetadata.empty())
            writeTitleW3CEntry();
        m_currentMetadata = text;
    }
    const size_t n = m_metadataBlock.size();
    if (n > 1) {
        const size_t k = (n + 15) / 16;
        m_metadataBlock.resize(1 + 16 * k, 0);
        m_metadataBlock[0] = static_cast<unsigned char>(k);
    }

    m_bytesSinceMetadata = 0;
    m_outData = m_metadataBlock.data();
    m_outCount = m_metadataBlock.size();
    bandWidth::updateAmount(bandWidth::CLIENT_V1_SENT, m_metadataBlock.size());
    m_state = &protocol_quorvane1Client::state_SendBuffer;
    return static_cast<int>(m_metadataBlock.size());
}

// ---- positions and files -------------------------------------------------------------------------------

uint32_t protocol_quorvane1Client::resyncReadPosition() {
    m_liveSpan.clear();
    m_liveSpanSent = 0;
    if (!m_stream)
        return 0;
    m_readPosition = m_stream->getV1StartPosition();
    return static_cast<uint32_t>(m_stream->getV1Total() - m_readPosition);
}

void protocol_quorvane1Client::loadIntroFile() {
    m_introData = m_stream ? m_stream->getIntroFile().getFileData() : nullptr;
    m_introPosition = 0;
}

void protocol_quorvane1Client::loadBackupFile() {
    m_backupData = m_stream ? m_stream->getBackupFile().getFileData() : nullptr;
    m_backupPosition = 0;
}

// ---- sending -------------------------------------------------------------------------------------------

void protocol_quorvane1Client::checkInactivity(int t, time_t now) const {
    listenerSteps::checkInactivity(t, now, m_lastActivity,
                                   globalConfig().quorvane1ClientDebug() && !m_noCloseLog, m_logPrefix);
}

int protocol_quorvane1Client::timeLeft(int t, time_t now) const {
    return listenerSteps::timeLeft(t, now, m_lastActivity);
}

runnable::timeSliceResult protocol_quorvane1Client::waitToSend(int seconds) const {
    return listenerSteps::waitToSend(m_socket, seconds);
}

size_t protocol_quorvane1Client::sendOnce(const unsigned char *data, size_t len, bool quietClose) {
    return listenerSteps::sendOnce(m_socket, data, len, globalConfig().quorvane1ClientDebug() && !quietClose,
                                   true, m_logPrefix);
}

void protocol_quorvane1Client::countStreamBytes(size_t n) {
    bandWidth::updateAmount(bandWidth::CLIENT_V1_SENT, n);
    m_titleBytes += n;
    m_totalBytes += n;
    m_lastActivity = static_cast<long>(::time(nullptr));
    m_bytesSinceMetadata += static_cast<unsigned>(n);
}

// Bytes left before the next metadata point, when blocks are sent.
size_t protocol_quorvane1Client::metadataDistance() const {
    return m_sendMetadata ? m_metaInterval - m_bytesSinceMetadata : static_cast<size_t>(-1);
}

// ---- the live loop -------------------------------------------------------------------------------------

runnable::timeSliceResult protocol_quorvane1Client::state_SendStream() {
    const int t = streamInactivityTime();
    m_signal.clear();

    if (m_sendMetadata && m_bytesSinceMetadata == m_metaInterval) {
        prepareMetadataBlock(m_stream->getV1Metadata(m_readPosition).metadataText);
        m_nextState = &protocol_quorvane1Client::state_SendStream;
        return waitToSend(t);
    }

    // The span goes out of the ring under its lock, in the same hold that found it still unwritten; a
    // listener a whole ring behind is moved to the start position there, without notice.
    if (m_liveSpanSent == m_liveSpan.size()) {
        m_liveSpan.clear();
        m_liveSpanSent = 0;
        bool overrun = false;
        m_stream->copyV1Span(m_readPosition, std::min(livePassLimit, metadataDistance()), m_liveSpan,
                             overrun);
    }
    const size_t len = m_liveSpan.size() - m_liveSpanSent;

    const time_t now = ::time(nullptr);
    checkInactivity(t, now);

    if (len > 0) {
        const size_t n = sendOnce(m_liveSpan.data() + m_liveSpanSent, len, false);
        if (n == 0)
            return waitToSend(timeLeft(t, now));
        countStreamBytes(n);
        m_liveSpanSent += n;
        m_readPosition += static_cast<uint32_t>(n);
        return waitToSend(t);
    }

    // Nothing left in the ring: only now does the source's absence matter.
    if (!streamData::isStreamSourceConnected(m_stream)) {
        loadBackupFile();
        if (bytesIn(m_backupData) != 0) {
            m_state = &protocol_quorvane1Client::state_SendBackupFile;
            return again();
        }
    }

    // Cleared before the wake-up is scheduled: a write landing after the empty ring was seen then sets
    // the signal again at once instead of being lost.
    m_signal.clear();
    timeSliceResult r;
    r.readSockets.insert(m_signal.readEnd());
    r.timeoutSeconds = timeLeft(t, now);
    m_stream->scheduleV1Wakeup(&m_signal, m_readPosition);
    return r;
}

// ---- the intro and backup loops ------------------------------------------------------------------------

runnable::timeSliceResult protocol_quorvane1Client::state_SendIntroFile() {
    m_signal.clear();

    const size_t remaining = bytesIn(m_introData) - m_introPosition;
    if (remaining == 0) {
        m_introData.reset();
        m_state = &protocol_quorvane1Client::state_SendStream;
        // The live position is taken now, not when the listener connected.
        resyncReadPosition();
        return again();
    }
    return sendSpecialFileBytes(*m_introData, m_introPosition, &protocol_quorvane1Client::state_SendIntroFile,
                                m_noCloseLog);
}

runnable::timeSliceResult protocol_quorvane1Client::state_SendBackupFile() {
    m_signal.clear();

    // The rest of the file is dropped once the source is back.
    if (streamData::isStreamSourceConnected(m_stream)) {
        m_backupData.reset();
        resyncReadPosition();
        m_state = &protocol_quorvane1Client::state_SendStream;
        return again();
    }
    const size_t remaining = bytesIn(m_backupData) - m_backupPosition;
    if (remaining == 0) {
        // Played again from its start, as the holder has it now.
        loadBackupFile();
        if (bytesIn(m_backupData) == 0) {
            resyncReadPosition();
            m_state = &protocol_quorvane1Client::state_SendStream;
        }
        return again();
    }
    return sendSpecialFileBytes(*m_backupData, m_backupPosition,
                                &protocol_quorvane1Client::state_SendBackupFile, false);
}

// One step of either file loop: the metadata block when it is due, else file bytes up to the next block.
runnable::timeSliceResult
protocol_quorvane1Client::sendSpecialFileBytes(const std::vector<unsigned char> &data, unsigned &position,
                                               state_t self, bool quietClose) {
    const int t = streamInactivityTime();
    if (m_sendMetadata && m_bytesSinceMetadata == m_metaInterval) {
        prepareMetadataBlock(specialFileTitle());
        m_nextState = self;
        return waitToSend(t);
    }
    const size_t len = std::min(data.size() - position, metadataDistance());

    const time_t now = ::time(nullptr);
    checkInactivity(t, now);
    if (len == 0)
        return again();

    const size_t n = sendOnce(data.data() + position, len, quietClose);
    if (n == 0)
        return waitToSend(timeLeft(t, now));
    countStreamBytes(n);
    position += static_cast<unsigned>(n);
    return waitToSend(t);
}
