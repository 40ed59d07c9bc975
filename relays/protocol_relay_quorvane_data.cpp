// protocol_relay_quorvane: the audio phase and the inline metadata blocks. Audio is read until the socket
// would block or the slice's share is spent (then it yields), never past the next block; a block's length
// byte is read alone, the block itself across as many slices as it takes. A malformed block is logged and the
// stream goes on; a flood of them reaches the log only a few times a minute, as an excerpt.
#include "relays/protocol_relay_quorvane.h"

#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "relays/icyMetadataText.h"
#include "service/socketIO.h"
#include "sources/backupSourceStarter.h"
#include "streams/streamData.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

using uniString::utf8;

namespace {

// The same clock stamps m_lastActivity after each successful receive, so the differences taken
// below are plain seconds of silence, unaffected by wall-clock changes.
long now() { return monotonicClock::seconds(); }

} // namespace

// Both reading states call this first, so silence is judged once per slice, before any receive.
// With a limit of 30 and the last bytes at second 100, it throws from second 130 on. A limit of 0
// or less turns the check off.
void protocol_relay_quorvane::checkInactivity() const {
    const int limit = inactivityLimit();
    const long t = now();
    if (limit > 0 && t - m_lastActivity >= limit) {
        if (debugging())
            throwEx<std::runtime_error>(m_logPrefix + "Timeout waiting for stream data (" +
                                        stringUtil::tos(t) + " " + stringUtil::tos(m_lastActivity) + " [" +
                                        stringUtil::tos(t - m_lastActivity) + "] )");
        // Outside debugging the exception carries an empty text; throwing alone ends the read.
        throwEx<std::runtime_error>(utf8());
    }
}

runnable::timeSliceResult protocol_relay_quorvane::waitForData() const {
    timeSliceResult r;
    r.readSockets.insert(m_socket);
    const int limit = inactivityLimit();
    // Without a limit there is no time-out: the socket alone wakes the reader.
    if (limit > 0)
        r.timeoutSeconds = static_cast<int>(std::max(1L, limit - (now() - m_lastActivity)));
    return r;
}

// There is no stream while the bitrate is being learnt, so a ring size of 0 is passed then.
std::size_t protocol_relay_quorvane::sliceShare() const {
    return sliceBudget::shareOfRing(m_stream ? m_stream->getBufferSize() : 0);
}

runnable::timeSliceResult protocol_relay_quorvane::state_GetStreamData() {
    checkInactivity();
    unsigned char buffer[receiveBufferSize];
    for (;;) {
        // Worked out again on each pass, because learnFrom can create the stream in the middle of
        // this loop and so change the share.
        const std::size_t share = sliceShare();
        // The share is spent: the rest waits for the next pass, not for the socket.
        if (m_budget.spent(share))
            return m_budget.yield(waitForData());
        std::size_t wanted = std::min(receiveBufferSize, m_budget.left(share));
        if (m_metaInterval != 0) {
            // Exactly one interval of audio has been read, so the next byte on the socket is a
            // block's length byte. The block state is reset before the switch, because
            // state_GetMetadata continues from whatever these members hold.
            if (m_bytesSinceMetadata >= m_metaInterval) {
                m_metadataLeft = -1;
                m_metadataText.clear();
                m_state = &protocol_relay_quorvane::state_GetMetadata;
                return again();
            }
            // Stops the read at the block boundary: with an interval of 8192 and 8000 bytes
            // already read, at most 192 are asked for. Reading further would put metadata bytes
            // into the audio.
            wanted = std::min(wanted, static_cast<std::size_t>(m_metaInterval - m_bytesSinceMetadata));
        }
        const ssize_t n = ::recv(m_socket, buffer, wanted, 0);
        if (n > 0) {
            m_budget.take(static_cast<std::size_t>(n));
            bandWidth::updateAmount(bandWidth::RELAY_V1_RECV, static_cast<uint64_t>(n));
            m_bytesSinceMetadata += static_cast<int>(n);
            m_lastActivity = now();
            m_loss.audioArrived();
            if (m_learning) {
                // On false, learnFrom has already set the closing state, and this slice must not
                // go on reading audio.
                if (!learnFrom(buffer, static_cast<std::size_t>(n)))
                    return again();
                continue;
            }
            m_stream->writeV1SourceData(buffer, static_cast<int>(n));
            continue;
        }
        if (n == 0)
            return upstreamClosed();
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            // The socket is drained, so the next wake-up starts with a full share instead of what
            // this slice left over.
            m_budget.restart();
            return waitForData();
        }
        if (debugging())
            throwEx<std::runtime_error>(m_logPrefix + "Socket error while waiting for stream data. " +
                                        socketErrString(e));
        throwEx<std::runtime_error>(utf8());
    }
}

// Returns only after a hand-over. A reader that is itself the backup, or that finds no starter or
// no configured backup, throws like any other lost connection.
runnable::timeSliceResult protocol_relay_quorvane::upstreamClosed() {
    if (!m_isBackup && !m_handedToBackup && backupSourceStarter::available()) {
        const auto backups = globalConfig().getBackupConfigs(streamID());
        if (!backups.empty()) {
            m_handedToBackup = true;
            if (m_stream) {
                // The member is cleared before the call, so nothing that runs later in this reader
                // can use or release the stream again. It may be null here if the upstream closed
                // while the bitrate was still being learnt.
                streamData *stream = m_stream;
                m_stream = nullptr;
                streamData::streamSourceLost(m_logPrefix, stream);
            }
            logInfo(m_logPrefix + "Quorvane 1 source relay disconnected - trying source backup.");
            // The first configured backup is used, and it is told the announced bitrate and
            // content type so that it can be checked against what the listeners were getting.
            startBackupSource(backups.front(), announcedBitrate(), announcedContentType());
            return finished();
        }
    }
    if (debugging())
        throwEx<std::runtime_error>(m_logPrefix + "Remote socket closed while waiting for data.");
    throwEx<std::runtime_error>(utf8());
}

