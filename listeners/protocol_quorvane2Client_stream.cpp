// protocol_quorvane2Client: the time slice entry and the states after the framed head: the title and artwork
// in force, the intro file once, the live v2 ring and the backup file. Only whole framed messages go out, so
// a listener that is skipped ahead or switched between ring and file never sees a cut message.
// Cost of a live pass: the signal's lock, one ring-lock hold to copy at most one span (a second only at the
// ring's end), and with w3cenable one metadata-queue lookup per span; no lock is held across a send.
#include "listeners/protocol_quorvane2Client.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/framedMessage.h"
#include "listeners/listenerSteps.h"

#include <algorithm>

using uniString::utf8;

namespace {

// Ring bytes copied per pass at most: the largest framed message fits, and an idle listener keeps no large
// buffer.
constexpr size_t livePassLimit = std::max<size_t>(16384, framedMessage::maxMessage);

size_t bytesIn(const streamData::specialFileData::buffer_t &b) { return b ? b->size() : 0; }

// The bytes of the whole messages at the start of b. Bytes that are not framed at all count whole: they
// cannot be cut any worse.
size_t wholeMessagesIn(const std::vector<unsigned char> &b) {
    size_t at = 0;
    while (b.size() - at >= framedMessage::headerSize) {
        if (b[at] != framedMessage::syncByte)
            return b.size();
        const size_t length = (static_cast<size_t>(b[at + 4]) << 8) | b[at + 5];
        if (b.size() - at < length + framedMessage::overhead)
            break;
        at += length + framedMessage::overhead;
    }
    return at;
}

// Whether position is the first byte of a message of the framed file data, walking on from start (a message
// start at or before position, moved on as far as it can go). end gets the end of the message holding
// position when it is not. A file that does not walk counts as at a start.
bool atMessageStart(const std::vector<unsigned char> &data, unsigned position, unsigned &start,
                    unsigned &end) {
    while (start < position) {
        if (data.size() - start < framedMessage::headerSize)
            return true;
        const size_t length = (static_cast<size_t>(data[start + 4]) << 8) | data[start + 5];
        const size_t next = start + length + framedMessage::overhead;
        if (next > data.size())
            return true;
        if (next > position) {
            end = static_cast<unsigned>(next);
            return false;
        }
        start = static_cast<unsigned>(next);
    }
    return true;
}

} // namespace

// ---- time slice entry ----------------------------------------------------------------------------------

runnable::timeSliceResult protocol_quorvane2Client::timeSlice() {
    // The worker first, then the kick mark (both sequentially consistent): a kick that found no worker yet is
    // seen by the check below.
    if (!m_worker.load(std::memory_order_relaxed))
        m_worker.store(workerSignal::current());
    m_options.refresh(m_streamID);
    if (listenerSteps::endsBeforeSliceWithin(m_options.listenerTimeMinutes, m_connectTime, m_kicked, m_stream,
                                             m_logPrefix))
        return finished();
    return runState();
}

void protocol_quorvane2Client::wake() {
    if (workerSignal *worker = m_worker.load())
        worker->set();
}

runnable::timeSliceResult protocol_quorvane2Client::state_Close() {
    if (debug())
        logDebug(m_logPrefix + "state_Close");
    return finished();
}

// ---- start of streaming: the messages in force ---------------------------------------------------------

runnable::timeSliceResult protocol_quorvane2Client::state_InitiateStream() {
    if (debug())
        logDebug(m_logPrefix + "state_InitiateStream");

    resetReadPtr();
    m_cachedMessages = m_stream->getV2Metadata(m_readPosition);
    if (!m_cachedMessages.empty()) {
        queueCachedMessages();
        m_state = &protocol_quorvane2Client::state_SendCachedMetadata;
    } else {
        // Artwork without a title in force is not sent: the ring brings it with the next title.
        enterIntroOrLive();
    }
    return again();
}

void protocol_quorvane2Client::queueCachedMessages() {
    m_outData = m_cachedMessages.data();
    m_outCount = m_cachedMessages.size();
    bandWidth::updateAmount(bandWidth::CLIENT_V2_SENT, m_cachedMessages.size());
}

long protocol_quorvane2Client::sendCachedMessages(timeSliceResult &wait) {
    const long left =
        sendDataBuffer(m_socket, m_outData, m_outCount, m_lastActivity, m_logPrefix, streamInactivityTime());
    if (left != 0)
        wait = listenerSteps::waitToSend(m_socket, static_cast<int>(left));
    return left;
}

