// Address texts of the ban and reserved lists: how a text becomes an IPv4 value (a dotted address as is,
// anything else through a host-name lookup) and how the lists are named in log lines. Holds no state; a
// resolution may block on the resolver, so it is never called with a list lock held.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <string>

namespace listAddress {

// All ones: what inet_addr gives for a text it refuses, and what an unresolvable text stands for.
constexpr uint32_t noAddress = 0xFFFFFFFFu;

struct resolved {
    uint32_t numeric = noAddress; // network byte order
    std::string resolvedAddress;  // the dotted text a host name gave; empty for a numeric text
    // Neither 0.0.0.0 nor 255.255.255.255.
    bool valid() const { return numeric != 0 && numeric != noAddress; }
};

// inet_addr on the text; when it refuses, a host-name lookup (port 0) whose dotted answer inet_addr
// accepts. A dotted address is never looked up; a text holding a NUL byte is never valid.
resolved resolve(const uniString::utf8 &text);

// "global" for stream ID 0, "sid=N" otherwise.
std::string listName(unsigned long sid);

} // namespace listAddress