// m_metadataLeft drives the loop: -1 asks for the length byte, a positive value counts the block
// bytes still due, and 0 ends it. Progress is kept in members, so a block cut off by an empty
// socket or a spent share resumes in a later slice.
runnable::timeSliceResult protocol_relay_quorvane::state_GetMetadata() {
    checkInactivity();
    unsigned char buffer[maxMetadataBlock];
    while (m_metadataLeft != 0) {
        if (m_budget.spent(sliceShare()))
            return m_budget.yield(waitForData());
        // One byte while the length byte is awaited.
        const std::size_t wanted = static_cast<std::size_t>(std::max(m_metadataLeft, 1));
        const ssize_t n = ::recv(m_socket, buffer, wanted, 0);
        if (n > 0) {
            m_budget.take(static_cast<std::size_t>(n));
            bandWidth::updateAmount(bandWidth::RELAY_V1_RECV, static_cast<uint64_t>(n));
            m_lastActivity = now();
            if (m_metadataLeft < 0) {
                // The length byte counts units of 16: a 3 announces 48 bytes, and 255 gives 4080,
                // exactly the buffer's size. A 0 ends the loop at once with an empty text.
                m_metadataLeft = buffer[0] * 16;
                m_metadataText.clear();
            } else {
                m_metadataText.append(buffer, buffer + n);
                // A short receive is normal: 20 of 48 bytes leave 28 for the next pass.
                m_metadataLeft -= static_cast<int>(n);
            }
            continue;
        }
        if (n == 0) {
            // Never a hand-over here: the stream would stop in the middle of a block.
            if (debugging())
                throwEx<std::runtime_error>(m_logPrefix +
                                            "Remote socket closed while waiting for stream data.");
            throwEx<std::runtime_error>(utf8());
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            m_budget.restart();
            return waitForData();
        }
        if (debugging())
            throwEx<std::runtime_error>(m_logPrefix + "Socket error while waiting for stream data. " +
                                        socketErrString(e));
        throwEx<std::runtime_error>(utf8());
    }

    // An empty block means no change, so the current title stays and no complaint is logged.
    if (!m_metadataText.empty())
        takeMetadataBlock();
    m_metadataText.clear();
    m_metadataLeft = -1;
    // Counting restarts after the block, since its own bytes are not part of the audio interval.
    m_bytesSinceMetadata = 0;
    m_state = &protocol_relay_quorvane::state_GetStreamData;
    return again();
}

// Returns true both while more audio is needed and once the stream has been fed; the caller just
// reads on in either case.
bool protocol_relay_quorvane::learnFrom(const unsigned char *data, std::size_t length) {
    if (!m_learner.take(data, length))
        return true;
    m_learning = false;
    const int kbps = static_cast<int>(m_learner.bitrateKbps());
    if (kbps > 0)
        logInfo(m_logPrefix + "The upstream names no bitrate: " + stringUtil::tos(kbps) +
                " kbps, measured from its audio.");
    // The learner reports kbit/s while the limit is checked in bits per second: 128 becomes
    // 128000.
    if (overLimit(kbps * 1000)) {
        m_state = &protocol_relay_quorvane::state_CloseConnection;
        return false;
    }
    createStream(kbps);
    // This refers to the learner's own buffer, so the audio must be written before releaseAudio.
    // The caller does not write its current chunk itself; it reaches the stream through this
    // buffer.
    const std::vector<unsigned char> &audio = m_learner.audio();
    m_stream->writeV1SourceData(audio.data(), static_cast<int>(audio.size()));
    m_learner.releaseAudio();
    if (m_learntTitle)
        m_stream->addV1Metadata(m_learntTitleText, m_learntTitleURL);
    return true;
}

void protocol_relay_quorvane::takeMetadataBlock() {
    const icyMetadataText::parsed block = icyMetadataText::parse(m_metadataText);
    const char *bad = "Bad metadata string";
    // admit is asked only after a fault is found, so well-formed blocks do not use up the
    // allowance of log lines.
    if (block.titleUnterminated && m_complaints.admit(m_logPrefix, bad))
        logError(m_logPrefix + "Bad metadata string [" + logExcerpt(m_metadataText) + "]");
    if (block.urlUnterminated && m_complaints.admit(m_logPrefix, bad))
        logError(m_logPrefix + "Bad metadata string [" + logExcerpt(block.afterTitle) + "]");
    if ((block.titleKept || block.urlKept) && !m_stream) {
        // Its stream comes once the bitrate is known; the title then in force goes to it.
        m_learntTitle = true;
        // Each later block overwrites the pair, so only the newest title is passed on when
        // learnFrom creates the stream.
        m_learntTitleText = block.title;
        m_learntTitleURL = block.url;
    } else if (block.titleKept || block.urlKept)
        m_stream->addV1Metadata(block.title, block.url);
    else if (m_complaints.admit(m_logPrefix, bad))
        logError(m_logPrefix + "Bad metadata string [" + logExcerpt(block.afterTitle) + "]");
}
