// The URL value types: a query entry, an authority and the URL builder that holds a scheme, an authority, a
// path and query entries. Plain values here; nothing in this file escapes, parses or formats.
#pragma once

#include "foundation/uniString.h"

#include <string>
#include <vector>

namespace urlUtils {

struct urlQueryEntry {
    uniString::utf8 name;
    uniString::utf8 value;

    bool operator==(const urlQueryEntry &) const = default;
};

struct urlAuthority {
    uniString::utf8 host;
    std::string port; // decimal text, empty for none
    uniString::utf8 userInfo;

    bool operator==(const urlAuthority &) const = default;
};

struct urlBuilder {
    std::string scheme;
    urlAuthority authority;
    uniString::utf8 path;
    std::vector<urlQueryEntry> query;

    bool operator==(const urlBuilder &) const = default;
};

} // namespace urlUtils
