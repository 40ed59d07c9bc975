// framedMessageCutter: the block of received bytes a framed reader (source or relay) has not cut into
// messages yet, and the cutting itself. Out of step, it finds the next sync byte with one scan of the block
// instead of a read per message header; it never holds more than the one block it was last given.
#pragma once

#include <cstddef>
#include <vector>

class framedMessageCutter {
public:
    enum class cut {
        whole,   // the message holds exactly one framed message
        more,    // everything held is used up: receive the next block
        tooLarge // the message grew past maxMessage bytes (it holds maxMessage + 1)
    };

    // Bytes received and not yet cut.
    bool holding() const noexcept { return m_at < m_block.size(); }
    // Room for the next block of up to size bytes; only while nothing is held.
    unsigned char *blockSpace(std::size_t size);
    // How many bytes of the room the receive filled (0: none).
    void received(std::size_t count);

    // Moves held bytes into message: when it is empty, everything before the next sync byte is dropped; then
    // at most the bytes its length field still asks for, so it never takes the start of the next one.
    cut cutInto(std::vector<unsigned char> &message, std::size_t maxMessage);

private:
    std::vector<unsigned char> m_block;
    std::size_t m_at = 0; // the first byte not cut yet
};
