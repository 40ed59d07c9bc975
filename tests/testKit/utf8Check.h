// Test-only strict UTF-8 check (RFC 3629), written apart from the server's own: decodes each sequence and
// refuses lone continuation bytes, overlong forms, surrogates, code points past U+10FFFF and cut sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testKit {

// The byte offset of the first fault, or std::string::npos when the text is valid UTF-8.
inline std::size_t firstBadUtf8(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return i;
        }
        if (i + extra >= text.size())
            return i;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (c & 0x3F);
        }
        static const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += extra + 1;
    }
    return std::string::npos;
}

inline bool isUtf8(const std::string &text) { return firstBadUtf8(text) == std::string::npos; }

} // namespace testKit
