// protocol_mrdx2Source: the data phase after standby. Each pass takes the one message in m_recvBuffer by
// type: audio and pass-through messages go to the stream whole (never copied), metadata fragments to the
// reassembly, intro and backup files are collected piece by piece, flush and terminate act at once. Nothing
// here ends the connection on bad input: a refused message is logged, answered where the protocol answers,
// and dropped. What is logged per message is shown a few times a minute, the rest counted (m_complaints).
#include "sources/protocol_mrdx2Source.h"

#include "config/config.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/bigEndian.h"
#include "framing/framedMessage.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

using uniString::utf8;

namespace {

// The MIME type an audio message names, for a source that sent none; empty for the other audio types.
const char *audioMimeType(uint16_t type) {
    switch (type) {
    case 0x7000:
        return "audio/mpeg";
    case 0x8001:
    case 0x8003:
        return "audio/aacp";
    case 0x8004:
        return "audio/ogg";
    default:
        return "";
    }
}

// The byte count of a start message, read as encoders write it (white space, a sign, digits up to the first
// other character; none is 0) and kept as 32 bits, so "-1" is 4294967295. tooLarge: beyond 32 bits either
// way, which no limit can accept.
uint32_t specialFileCount(const std::string &text, bool &tooLarge) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    uint64_t magnitude = 0;
    tooLarge = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[at] - '0');
        if (magnitude > UINT32_MAX) {
            tooLarge = true;
            return UINT32_MAX;
        }
    }
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                    : static_cast<uint32_t>(magnitude);
}

// The kind of the lines about one special file, as the complaint limiter counts them.
const char *specialFileKind(const std::string &word) {
    return word == "intro" ? "Intro file transfer" : "Backup file transfer";
}

} // namespace

runnable::timeSliceResult protocol_mrdx2Source::state_StreamDataGet() {
    debugLine("state_StreamDataGet");
    return readPacketThen(&protocol_mrdx2Source::state_StreamData);
}

runnable::timeSliceResult protocol_mrdx2Source::state_StreamData() {
    debugLine("state_StreamData");
    const uint16_t type = packetType();
    const unsigned char *payload = m_recvBuffer.data() + framedMessage::headerSize;
    // The reader hands over exactly one whole message, so its length field matches what is held.
    const std::size_t length = m_recvBuffer.size() - framedMessage::overhead;

    if (type == MSG_SPECIAL_FILE_START)
        return specialFileStart();
    if (type == MSG_SPECIAL_FILE_DATA) {
        specialFilePiece(payload, length);
    } else if (type == MSG_FLUSH_METADATA) {
        if (m_complaints.admit(m_logPrefix, "Flush cached metadata", complaintLimiter::severity::info))
            logInfo(m_logPrefix + "Flush cached metadata");
        m_streamData->clearCachedMetadata();
        clearMetadataSlots();
        return reply("ACK", type, &protocol_mrdx2Source::state_StreamDataGet);
    } else if (type == MSG_TERMINATE) {
        logInfo(m_logPrefix + "Terminate");
        return finished();
    } else if (type >= 0x3000 && type <= 0x4FFF) {
        metadataFragment(type, payload, length);
    } else if (type >= 0x5000 && type <= 0x6FFF) {
        debugLine("Pass thru metadata");
        m_streamData->writeV2PassThroughPacket(m_recvBuffer);
    } else if (type >= 0x7000) {
        audioMessage(type);
    } else {
        if (m_complaints.admit(m_logPrefix, "Unknown or out of sequence packet"))
            logError(m_logPrefix + "Unknown or out of sequence packet " + stringUtil::tos(type));
        if (type < 0x2000)
            return reply("NAK:Unsupported packet type", type, &protocol_mrdx2Source::state_StreamDataGet);
    }
    return readPacketThen(&protocol_mrdx2Source::state_StreamData);
}

