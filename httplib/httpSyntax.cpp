// httpSyntax: byte rules of start lines, field lines and chunk-size lines, and the fields a trailer may
// not carry. Shared by the client and server readers so that both read the same bytes the same way.
#include "httplib/httpSyntax.h"

#include "foundation/stringUtil.h"

#include <algorithm>
#include <iterator>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    for (const char *p = "!#$%&'*+-.^_`|~"; *p; ++p)
        if (c == static_cast<unsigned char>(*p))
            return true;
    return false;
}

std::size_t skipBlanks(const std::string &text, std::size_t i, std::size_t to) {
    while (i < to && isBlank(text[i]))
        ++i;
    return i;
}

std::size_t skipToken(const std::string &text, std::size_t i, std::size_t to) {
    while (i < to && isTokenChar(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// Past a quoted string starting at its opening quote, or npos when it does not close within [i, to).
std::size_t skipQuoted(const std::string &text, std::size_t i, std::size_t to) {
    for (++i; i < to; ++i) {
        if (text[i] == '"')
            return i + 1;
        if (text[i] == '\\' && ++i == to)
            break;
    }
    return std::string::npos;
}

// The chunk extensions of a size line, [i, to): every one well formed.
bool wellFormedExtensions(const std::string &text, std::size_t i, std::size_t to) {
    while ((i = skipBlanks(text, i, to)) < to) {
        if (text[i] != ';')
            return false;
        i = skipBlanks(text, i + 1, to);
        const std::size_t name = i;
        if ((i = skipToken(text, i, to)) == name)
            return false;
        const std::size_t afterName = skipBlanks(text, i, to);
        if (afterName == to || text[afterName] != '=')
            continue; // blanks, then the next ";" or the end
        i = skipBlanks(text, afterName + 1, to);
        if (i < to && text[i] == '"') {
            if ((i = skipQuoted(text, i, to)) == std::string::npos)
                return false;
        } else {
            const std::size_t value = i;
            if ((i = skipToken(text, i, to)) == value)
                return false;
        }
    }
    // Blanks with nothing after them: only a ";" may follow blanks. (The size's digits stand before i.)
    return !isBlank(text[to - 1]);
}

} // namespace

bool httpSyntax::hasNoControlByte(const std::string &text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

bool httpSyntax::chunkSize(const std::string &text, std::size_t from, std::size_t to, std::size_t limit,
                           std::size_t &size) {
    if (!hasNoControlByte(text, from, to))
        return false;
    std::size_t i = from;
    const std::size_t digits = i;
    std::size_t value = 0;
    for (int digit; i < to && (digit = stringUtil::hexDigitValue(static_cast<unsigned char>(text[i]))) >= 0;
         ++i)
        if (value <= limit) // beyond it the value only has to stay beyond: no wrap into a small size
            value = value * 16 + static_cast<std::size_t>(digit);
    if (i == digits || !wellFormedExtensions(text, i, to))
        return false;
    size = value > limit ? limit + 1 : value;
    return true;
}

bool httpSyntax::isToken(const std::string &text, std::size_t from, std::size_t to) {
    return from < to && skipToken(text, from, to) == to;
}

bool httpSyntax::isFieldName(const std::string &text, std::size_t from, std::size_t to) {
    for (std::size_t i = from;;) {
        const std::size_t word = i;
        if ((i = skipToken(text, i, to)) == word)
            return false;
        if (i == to)
            return true;
        if (text[i] != ' ')
            return false;
        ++i;
    }
}

bool httpSyntax::wellFormedVersion(const std::string &version) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && digit(version[5]) &&
           version[6] == '.' && digit(version[7]);
}

bool httpSyntax::trailerFieldAllowed(const std::string &name) {
    // What a peer must not get to change after the head was judged (the list of HTTP's own rules on
    // trailers, with the connection's and the cookies' fields).
    // clang-format off
    static const char *const headOnly[] = {
        "transfer-encoding", "content-length", "trailer", "te",                       // framing
        "host",                                                                        // routing
        "connection", "keep-alive", "proxy-connection", "upgrade",                     // the connection
        "expect", "max-forwards", "cache-control", "pragma", "range",                  // request controls
        "if-match", "if-none-match", "if-modified-since", "if-unmodified-since", "if-range",
        "authorization", "proxy-authorization", "www-authenticate", "proxy-authenticate", // authentication
        "authentication-info", "proxy-authentication-info", "cookie", "set-cookie",
        "age", "expires", "date", "location", "retry-after", "vary", "warning",        // response control
        "content-type", "content-encoding", "content-range", "content-location",      // the content
        "content-language"};
    // clang-format on
    const std::string key = stringUtil::toLower(name);
    return std::none_of(std::begin(headOnly), std::end(headOnly), [&](const char *n) { return key == n; });
}
