// metadataFragments::joinedData: walks "5A 00 TT TT LL LL payload 00" messages by their length fields.
#include "framing/metadataFragments.h"

#include "framing/bigEndian.h"
#include "framing/framedMessage.h"

namespace metadataFragments {

// Joins fragment data in the order the messages are stored; id, span and index are skipped, not
// compared. An incomplete message ends the walk and keeps what was joined before it.
std::string joinedData(const std::vector<unsigned char> &m) {
    std::string out;
    std::size_t at = 0;
    // The position never passes the end, so this unsigned subtraction can't wrap.
    while (m.size() - at >= framedMessage::overhead) {
        if (m[at] != framedMessage::syncByte)
            break;
        const std::size_t length = readUint16BE(m.data() + at + 4);
        if (m.size() - at < length + framedMessage::overhead)
            break;
        // A payload of 10 bytes adds its last 4; one below 6 adds nothing.
        if (length >= framedMessage::fragmentHeaderSize)
            out.append(reinterpret_cast<const char *>(m.data() + at + framedMessage::headerSize +
                                                      framedMessage::fragmentHeaderSize),
                       length - framedMessage::fragmentHeaderSize);
        at += length + framedMessage::overhead;
    }
    return out;
}

} // namespace metadataFragments
