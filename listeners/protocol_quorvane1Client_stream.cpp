// protocol_quorvane1Client: the time slice entry and the states after the response head: the intro file,
// the live ring and the backup file, with an inline metadata block every m_metaInterval stream bytes.
// Nothing here decides admission, and no lock is held across a send: ring bytes are copied out first. A
// listener that keeps up sends a few KiB at a time: ring bytes wait for company at most coalesceMs.
#include "listeners/protocol_quorvane1Client.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "listeners/listenerSteps.h"

#include <algorithm>

using uniString::utf8;

namespace {

// Ring bytes copied per pass at most: a listener that is far behind catches up in steps, and an idle one
// keeps no large buffer.
constexpr size_t livePassLimit = 8192;

// A listener that has caught up sends once this many ring bytes are there, or once the first of them has
// waited coalesceMs, whichever comes first: far fewer sends per byte, and never far behind the source.
constexpr uint32_t coalesceBytes = 8192;
constexpr int64_t coalesceMs = 400;
// A hold this close to its end is over: the coarse clock and the wait's rounding would only add a pass.
constexpr int64_t holdSlackMs = 60;
// The hold never lets held bytes come near being overwritten: it ends once a quarter of the ring waits, and
// a ring too small for a hold worth having gets none.
constexpr uint32_t holdRingShare = 4;
constexpr uint32_t minHoldBytes = 1024;
// Nor does it carry a listener near its inactivity limit: it ends this long before the limit would end the
// connection (the limit's own clock, the worker's timer and the clock's whole seconds all fit inside).
constexpr int64_t holdLimitMarginMs = 1000;
// Full sends in one slice before the listener lets the others of its worker go first: one, so a listener
// catching up takes a pass per send and a peer that went away meanwhile is seen before the next.
constexpr int burstSends = 1;

// The most a caught-up listener holds back on a ring of that size; 0: no hold.
uint32_t holdBytesFor(uint32_t ringSize) {
    const uint32_t bytes = std::min(coalesceBytes, ringSize / holdRingShare);
    return bytes < minHoldBytes ? 0 : bytes;
}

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
    // The worker first, then the kick mark (both sequentially consistent): a kick that found no worker yet is
    // seen by the check below.
    if (!m_worker.load(std::memory_order_relaxed))
        m_worker.store(workerSignal::current());
    m_options.refresh(m_streamID);
    if (listenerSteps::endsBeforeSliceWithin(m_options.listenerTimeMinutes, m_connectTime, m_kicked, m_stream, m_logPrefix))
        return finished();
    return runState();
}

void protocol_quorvane1Client::wake() {
    if (workerSignal *worker = m_worker.load())
        worker->set();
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
    if (bytesIn(m_introData) != 0)
        m_state = &protocol_quorvane1Client::state_SendIntroFile;
    else
        enterLive();
    resetTitleCounters();
    return again();
}

// ---- metadata blocks -----------------------------------------------------------------------------------

int protocol_quorvane1Client::prepareMetadataBlock(const utf8 &text) {
    buildMetadataBlock(text);
    m_outData = m_metadataBlock.data();
    m_outCount = m_metadataBlock.size();
    m_state = &protocol_quorvane1Client::state_SendBuffer;
    return static_cast<int>(m_metadataBlock.size());
}

void protocol_quorvane1Client::composeMetadataBlock(const utf8 &text, std::vector<unsigned char> &out) const {
    const size_t start = out.size();
    out.push_back(0);
    if (text != m_currentMetadata) {
        const utf8 fitted = fitMetadataText(text);
        out.insert(out.end(), fitted.begin(), fitted.end());
    }
    const size_t n = out.size() - start;
    if (n > 1) {
        const size_t k = (n + 15) / 16;
        out.resize(start + 1 + 16 * k, 0);
        out[start] = static_cast<unsigned char>(k);
    }
}

