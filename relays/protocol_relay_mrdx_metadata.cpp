// protocol_relay_mrdx, metadata: title (0x3000-0x3FFF) and artwork (0x4000-0x4FFF) messages reassembled
// from their fragments, one record per message type and id, handed to the stream once complete. Malformed
// fragments are logged and skipped; nothing is answered. The records of a connection are bounded by
// m_metadataLimits: past a limit the oldest are given up.
#include "relays/protocol_relay_mrdx.h"

#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/bigEndian.h"
#include "framing/framedMessage.h"

using uniString::utf8;

namespace {

bool isTitle(uint16_t type) { return type >= 0x3000 && type <= 0x3FFF; }

} // namespace

void protocol_relay_mrdx::metadataFragment(uint16_t type, const unsigned char *payload, std::size_t length) {
    const char *bad = "Badly formed metadata packet";
    if (length <= 5) {
        if (m_complaints.admit(m_logPrefix, bad))
            logError(m_logPrefix + "Badly formed metadata packet type=" + stringUtil::tos(type) +
                     " content of packet is too small payloadsize=" + stringUtil::tos(length));
        return;
    }
    const uint16_t id = readUint16BE(payload);
    const uint16_t count = readUint16BE(payload + 2);
    const uint16_t index = readUint16BE(payload + 4);
    if (count < 1 || count > metadataFragmentRecord::maxSpan || index < 1 || index > count) {
        if (m_complaints.admit(m_logPrefix, bad))
            logError(m_logPrefix + "Badly formed metadata packet type=" + stringUtil::tos(type) +
                     " id=" + stringUtil::tos(id) + " span=" + stringUtil::tos(count) +
                     " index=" + stringUtil::tos(index));
        return;
    }

    const uint32_t key = static_cast<uint32_t>(type) << 16 | id;
    metadataEntry_t &entry = m_metadataEntries[key];
    if (entry.span != count) {
        entry.reset();
        m_metadataLimits.restarted(key);
        entry.span = count;
    }
    metadataEntry_t::fragment &fragment = entry.fragments[index - 1];
    // A repeated fragment starts the message again, with itself as its first piece.
    if (fragment.present) {
        entry.reset();
        m_metadataLimits.restarted(key);
    }

    const std::size_t dataLength = length - framedMessage::fragmentHeaderSize;
    const metadataReassemblyLimits::admission room = m_metadataLimits.admit(key, dataLength);
    if (room.firstOverflow)
        logWarning(m_logPrefix + metadataReassemblyLimits::overflowText);
    for (uint32_t dropped : room.dropped)
        m_metadataEntries.erase(dropped);
    if (!room.fits) {
        // Not reachable with framed payloads (32 fragments stay far below the byte limit); never grow past
        // it.
        m_metadataEntries.erase(key);
        m_metadataLimits.closed(key);
        return;
    }

    fragment.present = true;
    fragment.data.assign(payload + framedMessage::fragmentHeaderSize, payload + length);
    ++entry.received;
    if (entry.received == entry.span)
        deliverMetadata(type, key, id);
}

void protocol_relay_mrdx::deliverMetadata(uint16_t type, uint32_t key, uint16_t id) {
    const auto it = m_metadataEntries.find(key);
    const std::vector<unsigned char> joined = it->second.joined();
    const uint16_t count = it->second.span;
    m_metadataEntries.erase(it);
    m_metadataLimits.closed(key);

    m_stream->addV2Metadata(type, joined);

    if (debugging()) {
        utf8 line = m_logPrefix + "Got complete metadata message type=0x" + stringUtil::tohex(type) + " [" +
                    stringUtil::tos(joined.size()) + " bytes] id=" + stringUtil::tos(id) +
                    " span=" + stringUtil::tos(count);
        if (isTitle(type))
            line += utf8(" content=\n") + logSafeText(utf8(joined.begin(), joined.end()));
        logInfo(line);
    }
    if (isTitle(type) && m_complaints.admit(m_logPrefix, "Title update", complaintLimiter::severity::info)) {
        streamData::streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(m_sid, info, extra);
        logInfo(m_logPrefix + "Title update [" + logExcerpt(info.currentSong, logTitleChars) + "]");
    }
}
