// protocol_mrdx2Source: the packet reader every phase reads through (one framed message at a time, cut from
// received blocks; a slice takes at most its share of bytes, then yields), the reply step that frames each
// answer into the connection's own buffer, and the hand-over to a backup source when the encoder closes.
// Failures of the reader end the connection by throwing; their detailed texts only with mrdx2sourcedebug on,
// except an oversized message.
#include "sources/protocol_mrdx2Source.h"
#include "sources/sourceStreamRelease.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/bigEndian.h"
#include "framing/framedMessage.h"
#include "service/socketIO.h"
#include "sources/backupSourceStarter.h"
#include "streams/streamData.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

using uniString::utf8;

namespace {

// The wake-up of a reader that has no inactivity limit: any positive value serves, the socket wakes it first.
constexpr int idleWakeWithoutLimit = 60;

} // namespace

int protocol_mrdx2Source::inactivityLimit() const {
    // Until standby an encoder that says nothing is let go even with the time-out off; once it feeds a
    // stream, only stream 1's own time-out applies.
    if (!m_streamData)
        return socketIO::inactivityLimit();
    return globalConfig().stream_autoDumpSourceTime(1);
}

uint16_t protocol_mrdx2Source::packetType() const {
    return m_recvBuffer.size() >= 4 ? readUint16BE(m_recvBuffer.data() + 2) : 0;
}

std::string protocol_mrdx2Source::payloadText() const {
    std::string text = payloadWholeText();
    return text.substr(0, text.find('\0'));
}

