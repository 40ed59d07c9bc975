// logSafeText: the one masking of peer bytes bound for a log line, and the excerpt of a long one. The UTF-8
// reading is peerText's, so a log line shows a value as the pages do.
#include "foundation/logSafeText.h"

#include "foundation/peerText.h"
#include "foundation/stringUtil.h"

std::string logSafeText(std::string_view text) {
    const std::string valid = peerText::toUtf8(std::string(text));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(valid[i]);
        if (b < 0x20 || b == 0x7F) {
            out.push_back('?');
        } else if (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // U+0080..U+009F: C1 controls, among them an 8-bit CSI
            out.push_back('?');
            ++i;
        } else {
            out.push_back(valid[i]);
        }
    }
    return out;
}

uniString::utf8 logSafeText(const uniString::utf8 &text) {
    return uniString::utf8(logSafeText(std::string_view(text.chars(), text.size())));
}

std::string logExcerpt(std::string_view text, std::size_t maxChars) {
    std::string safe = logSafeText(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < safe.size(); ++i) {
        // Only a lead byte starts a character: the cut never splits a sequence.
        if ((static_cast<unsigned char>(safe[i]) & 0xC0) == 0x80)
            continue;
        if (chars++ == maxChars) {
            safe.resize(i);
            return safe + "... (" + stringUtil::tos(text.size()) + " bytes)";
        }
    }
    return safe;
}

uniString::utf8 logExcerpt(const uniString::utf8 &text, std::size_t maxChars) {
    return uniString::utf8(logExcerpt(std::string_view(text.chars(), text.size()), maxChars));
}
