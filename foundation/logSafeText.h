// How bytes a peer sent are shown in a log line: valid UTF-8 always (text that is not UTF-8 is read byte by
// byte as ISO 8859-1), and every control character (below 0x20, DEL, U+0080..U+009F) becomes '?', so a
// request, header or login text can neither forge a line nor send terminal escapes. logExcerpt also cuts it.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <string>
#include <string_view>

std::string logSafeText(std::string_view text);
inline std::string logSafeText(const std::string &text) { return logSafeText(std::string_view(text)); }
inline std::string logSafeText(const char *text) { return logSafeText(std::string_view(text)); }
uniString::utf8 logSafeText(const uniString::utf8 &text);

// At most maxChars characters of logSafeText(text); a longer text is cut between two characters and gets
// "... (N bytes)" with the length of all of it, so one peer message cannot make a long line.
constexpr std::size_t logExcerptChars = 100;
// A title update line shows a whole title of usual length; a document's worth of title is cut all the same.
constexpr std::size_t logTitleChars = 255;
std::string logExcerpt(std::string_view text, std::size_t maxChars = logExcerptChars);
inline std::string logExcerpt(const std::string &text, std::size_t maxChars = logExcerptChars) {
    return logExcerpt(std::string_view(text), maxChars);
}
inline std::string logExcerpt(const char *text, std::size_t maxChars = logExcerptChars) {
    return logExcerpt(std::string_view(text), maxChars);
}
uniString::utf8 logExcerpt(const uniString::utf8 &text, std::size_t maxChars = logExcerptChars);