void protocol_quorvane1Client::metadataBlockSent(const utf8 &text, size_t blockSize) {
    if (text != m_currentMetadata) {
        // The previous title's period ends here.
        if (!m_currentMetadata.empty())
            writeTitleW3CEntry();
        m_currentMetadata = text;
    }
    m_bytesSinceMetadata = 0;
    bandWidth::updateAmount(bandWidth::CLIENT_V1_SENT, blockSize);
}

void protocol_quorvane1Client::buildMetadataBlock(const utf8 &text) {
    m_metadataBlock.clear();
    composeMetadataBlock(text, m_metadataBlock);
    metadataBlockSent(text, m_metadataBlock.size());
}

// ---- positions and files -------------------------------------------------------------------------------

uint32_t protocol_quorvane1Client::resyncReadPosition(bool backFromBackup) {
    const uint32_t heardUpTo = m_readPosition;
    m_liveSpan.clear();
    m_liveSpanSent = 0;
    m_liveBlockSize = 0;
    m_holdSince = 0;
    m_caughtUp = false;
    if (!m_stream)
        return 0;
    m_readPosition = m_stream->getV1StartPosition();
    const uint32_t total = m_stream->getV1Total();
    if (backFromBackup)
        m_readPosition = listenerSteps::resumePosition(heardUpTo, m_readPosition, total);
    joinOggPages();
    return static_cast<uint32_t>(total - m_readPosition);
}

void protocol_quorvane1Client::joinOggPages() {
    m_readPosition = m_stream->joinV1(m_readPosition, m_oggHeaders);
    m_oggHeadersSent = 0;
}

void protocol_quorvane1Client::enterLive() {
    m_state = m_oggHeaders ? &protocol_quorvane1Client::state_SendOggHeaders
                           : &protocol_quorvane1Client::state_SendStream;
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
                                   m_options.v1Debug && !m_noCloseLog, m_logPrefix);
}

int protocol_quorvane1Client::timeLeft(int t, time_t now) const {
    return listenerSteps::timeLeft(t, now, m_lastActivity);
}

runnable::timeSliceResult protocol_quorvane1Client::waitToSend(int seconds) const {
    return listenerSteps::waitToSend(m_socket, seconds);
}

size_t protocol_quorvane1Client::sendOnce(const unsigned char *data, size_t len, bool quietClose) {
    return listenerSteps::sendOnce(m_socket, data, len, m_options.v1Debug && !quietClose,
                                   true, m_logPrefix);
}

void protocol_quorvane1Client::countStreamBytes(size_t n) {
    bandWidth::updateAmount(bandWidth::CLIENT_V1_SENT, n);
    m_titleBytes += n;
    m_totalBytes += n;
    noteSent();
    m_bytesSinceMetadata += static_cast<unsigned>(n);
}

void protocol_quorvane1Client::noteSent() {
    m_lastSentMs = monotonicClock::milliseconds();
    m_lastActivity = static_cast<long>(m_lastSentMs / 1000);
}

int64_t protocol_quorvane1Client::lastSentMs() const {
    // The shared buffer step (the head, a file loop's block) records whole seconds only: a later second
    // than the loops' own record counts to its end.
    const int64_t second = static_cast<int64_t>(m_lastActivity) * 1000;
    return second > m_lastSentMs ? second + 999 : m_lastSentMs;
}

void protocol_quorvane1Client::checkLiveInactivity(int t, int64_t nowMs) const {
    listenerSteps::checkInactivityMs(t, nowMs, lastSentMs(), m_options.v1Debug && !m_noCloseLog,
                                     m_logPrefix);
}

void protocol_quorvane1Client::setLimitTimer(timeSliceResult &r, int t, int64_t nowMs) const {
    const int64_t left = listenerSteps::msLeft(t, nowMs, lastSentMs());
    r.timeoutSeconds = static_cast<int>(left / 1000);
    r.timeoutMicroseconds = static_cast<int>(left % 1000 * 1000);
}

