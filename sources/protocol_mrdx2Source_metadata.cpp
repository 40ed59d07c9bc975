// protocol_mrdx2Source: title metadata and artwork reassembled from their fragments. One slot per message
// type collects fragments until all of a message's span are there, then the stream gets the joined message
// once. Malformed fragments are logged and dropped without touching a slot; nothing is ever answered. The
// slots of a connection are bounded by m_metadataLimits: past a limit the oldest slots are given up.
#include "sources/protocol_mrdx2Source.h"

#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "framing/bigEndian.h"

#include <cstdint>
#include <string>

using uniString::utf8;

namespace {

constexpr std::size_t fragmentHeaderSize = 6; // id, span, index
// Set for artwork of the current title, clear for artwork of the stream; the low byte names the
// image format separately. Type 0x4101 is therefore playing artwork in PNG.
constexpr uint16_t playingArtBit = 0x100;

// state_StreamData passes on types 0x3000 to 0x4FFF only, so whatever is not a title here is
// artwork from 0x4000 up.
bool isTitle(uint16_t type) { return type >= 0x3000 && type <= 0x3FFF; }

// Serves the log line only; an unknown format is still delivered to the stream.
const char *artworkMimeText(uint16_t type) {
    switch (type & 0xFF) {
    case 0:
        return "image/jpeg";
    case 1:
        return "image/png";
    case 2:
        return "image/bmp";
    case 3:
        return "image/gif";
    default:
        return "unknown";
    }
}

} // namespace

// Takes one fragment: checks its header, finds the slot of its type, asks the limits for room,
// stores the data and delivers once the span is complete. Header checks come first, so a malformed
// fragment cannot disturb a message being collected.
void protocol_mrdx2Source::metadataFragment(uint16_t type, const unsigned char *payload, std::size_t length) {
    const bool debug = debugging();
    const std::string hexType = stringUtil::tohex(type);
    if (debug)
        logDebug(m_logPrefix + "Cacheable metadata received type=0x" + hexType);
    // Shared by both header checks, so the limiter counts them as one kind of complaint.
    const char *bad = "Badly formed metadata packet";
    // Exactly 6 bytes is valid: a fragment without data. With a span of 1 that makes an empty
    // message, which for artwork means clearing it.
    if (length < fragmentHeaderSize) {
        if (m_complaints.admit(m_logPrefix, bad))
            logError(m_logPrefix + "Badly formed metadata packet type=0x" + hexType +
                     " content of packet is too small payloadsize=" + stringUtil::tos(length));
        return;
    }
    // Three big-endian numbers: the bytes 00 07 00 02 00 01 mean id 7, span 2, index 1. The id is
    // only used in log lines and does not select the slot.
    const uint16_t id = readUint16BE(payload);
    const uint16_t span = readUint16BE(payload + 2);
    const uint16_t index = readUint16BE(payload + 4);
    // Indexes count from 1. This check keeps index - 1 below both span and maxSpan when it is used
    // to pick the fragment.
    if (span < 1 || span > metadataFragmentRecord::maxSpan || index < 1 || index > span) {
        if (m_complaints.admit(m_logPrefix, bad))
            logError(m_logPrefix + "Badly formed metadata packet type=0x" + hexType +
                     " id=" + stringUtil::tos(id) + " span=" + stringUtil::tos(span) +
                     " index=" + stringUtil::tos(index));
        return;
    }

    // The stream ID never changes on a connection, so each type has exactly one slot.
    const uint32_t key = static_cast<uint32_t>(type) << 16 | static_cast<uint32_t>(m_streamID & 0xFFFF);
    metadataEntry_t &slot = m_metadataSlots[type][key];
    // A different span cannot belong to the message being collected, so the slot starts over. The
    // limits are told as well, to keep their account in step with what the slot holds.
    if (slot.span != span) {
        if (debug)
            logDebug(m_logPrefix + "Cacheable metadata reset due to span change [" + stringUtil::tos(span) +
                     "," + stringUtil::tos(slot.span) + "]");
        slot.reset();
        m_metadataLimits.restarted(key);
        slot.span = span;
    }
    metadataEntry_t::fragment &fragment = slot.fragments[index - 1];
    if (fragment.present) {
        debugLine("Cacheable metadata reset due to duplicate fragment");
        slot.reset();
        m_metadataLimits.restarted(key);
    }

    const std::size_t dataLength = length - fragmentHeaderSize;
    // Room is asked for before the data is stored, so older slots are given up first. The header
    // bytes are not part of the count.
    const metadataReassemblyLimits::admission room = m_metadataLimits.admit(key, dataLength);
    if (room.firstOverflow)
        logWarning(m_logPrefix + metadataReassemblyLimits::overflowText);
    // slot and fragment are still used after this loop, so the dropped keys must not include the
    // current one.
    for (uint32_t dropped : room.dropped)
        m_metadataSlots[static_cast<unsigned short>(dropped >> 16)].erase(dropped);
    if (!room.fits) {
        // Cannot happen with framed payloads (32 of them stay far below the byte limit); never grow past it.
        m_metadataSlots[type].erase(key);
        m_metadataLimits.closed(key);
        return;
    }

    fragment.present = true;
    fragment.data.insert(fragment.data.end(), payload + fragmentHeaderSize, payload + length);
    ++slot.received;
    // Fragments may arrive in any order: with a span of 3, indexes 3, 1, 2 complete on the third.
    // Delivery erases the slot, so slot and fragment must not be touched after this call.
    if (slot.received == slot.span)
        deliverMetadata(type, key, id);
}