runnable::timeSliceResult protocol_mrdx2Source::specialFileStart() {
    const int type = MSG_SPECIAL_FILE_START;
    const state_t next = &protocol_mrdx2Source::state_StreamDataGet;
    const std::string text = payloadText();
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        if (m_complaints.admit(m_logPrefix, "Bad mrdx packet"))
            logError(m_logPrefix + "Bad mrdx packet " + stringUtil::tos(type) + ". Parse error.");
        return reply("NAK:Parse Error", type, next);
    }
    const std::string word = stringUtil::toLower(text.substr(0, colon));
    if (word != "intro" && word != "backup") {
        // A transfer that runs goes on: its pieces still complete it.
        if (m_complaints.admit(m_logPrefix, "Bad mrdx packet"))
            logError(m_logPrefix + "Bad mrdx packet " + stringUtil::tos(type) + " Special file type (" +
                     logExcerpt(utf8(word)) + ") is not supported");
        return reply("NAK:Type Error", type, next);
    }
    m_specialFileType = word;

    bool tooLarge = false;
    m_specialFileBytesLeft = specialFileCount(text.substr(colon + 1), tooLarge);
    if (tooLarge || m_specialFileBytesLeft > globalConfig().maxSpecialFileSize()) {
        if (m_complaints.admit(m_logPrefix, "Bad special file size"))
            logError(m_logPrefix + "Bad special file size " + stringUtil::tos(m_specialFileBytesLeft) +
                     ". Parse error.");
        m_specialFileBytesLeft = 0;
        return reply("NAK:Size Error", type, next);
    }

    // A start while a transfer runs begins it again.
    m_specialFileBuffer.clear();
    const bool shown = m_complaints.admit(m_logPrefix, specialFileKind(word), complaintLimiter::severity::info);
    if (m_specialFileBytesLeft == 0) {
        if (shown)
            logInfo(m_logPrefix + "Clearing " + word + " file.");
        storeSpecialFile(m_specialFileBuffer);
    } else if (shown) {
        logInfo(m_logPrefix + "Beginning " + word + " file transfer of size " +
                stringUtil::tos(m_specialFileBytesLeft) + " bytes.");
    }
    return reply("ACK", type, next);
}

void protocol_mrdx2Source::specialFilePiece(const unsigned char *bytes, std::size_t length) {
    if (m_specialFileBytesLeft == 0)
        return;
    if (length > m_specialFileBytesLeft) {
        if (m_complaints.admit(m_logPrefix, "Received too many bytes during special file transfer",
                               complaintLimiter::severity::warning))
            logWarning(m_logPrefix + "Received too many bytes during special file transfer for " +
                       m_specialFileType + ". Data will be truncated");
        length = m_specialFileBytesLeft;
    }
    m_specialFileBuffer.insert(m_specialFileBuffer.end(), bytes, bytes + length);
    m_specialFileBytesLeft -= static_cast<uint32_t>(length);
    if (m_specialFileBytesLeft != 0)
        return;

    storeSpecialFile(m_specialFileBuffer);
    m_specialFileBuffer.clear();
    m_specialFileBuffer.shrink_to_fit(); // up to maxspecialfilesize: not kept for the connection's life
    std::string kind = m_specialFileType;
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
    if (m_complaints.admit(m_logPrefix, specialFileKind(m_specialFileType), complaintLimiter::severity::info))
        logInfo(m_logPrefix + kind + " file transfer complete.");
}

void protocol_mrdx2Source::storeSpecialFile(const std::vector<unsigned char> &bytes) {
    streamData::specialFileData &holder =
        m_specialFileType == "intro" ? m_streamData->getIntroFile() : m_streamData->getBackupFile();
    const int dataType = m_streamData->getDataType();
    const int maxPayload = m_streamData->getMaxPayloadSize();
    holder.setData(bytes, static_cast<unsigned>(maxPayload), static_cast<unsigned>(dataType));
}

void protocol_mrdx2Source::audioMessage(uint16_t type) {
    // A source that named no MIME type gets the one its first audio type implies.
    if (m_configData.mimeType.empty()) {
        m_configData.mimeType = utf8(audioMimeType(type));
        if (!m_configData.mimeType.empty())
            m_streamData->setContentType(m_configData.mimeType);
    }
    m_streamData->writeV2SourceData(m_recvBuffer);
}