// Bytes left before the next metadata point, when blocks are sent.
size_t protocol_quorvane1Client::metadataDistance() const {
    return m_sendMetadata ? m_metaInterval - m_bytesSinceMetadata : static_cast<size_t>(-1);
}

// ---- the live loop -------------------------------------------------------------------------------------

bool protocol_quorvane1Client::holdForMore(uint32_t available, int t, int64_t nowMs, timeSliceResult &wait) {
    // Only a listener that has caught up and waits through its worker holds bytes back: one still sending
    // bytes it had sends on, one sliced on its own sends at once, and so does one whose source has gone (no
    // more bytes are coming).
    const uint32_t holdBytes = holdBytesFor(m_stream->getBufferSize());
    if (!m_caughtUp || available >= holdBytes || !m_watch.watching() || !m_stream->isSourceAttached()) {
        m_holdSince = 0;
        return false;
    }
    const int64_t now = monotonicClock::milliseconds();
    if (m_holdSince == 0)
        m_holdSince = now;
    int64_t left = coalesceMs - (now - m_holdSince);
    if (t > 0)
        left = std::min(left, lastSentMs() + t * int64_t(1000) - holdLimitMarginMs - nowMs);
    // Sliced again when its timer ends the hold or a write brings a full send's worth, not at every write
    // in between; readers that began holding at the same write end together. A hold this close to its end
    // ends now rather than on a wake-up of its own.
    if (left <= holdSlackMs || !m_watch.watchUntil(m_readPosition + holdBytes)) {
        m_holdSince = 0;
        return false;
    }
    wait.timeoutSeconds = static_cast<int>(left / 1000);
    wait.timeoutMicroseconds = static_cast<int>((left % 1000) * 1000);
    return true;
}

