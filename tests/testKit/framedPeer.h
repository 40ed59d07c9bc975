// Test-only encoder side of the framed source protocol, shared by the unit, end-to-end and fuzz tests:
// message bytes, the server's reply form and the login fields enciphered as a sender does it. Written from
// the published XTEA reference encipher, independent of the server's decipher.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace testKit {

// 5A 00, the type and the payload length (big-endian), the payload, 00.
inline std::string framedMessage(uint16_t type, const std::string &payload) {
    std::string m;
    m += '\x5A';
    m += '\0';
    m += static_cast<char>(type >> 8);
    m += static_cast<char>(type & 0xFF);
    m += static_cast<char>((payload.size() >> 8) & 0xFF);
    m += static_cast<char>(payload.size() & 0xFF);
    m += payload;
    m += '\0';
    return m;
}

// A reply of the server: the text and its zero byte as the payload.
inline std::string framedReply(uint16_t type, const std::string &text) {
    return framedMessage(type, text + std::string(1, '\0'));
}

// The text padded with zero bytes to whole 8-byte blocks, each enciphered with big-endian words and written
// as 16 lower-case hex digits. The key is cut or zero-padded to 16 bytes.
inline std::string xteaEncipherHex(const std::string &text, const std::string &key) {
    unsigned char kb[16] = {};
    for (std::size_t i = 0; i < key.size() && i < 16; ++i)
        kb[i] = static_cast<unsigned char>(key[i]);
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = uint32_t(kb[4 * i]) << 24 | uint32_t(kb[4 * i + 1]) << 16 | uint32_t(kb[4 * i + 2]) << 8 |
               kb[4 * i + 3];
    std::string padded = text;
    padded.resize((text.size() + 7) / 8 * 8, '\0');
    std::string hex;
    for (std::size_t b = 0; b < padded.size(); b += 8) {
        uint32_t v[2];
        for (int w = 0; w < 2; ++w) {
            const auto *p = reinterpret_cast<const unsigned char *>(padded.data() + b + 4 * w);
            v[w] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        uint32_t sum = 0;
        for (int i = 0; i < 32; ++i) {
            v[0] += (((v[1] << 4) ^ (v[1] >> 5)) + v[1]) ^ (sum + k[sum & 3]);
            sum += 0x9E3779B9;
            v[1] += (((v[0] << 4) ^ (v[0] >> 5)) + v[0]) ^ (sum + k[(sum >> 11) & 3]);
        }
        char digits[17];
        std::snprintf(digits, sizeof digits, "%08x%08x", v[0], v[1]);
        hex += digits;
    }
    return hex;
}

// The cipher request an encoder opens with.
inline std::string framedCipherRequest(const std::string &version = "2.1") {
    return framedMessage(0x1009, version);
}

// The login's payload: "2.1:" + stream + ":" + user + ":" + password, both enciphered with the key.
inline std::string framedLoginPayload(const std::string &streamID, const std::string &user,
                                      const std::string &password, const std::string &key = "plomek") {
    return "2.1:" + streamID + ":" + xteaEncipherHex(user, key) + ":" + xteaEncipherHex(password, key);
}

inline std::string framedLogin(const std::string &streamID, const std::string &user,
                               const std::string &password, const std::string &key = "plomek") {
    return framedMessage(0x1001, framedLoginPayload(streamID, user, password, key));
}

} // namespace testKit
