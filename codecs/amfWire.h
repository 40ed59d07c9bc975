// The byte forms the AMF codec reads and writes: big-endian doubles and 16-bit lengths, and the one length
// check every read makes first. Internal to codecs/; no state.
#pragma once

#include "foundation/exceptions.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace amfWire {

// Objects and ECMA arrays nest at most this deep, so hostile input cannot exhaust the stack.
constexpr int maxNesting = 64;
// The 16-bit length form cannot carry more; longer texts are refused rather than cut.
constexpr std::size_t maxStringBytes = 65535;

[[noreturn]] inline void fail(const uniString::utf8 &logPrefix, const char *text) {
    throwEx(logPrefix + text);
}

inline void putDouble(std::vector<unsigned char> &out, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(bits >> shift));
}

// The caller has checked that 8 bytes are left.
inline double takeDouble(const char *&cursor, int &remaining) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | static_cast<unsigned char>(cursor[i]);
    cursor += 8;
    remaining -= 8;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The caller has checked that 2 bytes are left.
inline unsigned takeLength16(const char *&cursor, int &remaining) {
    const unsigned length =
        (static_cast<unsigned char>(cursor[0]) << 8) | static_cast<unsigned char>(cursor[1]);
    cursor += 2;
    remaining -= 2;
    return length;
}

// A text (string value or property name) in the 16-bit length form.
inline void putText(std::vector<unsigned char> &out, const uniString::utf8 &text,
                    const uniString::utf8 &logPrefix) {
    if (text.size() > maxStringBytes)
        throwEx(logPrefix + "serialize" + " string too long " + std::to_string(text.size()));
    out.push_back(static_cast<unsigned char>(text.size() >> 8));
    out.push_back(static_cast<unsigned char>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace amfWire
