// base64 encoding (RFC 4648 alphabet, "=" padding). There is no decoder:
// the server only ever writes base64 (credentials it sends upstream).
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <iterator>
#include <type_traits>

namespace base64 {

extern const char alphabet[65];

// Any range of byte-sized values; each is taken as an unsigned byte.
template <typename It> uniString::utf8 encode(It first, It last) {
    static_assert(sizeof(typename std::iterator_traits<It>::value_type) == 1, "encode takes bytes");
    uniString::utf8 out;
    unsigned int accumulator = 0; // holds only the pending bits (fewer than 6 between bytes)
    int bits = 0;
    for (; first != last; ++first) {
        accumulator = (accumulator << 8) | static_cast<unsigned char>(*first);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(static_cast<unsigned char>(alphabet[(accumulator >> bits) & 63]));
        }
        accumulator &= (1u << bits) - 1;
    }
    if (bits == 4) {
        out.push_back(static_cast<unsigned char>(alphabet[(accumulator << 2) & 63]));
        out.push_back('=');
    } else if (bits == 2) {
        out.push_back(static_cast<unsigned char>(alphabet[(accumulator << 4) & 63]));
        out += "==";
    }
    return out;
}

uniString::utf8 encode(const void *data, std::size_t length);
uniString::utf8 encode(const uniString::utf8 &text);

} // namespace base64
