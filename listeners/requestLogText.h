// Log-safe copies of request texts: credentials in queries and headers become "*****" before a request line,
// a query or a header value reaches the log. Pure text; nothing here logs or parses for routing.
#pragma once

#include "foundation/uniString.h"

#include <string>

namespace requestLogText {

inline constexpr const char *maskedSecret = "*****";

// A raw query text ("a=1&pass=x") with the values of "pass", "password", "tk" and "token" (names decoded, any
// case) masked.
std::string maskQuery(const std::string &query);
// A request line with the query of every token that holds a "?" masked as above.
std::string maskRequestLine(const std::string &line);
// The value itself, or the mask when the header carries a credential ("authorization", any case); a Referer
// (the address of the page that sent the request, an admin page's password or token in it) with its query
// masked as above.
uniString::utf8 maskHeaderValue(const uniString::utf8 &key, const uniString::utf8 &value);

} // namespace requestLogText
