// protocol_mrdx2Source: construction from the sniffed cipher request, the cipher reply, the close state and
// the destructor that ends every attachment exactly once. The cipher key only hides the login fields on the
// wire; nothing here treats it as a credential.
#include "sources/protocol_mrdx2Source.h"
#include "sources/sourceStreamRelease.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/bigEndian.h"
#include "framing/framedMessage.h"
#include "service/logPrefix.h"

#include <cstring>

using uniString::utf8;

protocol_mrdx2Source::protocol_mrdx2Source(socketOps::tSOCKET s, const utf8 &hostName, const utf8 &address,
                                           int port, const unsigned char *firstBytes, std::size_t count,
                                           long firstByteTime)
    : connectionStates(s, srcAddrLogString(address, port)), m_srcHostName(hostName), m_srcAddress(address),
      m_srcPort(port), m_loginStarted(firstByteTime > 0 ? firstByteTime : m_lastActivity),
      m_preLogin(preLoginLog::sourceTag, address) {
    m_configData.maxPayloadSize = framedMessage::maxPayload;
    debugLine("protocol_mrdx2Source");
    // Held back while its kind is out of room, until the login tells a source from a flood.
    m_preLogin.hold(preLoginLog::severity::info, m_logPrefix, "Quorvane 2 source connection starting.");
    if (count > initialPacketLimit) {
        // No object results: the base closes the socket as the exception leaves.
        m_endReported = true;
        throwEx<std::runtime_error>(m_preLogin.thrown(m_logPrefix, "Initial data packet too large",
                                                      " (" + stringUtil::tos(count) + ")"));
    }
    bandWidth::updateAmount(bandWidth::SOURCE_V2_RECV, count);
    m_recvBuffer.assign(firstBytes, firstBytes + count);
    m_state = &protocol_mrdx2Source::state_SendCrypto;

    m_cipherKey = globalConfig().mrdxCipherKey();
    if (m_cipherKey.empty())
        m_cipherKey = utf8(defaultCipherKey);
}

utf8 protocol_mrdx2Source::name() const { return utf8("protocol_mrdx2Source"); }

bool protocol_mrdx2Source::debugging() const { return globalConfig().mrdx2SourceDebug(); }

void protocol_mrdx2Source::debugLine(const char *text) const {
    if (debugging())
        logDebug(m_logPrefix + text);
}

runnable::timeSliceResult protocol_mrdx2Source::timeSlice() {
    // What a flood left out is told within a minute, also when the flood has stopped.
    m_complaints.sumUp(monotonicClock::seconds());
    if (m_streamData && m_streamData->isDead())
        return finished();
    timeSliceResult result;
    try {
        result = runState();
    } catch (const peerRefusal &refusal) {
        // Before the login its text is limited across connections.
        if (!m_preLogin.admits(preLoginLog::severity::error, refusal.kind()))
            throwEx<std::runtime_error>(utf8());
        throw;
    }
    // After the slice, so a stream taken in it is covered too.
    if (m_streamData) {
        m_streamData->noteFeederWorker(workerSignal::current());
        m_streamData->sumUpIntakeComplaints(m_logPrefix);
    }
    return result;
}

runnable::timeSliceResult protocol_mrdx2Source::refuseOutOfSequence(const char *expected) {
    m_endReported = true;
    const uint16_t type = packetType();
    m_preLogin.line(preLoginLog::severity::error, m_logPrefix, "Out of sequence mrdx packet",
                    ". Got " + stringUtil::tos(type) + " but expected " + expected);
    return reply("NAK:2.1:Sequence Error", type, &protocol_mrdx2Source::state_CloseConnection);
}

runnable::timeSliceResult protocol_mrdx2Source::state_SendCrypto() {
    debugLine("state_SendCrypto");
    if (packetType() != MSG_CIPHER)
        return refuseOutOfSequence("4105");

    // "2.1" and a zero byte; for a bare "2.1" that byte is the trailer.
    const std::size_t at = framedMessage::headerSize;
    const bool versionOK = m_recvBuffer.size() >= at + 4 && readUint16BE(m_recvBuffer.data() + 4) >= 3 &&
                           std::memcmp(m_recvBuffer.data() + at, "2.1", 3) == 0 && m_recvBuffer[at + 3] == 0;
    if (!versionOK) {
        // Not the end: the encoder may still log in, and the line is logged then.
        m_preLogin.hold(preLoginLog::severity::error, m_logPrefix, "Cipher request has bad version",
                        " (" + logExcerpt(utf8(payloadText())) + ")");
        return reply("NAK:Version Error", MSG_CIPHER, &protocol_mrdx2Source::state_ConfirmPasswordGet);
    }
    return reply("ACK:" + m_cipherKey.toStdString(), MSG_CIPHER,
                 &protocol_mrdx2Source::state_ConfirmPasswordGet);
}

runnable::timeSliceResult protocol_mrdx2Source::state_ConfirmPasswordGet() {
    debugLine("state_ConfirmPasswordGet");
    return readPacketThen(&protocol_mrdx2Source::state_ConfirmPassword);
}

runnable::timeSliceResult protocol_mrdx2Source::state_CloseConnection() {
    debugLine("state_CloseConnection");
    return finished();
}

protocol_mrdx2Source::~protocol_mrdx2Source() {
    debugLine("~protocol_mrdx2Source");
    sourceStreamRelease::giveStreamBack(m_logPrefix, m_streamData);
    socketOps::closeAndInvalidate(m_socket);
    if (!m_endReported)
        m_preLogin.line(preLoginLog::severity::info, m_logPrefix, "Quorvane 2 source disconnected.");
}
