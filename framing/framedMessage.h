// The framed message layout "5A 00 TT TT LL LL payload 00" and the builders every framed byte stream uses.
// Builders only write; they never emit a length field that disagrees with the bytes that follow it.
#pragma once

#include <cstddef>
#include <vector>

namespace framedMessage {
inline constexpr unsigned char syncByte = 0x5A;
// sync, second byte, type and length in front of the payload
inline constexpr size_t headerSize = 6;
// header plus the trailing zero byte
inline constexpr size_t overhead = headerSize + 1;
inline constexpr size_t maxPayload = 16377;
inline constexpr size_t maxMessage = maxPayload + overhead;
// id, span and index in front of each metadata fragment's data
inline constexpr size_t fragmentHeaderSize = 6;
} // namespace framedMessage

// Appends one whole message; throws std::runtime_error (appending nothing) above 16377 payload bytes.
void formMessage(const unsigned char *payload, size_t length, unsigned short type,
                 std::vector<unsigned char> &out);

// Appends one message with the first min(length, maxPayload) bytes; returns the bytes left over.
size_t formMessageChunk(const unsigned char *payload, size_t length, size_t maxPayload, unsigned short type,
                        std::vector<unsigned char> &out);

// Writes one message at the start of buffer with min(length, maxPayload, bufferSize - 7) bytes;
// returns the bytes left over (all of them when nothing fits).
size_t formMessageChunkToBuffer(const unsigned char *payload, size_t length, size_t maxPayload,
                                unsigned short type, unsigned char *buffer, size_t bufferSize);

// Cuts a metadata payload into fragments of maxPayload - 6 data bytes, each appended as one message.
// Throws std::runtime_error (appending nothing) when maxPayload leaves no room for data or the
// payload would need more than 65535 fragments.
void formMetadataMessages(const unsigned char *payload, size_t length, unsigned short type, size_t maxPayload,
                          std::vector<unsigned char> &out, unsigned short id);