size_t protocol_quorvane1Client::appendRingBytes(uint32_t position, size_t limit, bool first) {
    size_t got = 0;
    // Two spans at most: up to the ring's end, then from its start.
    for (int part = 0; part < 2 && got < limit; ++part) {
        uint32_t at = position + static_cast<uint32_t>(got);
        const size_t before = m_liveSpan.size();
        bool overrun = false;
        const size_t n = m_stream->copyV1Span(at, limit - got, m_liveSpan, overrun);
        if (overrun) {
            if (!(first && got == 0)) {
                // Overtaken in the middle of gathering: send what came before, resync on the next pass.
                m_liveSpan.resize(before);
                return got;
            }
            // A listener a whole ring behind moves to the start position, without notice; the skip is
            // counted for its close line.
            ++m_skips;
            m_readPosition = at;
            position = at;
            const uint32_t joined = m_stream->joinV1(at, m_oggHeaders);
            if (joined != at || m_oggHeaders) {
                // An Ogg stream goes on at a page, after its header pages: gathered again from there.
                m_liveSpan.resize(before);
                m_readPosition = joined;
                m_oggHeadersSent = 0;
                enterLive();
                m_rejoined = true;
                return 0;
            }
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

void protocol_quorvane1Client::gatherLiveBytes() {
    m_liveSpan.clear();
    m_liveSpanSent = 0;
    m_liveBlockSize = 0;
    if (!m_sendMetadata) {
        appendRingBytes(m_readPosition, livePassLimit, true);
        return;
    }
    // Up to the next metadata point, the block there, and the bytes after it: one send.
    const size_t distance = metadataDistance();
    size_t got = 0;
    if (distance > 0) {
        got = appendRingBytes(m_readPosition, std::min(distance, livePassLimit), true);
        if (got < distance)
            return;
    }
    const uint32_t point = m_readPosition + static_cast<uint32_t>(got);
    m_liveBlockText = m_stream->getV1Metadata(point).metadataText;
    m_liveBlockAt = m_liveSpan.size();
    composeMetadataBlock(m_liveBlockText, m_liveSpan);
    m_liveBlockSize = m_liveSpan.size() - m_liveBlockAt;
    if (got < livePassLimit)
        appendRingBytes(point, std::min<size_t>(m_metaInterval, livePassLimit - got), false);
}

void protocol_quorvane1Client::liveBytesSent(size_t n) {
    size_t at = m_liveSpanSent;
    const size_t blockEnd = m_liveBlockAt + m_liveBlockSize;
    while (n > 0) {
        size_t k;
        if (m_liveBlockSize != 0 && at >= m_liveBlockAt && at < blockEnd) {
            if (at == m_liveBlockAt)
                metadataBlockSent(m_liveBlockText, m_liveBlockSize);
            k = std::min(n, blockEnd - at);
        } else {
            const size_t segmentEnd = (m_liveBlockSize != 0 && at < m_liveBlockAt) ? m_liveBlockAt : m_liveSpan.size();
            k = std::min(n, segmentEnd - at);
            countStreamBytes(k);
            m_readPosition += static_cast<uint32_t>(k);
        }
        at += k;
        n -= k;
    }
    m_liveSpanSent = at;
}

runnable::timeSliceResult protocol_quorvane1Client::state_SendStream() {
    const int t = m_options.inactivityTime;
    const int64_t now = monotonicClock::milliseconds();
    if (m_sourceWait) {
        // A stalled source is not this listener's fault: its limit counts from the end of the wait.
        m_sourceWait = false;
        m_lastSentMs = now;
        m_lastActivity = static_cast<long>(now / 1000);
    }
    // Bytes held for company were there in time: the limit was checked when the hold began, and the hold
    // ended before the limit, so they go out however late the worker comes back.
    bool heldInTime = false;

    for (int sends = 0;; ++sends) {
        if (m_liveSpanSent == m_liveSpan.size()) {
            const uint32_t available = m_stream->getV1Total() - m_readPosition;
            const bool blockDue = m_sendMetadata && m_bytesSinceMetadata == m_metaInterval;
            if (available == 0 && !blockDue)
                break;
            timeSliceResult wait;
            if (sends == 0) {
                heldInTime = m_holdSince != 0;
                if (holdForMore(available, t, now, wait)) {
                    checkLiveInactivity(t, now);
                    return wait;
                }
            }
            if (sends == burstSends) {
                m_caughtUp = false; // bytes it had are still there: none of them waits for company
                return waitToSend(t);
            }
            gatherLiveBytes();
            if (m_liveSpan.empty()) {
                if (m_rejoined) {
                    m_rejoined = false;
                    return again();
                }
                break; // overrun moved the position to where nothing is yet
            }
        }
        if (!heldInTime)
            checkLiveInactivity(t, now);
        const size_t n = sendOnce(m_liveSpan.data() + m_liveSpanSent, m_liveSpan.size() - m_liveSpanSent, false);
        if (n == 0) {
            m_caughtUp = false;
            timeSliceResult r = waitToSend(0);
            setLimitTimer(r, t, now);
            return r;
        }
        liveBytesSent(n);
        noteSent();
        if (m_liveSpanSent < m_liveSpan.size()) {
            m_caughtUp = false;
            return waitToSend(t); // the socket took only part: wait until it drains
        }
    }

    m_caughtUp = true;

    // Nothing left in the ring: only now does the source's absence matter.
    const bool attached = m_stream->isSourceAttached();
    if (!attached) {
        checkLiveInactivity(t, now);
        loadBackupFile();
        if (bytesIn(m_backupData) != 0) {
            m_state = &protocol_quorvane1Client::state_SendBackupFile;
            m_backupPace.startFor(*m_stream, false);
            return again();
        }
    }

    // Watched from now on; a write that landed before the watch began is found by the look after it, and
    // a source lost before it by the look at the attachment after it.
    m_watch.watch(m_stream, streamData::ringKind::v1);
    if (m_stream->getV1Total() != m_readPosition)
        return again();
    if (attached && !m_stream->isSourceAttached()) {
        // Lost since the look above, its wake-up before the watch: the silence so far was the source's.
        m_sourceWait = true;
        return again();
    }
    m_sourceWait = attached;
    timeSliceResult r;
    setLimitTimer(r, t, now);
    return r;
}

// ---- the intro and backup loops ------------------------------------------------------------------------

runnable::timeSliceResult protocol_quorvane1Client::state_SendIntroFile() {
    const size_t remaining = bytesIn(m_introData) - m_introPosition;
    if (remaining == 0) {
        m_introData.reset();
        // The live position is taken now, not when the listener connected.
        resyncReadPosition();
        enterLive();
        return again();
    }
    return sendSpecialFileBytes(*m_introData, m_introPosition, &protocol_quorvane1Client::state_SendIntroFile,
                                m_noCloseLog);
}

runnable::timeSliceResult protocol_quorvane1Client::state_SendBackupFile() {
    // The rest of the file is dropped once the source is back; the lost source's audio is not played again.
    if (m_stream->isSourceAttached()) {
        m_backupData.reset();
        resyncReadPosition(true);
        enterLive();
        return again();
    }
    const size_t remaining = bytesIn(m_backupData) - m_backupPosition;
    if (remaining == 0) {
        // Played again from its start, as the holder has it now.
        loadBackupFile();
        if (bytesIn(m_backupData) == 0) {
            resyncReadPosition(true);
            enterLive();
        }
        return again();
    }
    // At the stream's pace, so a player holds no more backup audio than a live join's start when the
    // source returns. A block that is due goes at once.
    size_t allowed = static_cast<size_t>(-1);
    if (!(m_sendMetadata && m_bytesSinceMetadata == m_metaInterval)) {
        const int64_t now = backupPacer::nowMs();
        allowed = m_backupPace.allowance(now);
        if (allowed == 0) {
            checkInactivity(m_options.inactivityTime, monotonicClock::seconds());
            // The returning source's first write ends the wait early.
            m_watch.watch(m_stream, streamData::ringKind::v1);
            return m_backupPace.waitForStep(now);
        }
    }
    const unsigned before = m_backupPosition;
    timeSliceResult r = sendSpecialFileBytes(*m_backupData, m_backupPosition,
                                             &protocol_quorvane1Client::state_SendBackupFile, false, allowed);
    m_backupPace.sent(m_backupPosition - before);
    return r;
}

runnable::timeSliceResult protocol_quorvane1Client::state_SendOggHeaders() {
    if (m_oggHeadersSent >= m_oggHeaders->raw.size()) {
        m_oggHeaders.reset();
        m_state = &protocol_quorvane1Client::state_SendStream;
        return again();
    }
    // The pages are the live stream's, so a block among them carries the live title.
    const utf8 title = m_sendMetadata && m_bytesSinceMetadata == m_metaInterval
                           ? m_stream->getV1Metadata(m_readPosition).metadataText
                           : utf8();
    return sendSpecialFileBytes(m_oggHeaders->raw, m_oggHeadersSent,
                                &protocol_quorvane1Client::state_SendOggHeaders, false,
                                static_cast<size_t>(-1), &title);
}

// One step of either file loop or of the header pages: the metadata block when it is due, else bytes up to
// the next block.
runnable::timeSliceResult
protocol_quorvane1Client::sendSpecialFileBytes(const std::vector<unsigned char> &data, unsigned &position,
                                               state_t self, bool quietClose, size_t limit,
                                               const utf8 *title) {
    const int t = m_options.inactivityTime;
    if (m_sendMetadata && m_bytesSinceMetadata == m_metaInterval) {
        prepareMetadataBlock(title ? *title : specialFileTitle());
        m_nextState = self;
        return waitToSend(t);
    }
    const size_t len = std::min({data.size() - position, metadataDistance(), limit});

    const time_t now = monotonicClock::seconds();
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