std::string protocol_mrdx2Source::payloadWholeText() const {
    const std::size_t at = framedMessage::headerSize;
    if (m_recvBuffer.size() <= at)
        return std::string();
    const std::size_t length =
        std::min<std::size_t>(readUint16BE(m_recvBuffer.data() + 4), m_recvBuffer.size() - at);
    std::string text(m_recvBuffer.begin() + static_cast<std::ptrdiff_t>(at),
                     m_recvBuffer.begin() + static_cast<std::ptrdiff_t>(at + length));
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

runnable::timeSliceResult protocol_mrdx2Source::readPacketThen(state_t next) {
    m_recvBuffer.clear();
    m_state = &protocol_mrdx2Source::state_GetPacket;
    m_nextState = next;
    timeSliceResult r;
    r.readSockets.insert(m_socket);
    r.timeoutSeconds = std::max(inactivityLimit(), 0);
    if (!m_received.holding()) {
        m_budget.restart();
        return r;
    }
    // Messages that came with the last block are cut before the socket is waited on, within the share.
    m_budget.take(0);
    return m_budget.spent(sliceShare()) ? m_budget.yield(r) : again();
}

std::size_t protocol_mrdx2Source::sliceShare() const {
    return sliceBudget::shareOfRing(m_streamData ? m_streamData->getBufferSize() : 0);
}

runnable::timeSliceResult protocol_mrdx2Source::waitForPacket(int limit, long now) const {
    timeSliceResult r;
    r.readSockets.insert(m_socket);
    long wait = idleWakeWithoutLimit;
    if (limit > 0)
        wait = std::max(1L, limit - (now - m_lastActivity));
    if (m_loginStarted != 0)
        wait = std::min(wait, headTimeLeft(m_loginStarted));
    r.timeoutSeconds = static_cast<int>(wait);
    return r;
}

runnable::timeSliceResult protocol_mrdx2Source::state_GetPacket() {
    const bool debug = debugging();
    const int limit = inactivityLimit();
    const long now = monotonicClock::seconds();

    if (limit > 0 && now - m_lastActivity >= limit) {
        // A hung encoder is lost as surely as one that left: its backup takes over.
        handOverToBackup();
        if (debug)
            throwEx<std::runtime_error>(m_logPrefix + "Timeout waiting for data (" + stringUtil::tos(now) +
                                        " " + stringUtil::tos(m_lastActivity) + " [" +
                                        stringUtil::tos(now - m_lastActivity) + "] )");
        throwEx<std::runtime_error>(utf8());
    }
    // The cipher exchange and the login are timed from their first byte, however slowly they drip.
    if (m_loginStarted != 0)
        checkHeadTime(m_loginStarted, m_logPrefix);

    const std::size_t maxMessage = m_configData.maxPayloadSize + framedMessage::overhead;
    const std::size_t share = sliceShare();
    for (;;) {
        const framedMessageCutter::cut cut = m_received.cutInto(m_recvBuffer, maxMessage);
        if (cut == framedMessageCutter::cut::whole) {
            m_state = m_nextState;
            return again();
        }
        if (cut == framedMessageCutter::cut::tooLarge) {
            m_endReported = true;
            throwRefusal(m_logPrefix, "Mrdx packet is too large",
                         " [got: " + stringUtil::tos(m_recvBuffer.size()) +
                             " bytes, max: " + stringUtil::tos(maxMessage) + " bytes]");
        }
        // The share is spent: the rest waits for the next pass, not for the socket.
        if (m_budget.spent(share))
            return m_budget.yield(waitForPacket(limit, now));

        // A whole block, so a peer out of step is scanned for its next sync byte block by block.
        const std::size_t want =
            std::min(m_loginStarted != 0 ? m_loginReceive : receiveLimit, m_budget.left(share));
        const ssize_t n = ::recv(m_socket, m_received.blockSpace(want), want, 0);
        m_received.received(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0) {
            if (static_cast<std::size_t>(n) == want && m_loginReceive < receiveLimit)
                m_loginReceive = std::min(receiveLimit, 2 * m_loginReceive);
            bandWidth::updateAmount(bandWidth::SOURCE_V2_RECV, static_cast<uint64_t>(n));
            m_lastActivity = monotonicClock::seconds();
            m_budget.take(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            handOverToBackup();
            if (debug)
                throwEx<std::runtime_error>(m_logPrefix + "Remote socket closed while waiting for data.");
            throwEx<std::runtime_error>(utf8());
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            m_budget.restart();
            return waitForPacket(limit, now);
        }
        // A connection torn down under it is lost like one closed: its backup takes over.
        handOverToBackup();
        if (debug)
            throwEx<std::runtime_error>(m_logPrefix + "Socket error while waiting for data. " +
                                        socketErrString(e));
        throwEx<std::runtime_error>(utf8());
    }
}

runnable::timeSliceResult protocol_mrdx2Source::state_SendBuffer() {
    debugLine("state_SendBuffer");
    return connectionStates::state_SendBuffer();
}

void protocol_mrdx2Source::loadAndSendMsg(const std::string &text, int type, state_t next) {
    // The text's own terminating zero byte travels as the last payload byte.
    const std::size_t length = text.size() + 1;
    // Every reply is a short text; only what was framed is sent, so a length field never lies.
    m_outMessage.clear();
    formMessageChunk(
        reinterpret_cast<const unsigned char *>(text.c_str()), length,
        std::min<std::size_t>(m_configData.maxPayloadSize, outBufferSize - framedMessage::overhead),
        static_cast<unsigned short>(type), m_outMessage);
    const unsigned long size = static_cast<unsigned long>(m_outMessage.size());
    bandWidth::updateAmount(bandWidth::SOURCE_V2_SENT, size);
    sendExternalThen(m_outMessage.data(), size, next);
    m_state = &protocol_mrdx2Source::state_SendBuffer;
}

runnable::timeSliceResult protocol_mrdx2Source::reply(const std::string &text, int type, state_t next) {
    loadAndSendMsg(text, type, next);
    timeSliceResult r;
    r.writeSockets.insert(m_socket);
    return r;
}

void protocol_mrdx2Source::handOverToBackup() {
    // Before the login names a stream there is nothing to hand over.
    if (m_endReported || m_streamID == 0 || !backupSourceStarter::available())
        return;
    const auto backups = globalConfig().getBackupConfigs(m_streamID);
    if (backups.empty())
        return;

    m_endReported = true;
    if (m_streamData)
        m_streamData->clearCachedMetadata();
    sourceStreamRelease::giveStreamBack(m_logPrefix, m_streamData);
    logInfo(m_logPrefix + "Quorvane 2 source disconnected - trying source backup.");
    startBackupSource(backups.front(), std::max(m_configData.avgBitrate, m_configData.maxBitrate),
                      m_configData.mimeType);
}
