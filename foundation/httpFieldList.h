// httpFieldList: reading an HTTP field whose value is a comma list of tokens (Connection), the way every
// peer reads it: elements in any case, blanks around them, empty elements skipped. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace httpFieldList {

// Whether the list names element (compared without regard to ASCII case). "keep-alive, close" names both.
bool hasElement(std::string_view value, std::string_view element);

// Whether every element of the list is a token: false when one holds a blank, a quote or another separator
// (as a folded line joined into the value leaves), so the list cannot be read the same way by every peer.
bool isTokenList(std::string_view value);

// One field line's value added to what earlier lines of the same name gave: a repeated list field means
// the lists joined, not the last line alone.
std::string joined(const std::string &earlier, const std::string &more);

} // namespace httpFieldList
