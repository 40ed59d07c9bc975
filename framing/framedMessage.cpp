// Builders of framed messages: whole messages, chunks into a vector or a fixed buffer, metadata fragments.
// They never read the network; a payload above 16377 bytes is refused or cut, never framed with a wrong
// length.
#include "framing/framedMessage.h"

#include "framing/bigEndian.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Writes the 6-byte header, count payload bytes and the trailer at out; count is at most 16377.
void writeMessage(const unsigned char *payload, size_t count, unsigned short type, unsigned char *out) {
    out[0] = framedMessage::syncByte;
    out[1] = 0;
    writeUint16BE(type, out + 2);
    writeUint16BE(static_cast<uint16_t>(count), out + 4);
    if (count)
        std::memcpy(out + framedMessage::headerSize, payload, count);
    out[framedMessage::headerSize + count] = 0;
}

void appendMessage(const unsigned char *payload, size_t count, unsigned short type,
                   std::vector<unsigned char> &out) {
    size_t start = out.size();
    out.resize(start + count + framedMessage::overhead);
    writeMessage(payload, count, type, out.data() + start);
}

} // namespace

void formMessage(const unsigned char *payload, size_t length, unsigned short type,
                 std::vector<unsigned char> &out) {
    if (length > framedMessage::maxPayload)
        throw std::runtime_error("formMessage message payload " + std::to_string(length) + " is too big");
    appendMessage(payload, length, type, out);
}

size_t formMessageChunk(const unsigned char *payload, size_t length, size_t maxPayload, unsigned short type,
                        std::vector<unsigned char> &out) {
    // The length field is 16 bits wide and readers stop at 16377; a larger limit would make it lie.
    maxPayload = std::min(maxPayload, framedMessage::maxPayload);
    if (maxPayload == 0)
        return length;
    size_t count = std::min(length, maxPayload);
    appendMessage(payload, count, type, out);
    return length - count;
}

size_t formMessageChunkToBuffer(const unsigned char *payload, size_t length, size_t maxPayload,
                                unsigned short type, unsigned char *buffer, size_t bufferSize) {
    if (bufferSize < framedMessage::overhead)
        return length;
    size_t limit = std::min({maxPayload, bufferSize - framedMessage::overhead, framedMessage::maxPayload});
    if (limit == 0)
        return length;
    size_t count = std::min(length, limit);
    writeMessage(payload, count, type, buffer);
    return length - count;
}

void formMetadataMessages(const unsigned char *payload, size_t length, unsigned short type, size_t maxPayload,
                          std::vector<unsigned char> &out, unsigned short id) {
    if (length == 0)
        return;
    maxPayload = std::min(maxPayload, framedMessage::maxPayload);
    if (maxPayload <= framedMessage::fragmentHeaderSize)
        throw std::runtime_error("formMetadataMessages maximum payload " + std::to_string(maxPayload) +
                                 " leaves no room for metadata");
    const size_t capacity = maxPayload - framedMessage::fragmentHeaderSize;
    const size_t span = length / capacity + (length % capacity ? 1 : 0);
    if (span > 0xFFFF)
        throw std::runtime_error("formMetadataMessages metadata payload " + std::to_string(length) +
                                 " needs more than 65535 fragments");

    // Checked above, so no fragment can make formMessage throw half-way through.
    out.reserve(out.size() + length + span * (framedMessage::fragmentHeaderSize + framedMessage::overhead));
    std::vector<unsigned char> fragment;
    fragment.reserve(maxPayload);
    size_t offset = 0;
    for (uint16_t index = 1; offset < length; ++index) {
        const size_t count = std::min(length - offset, capacity);
        fragment.resize(framedMessage::fragmentHeaderSize + count);
        writeUint16BE(id, fragment.data());
        writeUint16BE(static_cast<uint16_t>(span), fragment.data() + 2);
        writeUint16BE(index, fragment.data() + 4);
        std::memcpy(fragment.data() + framedMessage::fragmentHeaderSize, payload + offset, count);
        formMessage(fragment.data(), fragment.size(), type, out);
        offset += count;
    }
}
