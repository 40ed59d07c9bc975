// logSafeText: the one masking of peer bytes bound for a log line.
#include "foundation/logSafeText.h"

std::string logSafeText(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            c = '?';
    }
    return out;
}

uniString::utf8 logSafeText(const uniString::utf8 &text) {
    return uniString::utf8(logSafeText(std::string_view(text.chars(), text.size())));
}