void protocol_quorvane2Client::enterIntroOrLive() {
    loadIntroFile();
    if (bytesIn(m_introData) != 0)
        m_state = &protocol_quorvane2Client::state_SendIntroFile;
    else
        enterLive();
}

void protocol_quorvane2Client::enterLive() {
    m_state = m_oggHeaders ? &protocol_quorvane2Client::state_SendOggHeaders
                           : &protocol_quorvane2Client::state_SendStream;
}

runnable::timeSliceResult protocol_quorvane2Client::state_SendCachedMetadata() {
    if (debug())
        logDebug(m_logPrefix + "state_SendCachedMetadata");
    timeSliceResult wait;
    if (sendCachedMessages(wait) != 0)
        return wait;

    // The newest stream artwork, whatever the position: it is the station's picture, not the song's.
    m_cachedMessages = m_stream->getV2StreamArtMetadata(0xFFFFFFFFu);
    if (!m_cachedMessages.empty()) {
        queueCachedMessages();
        m_state = &protocol_quorvane2Client::state_SendCachedStreamAlbumArt;
        return again();
    }
    m_cachedMessages = m_stream->getV2PlayingArtMetadata(m_readPosition);
    if (!m_cachedMessages.empty()) {
        queueCachedMessages();
        m_state = &protocol_quorvane2Client::state_SendCachedPlayingAlbumArt;
        return again();
    }
    enterIntroOrLive();
    return again();
}

runnable::timeSliceResult protocol_quorvane2Client::state_SendCachedStreamAlbumArt() {
    if (debug()) {
        std::vector<unsigned char> image;
        const int type = m_stream->getCachedArtwork(0, image);
        logDebug(m_logPrefix + "state_SendCachedStreamAlbumArt" + "sending stream albumart: " +
                 stringUtil::tos(m_outCount) + " bytes, mime type: " + stringUtil::tos(type));
    }
    timeSliceResult wait;
    if (sendCachedMessages(wait) != 0)
        return wait;

    m_cachedMessages = m_stream->getV2PlayingArtMetadata(m_readPosition);
    if (!m_cachedMessages.empty()) {
        queueCachedMessages();
        m_state = &protocol_quorvane2Client::state_SendCachedPlayingAlbumArt;
        return again();
    }
    enterIntroOrLive();
    return again();
}

runnable::timeSliceResult protocol_quorvane2Client::state_SendCachedPlayingAlbumArt() {
    if (debug()) {
        std::vector<unsigned char> image;
        const int type = m_stream->getCachedArtwork(1, image);
        logDebug(m_logPrefix + "state_SendCachedPlayingAlbumArt" + "sending playing albumart: " +
                 stringUtil::tos(m_outCount) + " bytes, mime type: " + stringUtil::tos(type));
    }
    timeSliceResult wait;
    if (sendCachedMessages(wait) != 0)
        return wait;
    enterIntroOrLive();
    return again();
}

// ---- positions and files -------------------------------------------------------------------------------

uint32_t protocol_quorvane2Client::resetReadPtr(bool backFromBackup) {
    const uint32_t heardUpTo = m_readPosition;
    m_liveSpan.clear();
    m_liveSpanSent = 0;
    if (!m_stream)
        return 0;
    m_readPosition = m_stream->getV2StartPosition();
    const uint32_t total = m_stream->getV2Total();
    if (backFromBackup)
        m_readPosition = listenerSteps::resumePosition(heardUpTo, m_readPosition, total);
    m_readPosition = m_stream->joinV2(m_readPosition, m_oggHeaders);
    m_oggHeadersSent = 0;
    const uint32_t amount = total - m_readPosition;
    if (debug())
        logDebug(m_logPrefix + "resetReadPtr" + "readPtr=" + stringUtil::tos(m_readPosition) +
                 " amt=" + stringUtil::tos(amount));
    return amount;
}

void protocol_quorvane2Client::loadIntroFile() {
    m_introData = m_stream ? m_stream->getIntroFile().getFramedFileData() : nullptr;
    m_introPosition = 0;
}

void protocol_quorvane2Client::loadBackupFile() {
    m_backupData = m_stream ? m_stream->getBackupFile().getFramedFileData() : nullptr;
    m_backupPosition = 0;
    m_backupMessageStart = 0;
}