void protocol_mrdx2Source::deliverMetadata(uint16_t type, uint32_t key, uint16_t id) {
    auto &slots = m_metadataSlots[type];
    const auto entry = slots.find(key);
    // Data and span are copied out first, because erasing the entry makes it unusable.
    const std::vector<unsigned char> joined = entry->second.joined();
    const uint16_t span = entry->second.span;
    slots.erase(entry);
    m_metadataLimits.closed(key);

    // Comes before the logging, as the title line below reads the current song back from the
    // stream.
    m_streamData->addV2Metadata(type, joined);

    const std::string hexType = stringUtil::tohex(type);
    const bool artwork = !isTitle(type);
    // With debugging on, each complete message is logged without the limiter, and a title with its
    // full text. Artwork is binary, so only its size is shown.
    if (debugging()) {
        utf8 line = m_logPrefix + "Got complete metadata message type=0x" + hexType + " [" +
                    stringUtil::tos(joined.size()) + " bytes] id=" + stringUtil::tos(id) +
                    " span=" + stringUtil::tos(span);
        if (!artwork)
            line += utf8(" content=\n") + logSafeText(utf8(joined.begin(), joined.end()));
        logInfo(line);
    } else if (!artwork) {
        // The stream is asked for its song only if the line will be written.
        if (m_complaints.admit(m_logPrefix, "Title update", complaintLimiter::severity::info)) {
            streamData::streamInfo info;
            streamData::extraInfo extra;
            streamData::getStreamInfo(m_streamID, info, extra);
            logInfo(m_logPrefix + "Title update [" + logExcerpt(info.currentSong, logTitleChars) + "]");
        }
    } else if (m_complaints.admit(m_logPrefix,
                                  (type & playingArtBit) ? "Playing artwork update" : "Stream artwork update",
                                  complaintLimiter::severity::info)) {
        const std::string word = (type & playingArtBit) ? "Playing" : "Stream";
        if (joined.empty())
            logInfo(m_logPrefix + word + " artwork cleared");
        else
            logInfo(m_logPrefix + word + " artwork update [mime=" + artworkMimeText(type) + ", " +
                    stringUtil::tos(joined.size()) + " bytes]");
    }
    // Empty artwork is a request to remove the cached image: 1 selects the playing artwork, 0 the
    // stream artwork.
    if (artwork && joined.empty())
        m_streamData->clearCachedArtwork((type & playingArtBit) ? 1 : 0);
}

// Slots and limits are emptied together; otherwise the limits would go on counting fragments that
// no longer exist. Used by the flush in both phases and by standby().
void protocol_mrdx2Source::clearMetadataSlots() {
    m_metadataSlots.clear();
    m_metadataLimits.clear();
}
