// framedMessageCutter: cutting held blocks into framed messages, with the resync scan and the size check.
#include "sources/framedMessageCutter.h"

#include "framing/bigEndian.h"
#include "framing/framedMessage.h"

#include <algorithm>
#include <cstring>

unsigned char *framedMessageCutter::blockSpace(std::size_t size) {
    m_block.resize(size);
    m_at = 0;
    return m_block.data();
}

void framedMessageCutter::received(std::size_t count) {
    m_block.resize(std::min(count, m_block.size()));
    m_at = 0;
}

framedMessageCutter::cut framedMessageCutter::cutInto(std::vector<unsigned char> &message,
                                                      std::size_t maxMessage) {
    while (m_at < m_block.size()) {
        if (message.empty()) {
            // Out of step: bytes are dropped until a sync byte starts a message.
            const void *sync =
                std::memchr(m_block.data() + m_at, framedMessage::syncByte, m_block.size() - m_at);
            if (!sync)
                break;
            m_at = static_cast<std::size_t>(static_cast<const unsigned char *>(sync) - m_block.data());
        }
        const std::size_t have = message.size();
        // Up to the announced end of the message, or one byte past the largest allowed one.
        const std::size_t target =
            have < framedMessage::headerSize
                ? framedMessage::headerSize
                : std::min<std::size_t>(readUint16BE(message.data() + 4) + framedMessage::overhead,
                                        maxMessage + 1);
        const std::size_t take = std::min(target - have, m_block.size() - m_at);
        message.insert(message.end(), m_block.begin() + static_cast<std::ptrdiff_t>(m_at),
                       m_block.begin() + static_cast<std::ptrdiff_t>(m_at + take));
        m_at += take;

        const std::size_t size = message.size();
        if (size > maxMessage)
            return cut::tooLarge;
        if (size >= framedMessage::headerSize &&
            size == readUint16BE(message.data() + 4) + framedMessage::overhead)
            return cut::whole;
    }
    m_block.clear();
    m_at = 0;
    return cut::more;
}