// ---- sending -------------------------------------------------------------------------------------------

void protocol_quorvane2Client::countStreamBytes(size_t n) {
    bandWidth::updateAmount(bandWidth::CLIENT_V2_SENT, n);
    m_titleBytes += n;
    m_totalBytes += n;
    m_lastActivity = monotonicClock::seconds();
}

runnable::timeSliceResult protocol_quorvane2Client::sendFileBytes(const std::vector<unsigned char> &data,
                                                                  unsigned &position, size_t len, int t,
                                                                  time_t now) {
    const size_t n =
        listenerSteps::sendOnce(m_socket, data.data() + position, len, debug(), debug(), m_logPrefix);
    if (n == 0)
        return listenerSteps::waitToSend(m_socket, listenerSteps::timeLeft(t, now, m_lastActivity));
    countStreamBytes(n);
    position += static_cast<unsigned>(n);
    return listenerSteps::waitToSend(m_socket, t);
}

// ---- the live loop -------------------------------------------------------------------------------------

bool protocol_quorvane2Client::takeLiveSpan() {
    m_liveSpan.clear();
    m_liveSpanSent = 0;
    // Twice at most: a message cut by the ring's end whose rest was overwritten meanwhile leaves nothing
    // whole, and the second try starts again from a message start.
    for (int attempt = 0; attempt < 2 && m_liveSpan.empty(); ++attempt) {
        bool overrun = false;
        const size_t n = m_stream->copyV2Span(m_readPosition, livePassLimit, m_liveSpan, overrun);
        if (overrun) {
            ++m_skips; // for the close line
            const uint32_t at = m_readPosition;
            m_readPosition = m_stream->joinV2(at, m_oggHeaders);
            if (m_readPosition != at || m_oggHeaders) {
                // An Ogg stream goes on at a page, after its header pages.
                m_liveSpan.clear();
                m_oggHeadersSent = 0;
                enterLive();
                m_rejoined = true;
                return false;
            }
        }
        if (overrun && debug())
            logDebug(m_logPrefix + "resetReadPtr" + "readPtr=" + stringUtil::tos(m_readPosition) + " amt=" +
                     stringUtil::tos(static_cast<uint32_t>(m_stream->getV2Total() - m_readPosition)));
        if (n == 0)
            return false;

        size_t whole = wholeMessagesIn(m_liveSpan);
        bool lapped = false;
        if (whole < n && n < livePassLimit) {
            // The copy stopped at the ring's end inside a message: its rest is at the ring's start.
            uint32_t next = m_readPosition + static_cast<uint32_t>(n);
            m_stream->copyV2Span(next, livePassLimit - n, m_liveSpan, lapped);
            if (!lapped)
                whole = wholeMessagesIn(m_liveSpan);
        }
        // Nothing whole without a lap means the bytes never were whole messages: send them rather than
        // stall.
        if (whole == 0 && !lapped)
            whole = m_liveSpan.size();
        m_liveSpan.resize(whole);
    }
    if (m_liveSpan.empty())
        return false;

    if (m_options.w3cEnable) {
        std::vector<unsigned char> inForce = m_stream->getV2Metadata(m_readPosition);
        if (inForce != m_lastMetadata) {
            // The period of the title that ends here.
            writeTitleW3CEntry();
            m_lastMetadata.swap(inForce);
        }
    }
    return true;
}

