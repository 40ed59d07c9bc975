// protocol_relay_mrdx, the packet loop: the time slice with its stream checks, framed messages cut from
// blocks of received bytes (a slice takes at most its share, then yields), their dispatch to the stream,
// the hand-over to the backup source when the upstream closes, the failure state that starts the next
// connector, and the cleanup that gives the stream back exactly once. Bytes already received are always cut
// into messages before any wait or close.
#include "relays/protocol_relay_mrdx.h"

#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/bigEndian.h"
#include "framing/framedMessage.h"
#include "relays/protocol_relay.h"
#include "service/socketIO.h"
#include "service/threadedRunner.h"
#include "sources/backupSourceStarter.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

using uniString::utf8;

protocol_relay_mrdx::~protocol_relay_mrdx() {
    if (debugging())
        logDebug(m_logPrefix + "~protocol_relay_mrdx");
    cleanup();
}

int protocol_relay_mrdx::inactivityLimit() const { return globalConfig().stream_autoDumpSourceTime(m_sid); }

runnable::timeSliceResult protocol_relay_mrdx::timeSlice() {
    // What a flood left out is told within a minute, also when the flood has stopped.
    m_complaints.sumUp(monotonicClock::seconds());
    if (m_stream) {
        if (m_stream->isDead())
            return finished();
        // The stream's own source came back and this reader stood in for it.
        const int takeover = m_stream->getSourceTakeover();
        if (takeover == (m_isBackup ? 2 : 1))
            return finished();
    }
    // The next connector waits out the reconnect time even when other connections wake this worker sooner.
    timeSliceResult wait;
    if (m_state == &protocol_relay_mrdx::state_Fail && m_loss.waiting(wait))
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
        if (*e.what())
            logError(e.what());
        // The stream goes at once, whatever the wait: its loss is logged now, listeners turn to the backup
        // file and new ones are not let in to a stream that nothing feeds.
        giveStreamBack();
        m_state = &protocol_relay_mrdx::state_Fail;
        return m_loss.failed();
    }
}

runnable::timeSliceResult protocol_relay_mrdx::state_StreamDataGet() {
    debugLine("state_StreamDataGet");
    return nextPacket();
}

runnable::timeSliceResult protocol_relay_mrdx::nextPacket() {
    m_packet.clear();
    m_state = &protocol_relay_mrdx::state_GetPacket;
    m_nextState = &protocol_relay_mrdx::state_ProcessPacket;
    if (!m_received.holding()) {
        m_budget.restart();
        return waitForPacket();
    }
    // Messages that came with the last block are taken before the socket is waited on, within the share.
    m_budget.take(0);
    return m_budget.spent(sliceShare()) ? m_budget.yield(waitForPacket()) : again();
}

runnable::timeSliceResult protocol_relay_mrdx::waitForPacket() const {
    timeSliceResult r;
    r.readSockets.insert(m_socket);
    const int limit = inactivityLimit();
    // Without a limit the socket alone wakes the reader.
    if (limit > 0)
        r.timeoutSeconds =
            static_cast<int>(std::max(1L, limit - (monotonicClock::seconds() - m_lastActivity)));
    return r;
}

std::size_t protocol_relay_mrdx::sliceShare() const {
    return sliceBudget::shareOfRing(m_stream ? m_stream->getBufferSize() : 0);
}

