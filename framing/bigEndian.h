// Big-endian reads and writes of the 16- and 32-bit fields of framed messages and cipher blocks.
// Raw byte helpers only: callers make sure the bytes are there.
#pragma once

#include <cstdint>

inline uint32_t readUint32BE(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void writeUint32BE(uint32_t value, unsigned char *out) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

inline uint16_t readUint16BE(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void writeUint16BE(uint16_t value, unsigned char *out) {
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}