runnable::timeSliceResult protocol_quorvane2Client::state_SendStream() {
    const int t = streamInactivityTime();

    if (m_liveSpanSent == m_liveSpan.size() && !takeLiveSpan() && m_rejoined) {
        m_rejoined = false;
        return again();
    }
    const size_t len = m_liveSpan.size() - m_liveSpanSent;

    const time_t now = monotonicClock::seconds();
    if (m_sourceWait) {
        // A stalled source is not this listener's fault: its limit counts from the end of the wait.
        m_sourceWait = false;
        m_lastActivity = static_cast<long>(now);
    }

    if (len > 0) {
        listenerSteps::checkInactivity(t, now, m_lastActivity, debug(), m_logPrefix);
        const size_t n = listenerSteps::sendOnce(m_socket, m_liveSpan.data() + m_liveSpanSent, len, debug(),
                                                 debug(), m_logPrefix);
        if (n == 0)
            return listenerSteps::waitToSend(m_socket, listenerSteps::timeLeft(t, now, m_lastActivity));
        countStreamBytes(n);
        m_liveSpanSent += n;
        m_readPosition += static_cast<uint32_t>(n);
        return listenerSteps::waitToSend(m_socket, t);
    }

    // Nothing left in the ring: only now does the source's absence matter.
    const bool attached = m_stream->isSourceAttached();
    if (!attached) {
        listenerSteps::checkInactivity(t, now, m_lastActivity, debug(), m_logPrefix);
        loadBackupFile();
        if (bytesIn(m_backupData) != 0) {
            m_state = &protocol_quorvane2Client::state_SendBackupFile;
            m_backupPace.startFor(*m_stream, true);
            return again();
        }
    }

    // Watched from now on; a write that landed before the watch began is found by the look after it.
    m_watch.watch(m_stream, streamData::ringKind::v2);
    if (m_stream->getV2Total() != m_readPosition)
        return again();
    if (attached && !m_stream->isSourceAttached()) {
        // Lost since the look above, its wake-up before the watch: the silence so far was the source's.
        m_sourceWait = true;
        return again();
    }
    m_sourceWait = attached;
    timeSliceResult r;
    r.timeoutSeconds = listenerSteps::timeLeft(t, now, m_lastActivity);
    return r;
}

// ---- the intro and backup loops and the header pages ---------------------------------------------------

runnable::timeSliceResult protocol_quorvane2Client::state_SendOggHeaders() {
    const int t = streamInactivityTime();
    const time_t now = monotonicClock::seconds();
    listenerSteps::checkInactivity(t, now, m_lastActivity, debug(), m_logPrefix);
    const size_t remaining = m_oggHeaders->framed.size() - m_oggHeadersSent;
    if (remaining == 0) {
        m_oggHeaders.reset();
        m_state = &protocol_quorvane2Client::state_SendStream;
        return again();
    }
    return sendFileBytes(m_oggHeaders->framed, m_oggHeadersSent, remaining, t, now);
}

runnable::timeSliceResult protocol_quorvane2Client::state_SendIntroFile() {
    const int t = streamInactivityTime();

    const size_t remaining = bytesIn(m_introData) - m_introPosition;
    const time_t now = monotonicClock::seconds();
    listenerSteps::checkInactivity(t, now, m_lastActivity, debug(), m_logPrefix);
    if (remaining == 0) {
        m_introData.reset();
        // The live position is taken now, not when the listener connected.
        resetReadPtr();
        enterLive();
        return again();
    }
    return sendFileBytes(*m_introData, m_introPosition, remaining, t, now);
}

runnable::timeSliceResult protocol_quorvane2Client::state_SendBackupFile() {
    const int t = streamInactivityTime();

    const time_t now = monotonicClock::seconds();
    listenerSteps::checkInactivity(t, now, m_lastActivity, debug(), m_logPrefix);

    size_t len = bytesIn(m_backupData) - m_backupPosition;
    if (streamData::isStreamSourceConnected(m_stream)) {
        // Back to the ring at once, but never inside one of the file's messages.
        unsigned end = m_backupPosition;
        if (len == 0 || atMessageStart(*m_backupData, m_backupPosition, m_backupMessageStart, end)) {
            m_backupData.reset();
            resetReadPtr(true); // the lost source's audio is not played again
            enterLive();
            return again();
        }
        len = end - m_backupPosition;
    } else if (len == 0) {
        // Played again from its start, as the holder has it now.
        loadBackupFile();
        if (bytesIn(m_backupData) == 0) {
            resetReadPtr(true);
            enterLive();
        }
        return again();
    } else {
        // At the stream's pace, so a player holds no more backup audio than a live join's start when the
        // source returns; the message cut when it does is finished at once.
        const int64_t nowMs = backupPacer::nowMs();
        const size_t allowed = m_backupPace.allowance(nowMs);
        if (allowed == 0) {
            // The returning source's first write ends the wait early.
            m_watch.watch(m_stream, streamData::ringKind::v2);
            return m_backupPace.waitForStep(nowMs);
        }
        len = std::min(len, allowed);
    }
    if (!m_lastMetadata.empty()) {
        // The running title's period ends where the file begins.
        writeTitleW3CEntry();
        m_lastMetadata.clear();
    }
    const unsigned before = m_backupPosition;
    timeSliceResult r = sendFileBytes(*m_backupData, m_backupPosition, len, t, now);
    m_backupPace.sent(m_backupPosition - before);
    return r;
}
