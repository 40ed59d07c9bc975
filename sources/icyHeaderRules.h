// How ICY header values that a source or an upstream sends are read alike everywhere: the content type as a
// stream stores it and as a backup source is told it, and icy-br clamped so its thousandfold fits an int.
// Plain functions over a header map with lower-case names; no state, no lock.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <map>

namespace icyHeaderRules {

using headers_t = std::map<uniString::utf8, uniString::utf8>;

// Empty, "mp3" and "audio/mp3" are "audio/mpeg"; "audio/aac" is "audio/aacp"; anything else as it is (exact,
// case-sensitive comparisons).
uniString::utf8 normalContentType(const uniString::utf8 &type);
// The content-type header (empty when absent) after normalContentType.
uniString::utf8 contentType(const headers_t &headers);
// icy-br in kbit/s as sent, 0 when absent or not a number, held to 0 ... 2147483.
int64_t bitrateKbps(const headers_t &headers);

} // namespace icyHeaderRules
