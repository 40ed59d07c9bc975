// httpSyntax: byte rules of start lines, field lines and chunk-size lines, and the fields a trailer may
// not carry. Shared by the client and server readers so that both read the same bytes the same way.
#include "httplib/httpSyntax.h"

#include "foundation/stringUtil.h"

#include <algorithm>
#include <iterator>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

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
    if (i == digits)
        return false;
    while (i < to && isBlank(text[i]))
        ++i;
    if (i < to && text[i] != ';')
        return false;
    size = value > limit ? limit + 1 : value;
    return true;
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
