// URL texts: percent-escaping against fixed character sets, percent-decoding
// of request texts, query splitting and a small URL builder. Pure functions;
// nothing here checks that a URL is meaningful, only how its bytes are written.
#pragma once

#include "foundation/uniString.h"

#include <string>
#include <vector>

namespace urlUtils {

struct urlQueryEntry {
    uniString::utf8 name;
    uniString::utf8 value;

    urlQueryEntry() = default;
    urlQueryEntry(const uniString::utf8 &n, const uniString::utf8 &v) : name(n), value(v) {}

    bool operator==(const urlQueryEntry &) const = default;

    // "=" and the value only when the value is not empty.
    std::string toString() const;
};

struct urlAuthority {
    uniString::utf8 host;
    std::string port; // decimal text, empty for none
    uniString::utf8 userInfo;

    urlAuthority() = default;
    urlAuthority(const uniString::utf8 &h, const std::string &p, const uniString::utf8 &u = uniString::utf8())
        : host(h), port(p), userInfo(u) {}

    bool operator==(const urlAuthority &) const = default;

    // The host is written as it stands: it is never escaped.
    std::string toString() const;
};

struct urlBuilder {
    std::string scheme = "http";
    urlAuthority authority;
    uniString::utf8 path;
    std::vector<urlQueryEntry> query;

    urlBuilder() = default;
    urlBuilder(const uniString::utf8 &host, const std::string &port, const uniString::utf8 &path);

    bool operator==(const urlBuilder &) const = default;

    // No "/" is added to an empty path.
    std::string pathAndQuery() const;
    std::string toString() const;
};

std::string escapeURI_RFC3986(const std::string &text);
std::string escapeURI_RFC2396(const std::string &text);

// Lenient: broken sequences are copied once, "+" stays "+"; never throws.
uniString::utf8 unescapeString(const std::string &text);
// Strict: "+" is a space; throws std::runtime_error on a broken sequence.
std::string unescapeStringTHROW(const std::string &text);

urlQueryEntry parseQueryEntry(const std::string &piece);
void parseQuery(const std::string &query, std::vector<urlQueryEntry> &out);
std::vector<urlQueryEntry> parseQuery(const std::string &query);
std::string queryString(const std::vector<urlQueryEntry> &entries);

} // namespace urlUtils
