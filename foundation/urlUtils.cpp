// Percent-escaping, percent-decoding, query parsing and URL building. Each set
// is a constant byte table; bytes from 0x80 upward belong to none of them.
#include "foundation/urlUtils.h"

#include "foundation/stringUtil.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace urlUtils {

namespace {

using charSet = std::array<bool, 256>;

// Evaluated at compile time for the tables below. With alnum set, the ASCII digits and both letter
// cases are added to the listed characters.
constexpr charSet makeSet(std::string_view chars, bool alnum = false) {
    charSet set{};
    // The cast keeps the index within 0 to 255 even where char is signed.
    for (const char c : chars)
        set[static_cast<unsigned char>(c)] = true;
    if (alnum) {
        for (int c = '0'; c <= '9'; ++c)
            set[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c)
            set[c] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            set[c] = true;
    }
    return set;
}

// This set and the reserved one name what gets escaped, while the unreserved sets name what stays.
// A byte found in no table therefore passes escapeURI_RFC2396 unchanged but is escaped by
// escapeURI_RFC3986: the bytes C3 A9 stay as they are in the first and become "%C3%A9" in the
// second.
constexpr charSet rfc2396Excluded = makeSet(" <>#%\"{}|\\^[]`");
constexpr charSet rfc2396Reserved = makeSet(";/?:@&=+$,");
constexpr charSet rfc2396Unreserved = makeSet("-_.!~*'()", true);
constexpr charSet rfc3986Unreserved = makeSet("-_.~", true);
constexpr charSet pathExtras = makeSet("/;:@&=+$,");
constexpr charSet userInfoExtras = makeSet(";:&=+$,");

bool in(const charSet &set, unsigned char c) { return set[c]; }

// Writes the high four bits first, in upper case: 0x2F becomes "%2F".
void appendEscape(std::string &out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
}

// Escapes every byte for which keep is false.
template <typename Keep> std::string escapeUnless(const std::string &text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (keep(c))
            out.push_back(ch);
        else
            appendEscape(out, c);
    }
    return out;
}

// Escapes "&", "=", "+" and "%" inside a name or value, so they can't be taken for separators when
// the query is parsed again. A space becomes "%20", not "+", because unescapeString leaves "+"
// alone.
std::string escapeQueryPart(const uniString::utf8 &text) { return escapeURI_RFC2396(text.toStdString()); }

} // namespace

std::string escapeURI_RFC3986(const std::string &text) {
    return escapeUnless(text, [](unsigned char c) { return in(rfc3986Unreserved, c); });
}

std::string escapeURI_RFC2396(const std::string &text) {
    return escapeUnless(text,
                        [](unsigned char c) { return !in(rfc2396Excluded, c) && !in(rfc2396Reserved, c); });
}

// A small state machine: pending holds the "%" and the digits read since, and is empty outside a
// sequence. In "%%41" the second "%" breaks the first sequence, so the whole text comes out
// unchanged.
uniString::utf8 unescapeString(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    std::string pending;
    int value = 0;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (pending.empty()) {
            if (c == '%') {
                pending.push_back(ch);
                value = 0;
            } else
                out.push_back(ch);
            continue;
        }
        const int digit = stringUtil::hexDigitValue(c);
        if (digit < 0) {
            // The breaking byte is copied too and starts nothing, even a "%".
            out += pending;
            out.push_back(ch);
            pending.clear();
            continue;
        }
        // For "%41" value goes from 4 to 4 * 16 + 1 = 65, the letter "A".
        value = value * 16 + digit;
        pending.push_back(ch);
        if (pending.size() == 3) {
            out.push_back(static_cast<char>(value));
            pending.clear();
        }
    }
    // A sequence cut off by the end of the text is still pending here and is kept as written, as
    // in "abc%4".
    out += pending;
    return uniString::utf8(out);
}

// Decodes in a single pass, so produced bytes are not looked at again: "%2541" gives "%41".
// Positions in the messages count from 0.
std::string unescapeStringTHROW(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '+') {
            out.push_back(' ');
            continue;
        }
        if (ch != '%') {
            out.push_back(ch);
            continue;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            // Moves the outer index too, which leaves it on the second digit for the loop's own
            // increment to step past.
            ++i;
            if (i >= text.size())
                throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position " +
                                         stringUtil::tos(text.size()));
            const int digit = stringUtil::hexDigitValue(static_cast<unsigned char>(text[i]));
            if (digit < 0)
                throw std::runtime_error("Bad data encoding. Expected hex digit at position " +
                                         stringUtil::tos(i));
            value = value * 16 + digit;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// Splits at the first "=" before decoding, so an escaped "%3D" stays part of its text and "a=b=c"
// gives the name "a" and the value "b=c".
urlQueryEntry parseQueryEntry(const std::string &piece) {
    const std::string::size_type eq = piece.find('=');
    if (eq == std::string::npos)
        return urlQueryEntry(unescapeString(piece), uniString::utf8());
    return urlQueryEntry(unescapeString(piece.substr(0, eq)), unescapeString(piece.substr(eq + 1)));
}

void parseQuery(const std::string &query, std::vector<urlQueryEntry> &out) {
    out.clear();
    std::string::size_type start = 0;
    // An empty piece between separators still makes an entry, but a trailing "&" does not: "a&&b"
    // gives three entries, "a&" one.
    while (start < query.size()) {
        const std::string::size_type amp = query.find('&', start);
        if (amp == std::string::npos) {
            out.push_back(parseQueryEntry(query.substr(start)));
            break;
        }
        out.push_back(parseQueryEntry(query.substr(start, amp - start)));
        start = amp + 1;
    }
}

std::vector<urlQueryEntry> parseQuery(const std::string &query) {
    std::vector<urlQueryEntry> out;
    parseQuery(query, out);
    return out;
}

// Since an empty value drops the "=", an entry parsed from "a=" is written back as "a".
std::string urlQueryEntry::toString() const {
    std::string out = escapeQueryPart(name);
    if (!value.empty())
        out += "=" + escapeQueryPart(value);
    return out;
}

std::string queryString(const std::vector<urlQueryEntry> &entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            out.push_back('&');
        out += entries[i].toString();
    }
    return out;
}

std::string urlAuthority::toString() const {
    std::string out;
    if (!userInfo.empty()) {
        // A ":" stays readable, while "@" and "/" are escaped so that they can't end the user info
        // early.
        out = escapeUnless(userInfo.toStdString(),
                           [](unsigned char c) { return in(rfc2396Unreserved, c) || in(userInfoExtras, c); });
        out.push_back('@');
    }
    out += host.toStdString();
    if (!port.empty())
        out += ":" + port;
    return out;
}

urlBuilder::urlBuilder(const uniString::utf8 &host, const std::string &port, const uniString::utf8 &urlPath)
    : authority(host, port), path(urlPath) {}

std::string urlBuilder::pathAndQuery() const {
    // The path is expected unescaped: "?" becomes "%3F" and can't start the query, and "%" becomes
    // "%25", so "%20" would turn into "%2520".
    std::string out = escapeUnless(
        path.toStdString(), [](unsigned char c) { return in(rfc2396Unreserved, c) || in(pathExtras, c); });
    // Tests the entry list, not its text, so a single entry with empty name and value still yields
    // "?".
    if (!query.empty())
        out += "?" + queryString(query);
    return out;
}

// Nothing separates authority and path here, so the path has to bring its own leading "/".
std::string urlBuilder::toString() const { return scheme + "://" + authority.toString() + pathAndQuery(); }

} // namespace urlUtils
