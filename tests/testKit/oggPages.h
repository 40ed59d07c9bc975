// Test-only Ogg pages, shared by the unit and end-to-end tests: a page builder, a reader of whole pages and
// the page checksum, written bit by bit from the format's description, independent of the server's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testKit {

inline uint32_t oggChecksum(const std::string &bytes) {
    uint32_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

inline void putLE(std::string &out, std::size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline uint64_t getLE(const std::string &in, std::size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

// Writes the checksum field of the page at the start of page (its field taken as zeros).
inline void sealOggPage(std::string &page) {
    putLE(page, 22, 0, 4);
    putLE(page, 22, oggChecksum(page), 4);
}

constexpr unsigned char oggContinued = 0x01, oggBegins = 0x02, oggEnds = 0x04;

// One page holding payload as a single packet (lacing values of 255 and a last one below 255), sealed.
inline std::string oggPage(unsigned char headerType, int64_t granule, uint32_t serial, uint32_t sequence,
                           const std::string &payload) {
    std::string lacing;
    std::size_t left = payload.size();
    while (left >= 255) {
        lacing += '\xFF';
        left -= 255;
    }
    lacing += static_cast<char>(left);
    std::string page(27, '\0');
    page.replace(0, 4, "OggS");
    page[5] = static_cast<char>(headerType);
    putLE(page, 6, static_cast<uint64_t>(granule), 8);
    putLE(page, 14, serial, 4);
    putLE(page, 18, sequence, 4);
    page[26] = static_cast<char>(lacing.size());
    page += lacing;
    page += payload;
    sealOggPage(page);
    return page;
}

struct oggPageView {
    std::size_t start = 0;
    std::size_t size = 0;
    unsigned char headerType = 0;
    int64_t granule = 0;
    uint32_t serial = 0;
    uint32_t sequence = 0;
    std::string body; // the packets' bytes
    bool checksumOk = false;
};

// The whole pages at the start of bytes, back to back; stops at the first byte that does not begin one or
// at a page that is cut (end then says where the whole pages end).
inline std::vector<oggPageView> oggPagesOf(const std::string &bytes, std::size_t *end = nullptr) {
    std::vector<oggPageView> pages;
    std::size_t at = 0;
    while (bytes.size() - at >= 27 && bytes.compare(at, 4, "OggS") == 0) {
        const std::size_t segments = static_cast<unsigned char>(bytes[at + 26]);
        if (bytes.size() - at < 27 + segments)
            break;
        std::size_t body = 0;
        for (std::size_t s = 0; s < segments; ++s)
            body += static_cast<unsigned char>(bytes[at + 27 + s]);
        if (bytes.size() - at < 27 + segments + body)
            break;
        oggPageView p;
        p.start = at;
        p.size = 27 + segments + body;
        p.headerType = static_cast<unsigned char>(bytes[at + 5]);
        p.granule = static_cast<int64_t>(getLE(bytes, at + 6, 8));
        p.serial = static_cast<uint32_t>(getLE(bytes, at + 14, 4));
        p.sequence = static_cast<uint32_t>(getLE(bytes, at + 18, 4));
        p.body = bytes.substr(at + 27 + segments, body);
        std::string copy = bytes.substr(at, p.size);
        const uint32_t stated = static_cast<uint32_t>(getLE(copy, 22, 4));
        putLE(copy, 22, 0, 4);
        p.checksumOk = oggChecksum(copy) == stated;
        pages.push_back(p);
        at += p.size;
    }
    if (end)
        *end = at;
    return pages;
}

} // namespace testKit