runnable::timeSliceResult protocol_relay_mrdx::state_GetPacket() {
    const bool debug = debugging();
    const std::size_t maxMessage = m_streamConfigData.maxPayloadSize + framedMessage::overhead;
    const std::size_t share = sliceShare();
    for (;;) {
        const framedMessageCutter::cut cut = m_received.cutInto(m_packet, maxMessage);
        if (cut == framedMessageCutter::cut::whole) {
            m_state = m_nextState;
            return again();
        }
        if (cut == framedMessageCutter::cut::tooLarge)
            throwEx<std::runtime_error>(m_logPrefix +
                                        "MRDX packet is too large [got: " + stringUtil::tos(m_packet.size()) +
                                        " bytes, max: " + stringUtil::tos(maxMessage) + " bytes]");

        const int limit = inactivityLimit();
        const long now = monotonicClock::seconds();
        if (limit > 0 && now - m_lastActivity >= limit) {
            if (debug)
                throwEx<std::runtime_error>(m_logPrefix + "Timeout waiting for data (" +
                                            stringUtil::tos(now) + " " + stringUtil::tos(m_lastActivity) +
                                            " [" + stringUtil::tos(now - m_lastActivity) + "] )");
            throwEx<std::runtime_error>(utf8());
        }
        // The share is spent: the rest waits for the next pass, not for the socket.
        if (m_budget.spent(share))
            return m_budget.yield(waitForPacket());

        const std::size_t want = std::min(receiveBlock, m_budget.left(share));
        const ssize_t n = ::recv(m_socket, m_received.blockSpace(want), want, 0);
        m_received.received(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0) {
            bandWidth::updateAmount(bandWidth::RELAY_V2_RECV, static_cast<uint64_t>(n));
            m_lastActivity = monotonicClock::seconds();
            m_budget.take(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            if (handOverToBackup())
                return finished();
            if (debug)
                throwEx<std::runtime_error>(m_logPrefix + "Remote socket closed while waiting for data.");
            throwEx<std::runtime_error>(utf8());
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            m_budget.restart();
            return waitForPacket();
        }
        if (debug)
            throwEx<std::runtime_error>(m_logPrefix + "Socket error while waiting for data. " +
                                        socketErrString(e));
        throwEx<std::runtime_error>(utf8());
    }
}

runnable::timeSliceResult protocol_relay_mrdx::state_ProcessPacket() {
    const uint16_t type = readUint16BE(m_packet.data() + 2);
    // cutPacket made the message exactly this long.
    const std::size_t length = m_packet.size() - framedMessage::overhead;
    const unsigned char *payload = m_packet.data() + framedMessage::headerSize;

    if (type >= 0x3000 && type <= 0x4FFF) {
        debugLine("Cacheable metadata");
        metadataFragment(type, payload, length);
    } else if (type >= 0x5000 && type <= 0x6FFF) {
        debugLine("Pass thru metadata");
        m_stream->writeV2PassThroughPacket(m_packet);
    } else if (type > 0x6FFF) {
        m_loss.audioArrived();
        m_stream->writeV2SourceData(m_packet);
    } else {
        if (m_complaints.admit(m_logPrefix, "Unknown or out of sequence packet"))
            logError(m_logPrefix + "Unknown or out of sequence packet " + stringUtil::tos(type));
        if (type <= 0x1FFF && type != 0x1051) {
            loadAndSendMsg("NAK:Unsupported packet type", type, &protocol_relay_mrdx::state_StreamDataGet);
            timeSliceResult r;
            r.writeSockets.insert(m_socket);
            r.timeoutSeconds = std::max(inactivityLimit(), 0);
            return r;
        }
    }
    return nextPacket();
}

runnable::timeSliceResult protocol_relay_mrdx::state_SendBuffer() {
    debugLine("state_SendBuffer");
    return connectionStates::state_SendBuffer();
}

runnable::timeSliceResult protocol_relay_mrdx::state_CloseConnection() {
    debugLine("state_CloseConnection");
    // Only a refused stream comes here, which ends the relay for good: status 0, so a start or a reload can
    // try it again.
    streamData::setRelayStatus(m_sid, 0);
    return finished();
}

bool protocol_relay_mrdx::handOverToBackup() {
    if (m_isBackup || m_handedToBackup || !backupSourceStarter::available())
        return false;
    const auto backups = globalConfig().getBackupConfigs(m_sid);
    if (backups.empty())
        return false;
    m_handedToBackup = true;
    logInfo(m_logPrefix + "Quorvane 2 source relay disconnected - trying source backup.");
    // The stream is given back by cleanup, once the worker deletes this reader.
    startBackupSource(backups.front(), bitrate(), m_streamConfigData.mimeType);
    return true;
}

runnable::timeSliceResult protocol_relay_mrdx::state_Fail() {
    debugLine("state_Fail");
    // The stream goes back before the next connector exists: its last release also drops the stream's relay
    // status, which would otherwise make the new relay give up before it connects.
    giveStreamBack();
    startNextConnector(m_config, m_isBackup, 1, bitrate(), m_streamConfigData.mimeType, m_loss.recovering());
    return finished();
}

void protocol_relay_mrdx::cleanup() noexcept {
    try {
        debugLine("cleanup");
    } catch (...) {
    }
    giveStreamBack();
    socketOps::closeAndInvalidate(m_socket);
    m_outBufferStorage.reset();
}

void protocol_relay_mrdx::giveStreamBack() noexcept {
    try {
        if (m_stream) {
            const int takeover = m_stream->getSourceTakeover();
            if (!m_handedToBackup)
                logInfo(m_logPrefix + "Disconnected from Quorvane 2 source " + role() +
                        (takeover != 0 ? " - original source connected." : "."));
            streamData *stream = m_stream;
            m_stream = nullptr;
            if (takeover != 0) {
                // The returning source feeds the stream now: only this reader's reference goes.
                stream->setSourceTakeover(0);
                stream->forgetFeederWorker();
                streamData::releaseStream(m_logPrefix, stream);
            } else {
                streamData::streamSourceLost(m_logPrefix, stream);
            }
        }
    } catch (const std::exception &e) {
        logError(m_logPrefix + "Releasing the stream failed: " + e.what());
    } catch (...) {
        logError(m_logPrefix + "Releasing the stream failed");
    }
}
