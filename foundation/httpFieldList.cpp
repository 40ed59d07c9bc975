// httpFieldList: comma lists of tokens in field values (Connection). Knows nothing of sockets or messages.
#include "foundation/httpFieldList.h"

namespace {

// Both list readers pass a predicate to anyElement, which cuts the value at commas and stops at
// the first true. hasElement looks for a match, while isTokenList looks for an offending byte and
// so negates the result. joined builds a longer value that both can split again.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    for (const char *p = "!#$%&'*+-.^_`|~"; *p; ++p)
        if (c == *p)
            return true;
    return false;
}

// Calls `take` with each element of the list, outer blanks cut, until it returns true; says whether one did.
template <typename Take> bool anyElement(std::string_view value, Take take) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = value.find(',', at);
        // For "a, b" the first pass takes [0,1) and the second starts at 2, where trimming leaves
        // "b".
        std::size_t from = at, to = comma == std::string_view::npos ? value.size() : comma;
        while (from < to && isBlank(value[from]))
            ++from;
        while (to > from && isBlank(value[to - 1]))
            --to;
        if (take(value.substr(from, to - from)))
            return true;
        if (comma == std::string_view::npos)
            return false;
        // After a trailing comma this equals value.size(), which find and substr both accept, so
        // the last element is empty.
        at = comma + 1;
    }
}

} // namespace

bool httpFieldList::isTokenList(std::string_view value) {
    return !anyElement(value, [](std::string_view element) {
        // An empty element has no byte to object to, so "a,,b" and an empty value both pass.
        for (char c : element)
            if (!isTokenChar(c))
                return true;
        return false;
    });
}

bool httpFieldList::hasElement(std::string_view value, std::string_view element) {
    return anyElement(value, [element](std::string_view each) { return sameNoCase(each, element); });
}

std::string httpFieldList::joined(const std::string &earlier, const std::string &more) {
    if (earlier.empty())
        return more;
    if (more.empty())
        return earlier;
    // Without the comma, the last token of one line and the first of the next would fuse.
    return earlier + ", " + more;
}
