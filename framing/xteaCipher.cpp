// XTEA decipher of hexadecimal text for the framed login. Reads only the hexLength and keyLength bytes given;
// malformed text deciphers to other bytes, never to an error, and the login comparison then fails.
#include "framing/xteaCipher.h"

#include "foundation/stringUtil.h"
#include "framing/bigEndian.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t keyBytes = 16;
constexpr size_t blockDigits = 16;
constexpr size_t wordDigits = 8;

// The leading hex digits of one 8-character group; the scan stops at the group's end, so a short or
// malformed group never borrows digits from the next one. No leading digit gives 0.
uint32_t parseWord(const unsigned char *group) {
    uint32_t value = 0;
    for (size_t i = 0; i < wordDigits; ++i) {
        int digit = stringUtil::hexDigitValue(group[i]);
        if (digit < 0)
            break;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

void decipherBlock(uint32_t v[2], const uint32_t k[4]) {
    const uint32_t delta = 0x9E3779B9;
    uint32_t v0 = v[0], v1 = v[1], sum = 0xC6EF3720;
    for (int cycle = 0; cycle < 32; ++cycle) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
        sum -= delta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void appendWord(uint32_t word, uniString::utf8 &out) {
    unsigned char bytes[4];
    writeUint32BE(word, bytes);
    for (unsigned char b : bytes) {
        if (b == 0)
            break;
        out.push_back(b);
    }
}

} // namespace

uniString::utf8 xteaDecipherHex(const unsigned char *hexText, size_t hexLength, const unsigned char *key,
                                size_t keyLength) {
    uniString::utf8 result;
    if (hexLength == 0)
        return result;

    unsigned char keyBuffer[keyBytes] = {};
    if (keyLength)
        std::memcpy(keyBuffer, key, keyLength < keyBytes ? keyLength : keyBytes);
    const uint32_t k[4] = {readUint32BE(keyBuffer), readUint32BE(keyBuffer + 4), readUint32BE(keyBuffer + 8),
                           readUint32BE(keyBuffer + 12)};

    for (size_t offset = 0; offset < hexLength; offset += blockDigits) {
        // The last block is padded with '0' digits when the text is not a whole number of blocks.
        unsigned char group[blockDigits];
        std::memset(group, '0', blockDigits);
        size_t have = hexLength - offset < blockDigits ? hexLength - offset : blockDigits;
        std::memcpy(group, hexText + offset, have);

        uint32_t v[2] = {parseWord(group), parseWord(group + wordDigits)};
        decipherBlock(v, k);
        appendWord(v[0], result);
        appendWord(v[1], result);
    }
    return result;
}
