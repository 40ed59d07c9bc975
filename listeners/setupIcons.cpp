// Encodes the setup icons: signature, IHDR, pHYs, one IDAT of unfiltered rows, IEND. The images are built
// once into function-local statics (thread-safe initialisation) and never change afterwards.
#include "listeners/setupIcons.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace {

// Both the row count and the pixels per row. The array type fixes only the rows, so each row
// string must itself hold 13 characters, because encode() reads that many from it.
constexpr int iconSize = 13;

// '#' frame, ' ' paper, '-' sign, '.' transparent.
using pixelMap = const char *[iconSize];

// clang-format off
constexpr pixelMap collapseMap = {
    ".###########.",
    "#           #",
    "#           #",
    "#           #",
    "#           #",
    "#           #",
    "#  -------  #",
    "#           #",
    "#           #",
    "#           #",
    "#           #",
    "#           #",
    ".###########.",
};
constexpr pixelMap expandMap = {
    ".###########.",
    "#           #",
    "#           #",
    "#     -     #",
    "#     -     #",
    "#     -     #",
    "#  -------  #",
    "#     -     #",
    "#     -     #",
    "#     -     #",
    "#           #",
    "#           #",
    ".###########.",
};
// clang-format on

void putUint32(std::string &out, uint32_t v) {
    // High byte first, the order PNG uses for its integers. For a pixel this gives red, green,
    // blue, alpha: 0x202020ff becomes 20 20 20 ff.
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Appends one PNG chunk: length, type, data, checksum. The type must have four characters, as
// exactly four are read.
void putChunk(std::string &out, const char *type, const std::string &data) {
    // The length counts the data alone, while the checksum below covers the type as well, hence
    // the joined string.
    putUint32(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    putUint32(out, static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef *>(typed.data()),
                                                 static_cast<uInt>(typed.size()))));
}

// Builds the raw rows first, 13 * (1 + 13 * 4) = 689 bytes, then packs them and wraps the result
// in chunks.
std::string encode(const pixelMap &map) {
    std::string rows;
    for (const char *line : map) {
        rows.push_back('\0'); // filter type: none
        for (int x = 0; x < iconSize; ++x) {
            uint32_t rgba = 0;
            switch (line[x]) {
            case '#':
                rgba = 0x7f7f7fff;
                break;
            case ' ':
                rgba = 0xffffffff;
                break;
            case '-':
                rgba = 0x202020ff;
                break;
            // Takes '.' and any other character not listed above: all four bytes zero, fully
            // transparent.
            default:
                rgba = 0;
                break;
            }
            putUint32(rows, rgba);
        }
    }
    // packedSize goes into compress2 as the room available and comes back as the length written.
    // The string is then cut to it, or the unused zero bytes would end up in the IDAT chunk.
    uLongf packedSize = ::compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packedSize, '\0');
    if (::compress2(reinterpret_cast<Bytef *>(packed.data()), &packedSize,
                    reinterpret_cast<const Bytef *>(rows.data()), static_cast<uLong>(rows.size()),
                    Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("[SETUP] Could not encode a setup icon");
    packed.resize(packedSize);

    std::string header;
    putUint32(header, iconSize);
    putUint32(header, iconSize);
    // The explicit length is needed because the text holds zero bytes; without it the string would
    // end after the second byte.
    header += std::string("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA, deflate, no filter set, no interlace
    std::string physical;
    // 72 / 0.0254 = 2834.6, rounded up; the same value serves both axes, and the unit byte 1 after
    // them means metres.
    putUint32(physical, 2835); // 72 dpi in pixels per metre
    putUint32(physical, 2835);
    physical.push_back('\x01');

    std::string png("\x89PNG\r\n\x1a\n", 8);
    // The order matters: IHDR must come first, pHYs before IDAT, and IEND last.
    putChunk(png, "IHDR", header);
    putChunk(png, "pHYs", physical);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", std::string());
    return png;
}

} // namespace

namespace setupIcons {

const std::string &collapsePng() {
    // If encode() throws, the static stays uninitialised and the next call tries again.
    static const std::string png = encode(collapseMap);
    return png;
}

const std::string &expandPng() {
    static const std::string png = encode(expandMap);
    return png;
}

} // namespace setupIcons
