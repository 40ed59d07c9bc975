// Test-only strict JSON syntax check (RFC 8259): valid UTF-8, one value, no trailing bytes, no raw control
// bytes in strings, only the standard escapes. Says where the first fault is; builds no tree.
#pragma once

#include "testKit/utf8Check.h"

#include <cstddef>
#include <string>

namespace testKit {

// A recursive descent parser over one shared cursor, m_at. The static entry point first checks the
// encoding, then makes a checker on the stack and lets value() pick a parser by the next byte;
// object() and array() call value() again one level deeper. Each parser starts on its token's
// first byte and on success leaves the cursor just past its last. On a fault, fail() stores the
// message and the false result unwinds through the callers.
class jsonChecker {
public:
    // Empty when text is one valid JSON document, else what is wrong and at which byte.
    static std::string fault(const std::string &text) {
        // Done first so that string() can accept bytes from 0x80 up without decoding them.
        if (const std::size_t bad = firstBadUtf8(text); bad != std::string::npos)
            return "invalid UTF-8 at byte " + std::to_string(bad);
        jsonChecker c(text);
        c.space();
        if (!c.value(0))
            return c.m_fault;
        c.space();
        // Also catches what a literal or number leaves behind: "01" parses as 0 and is reported at
        // byte 1.
        if (c.m_at != text.size()) {
            c.fail("bytes after the document");
            return c.m_fault;
        }
        return {};
    }

private:
    explicit jsonChecker(const std::string &t) : m_t(t) {}

    // Returns false so a parser can report and give up in one statement. The first message is
    // kept, with the cursor where it stood at that moment.
    bool fail(const char *what) {
        if (m_fault.empty())
            m_fault = std::string(what) + " at byte " + std::to_string(m_at);
        return false;
    }
    bool more() const { return m_at < m_t.size(); }
    // The zero byte at the end matches no token, so cut input falls into the ordinary error
    // branches without a bounds check in each.
    char peek() const { return more() ? m_t[m_at] : '\0'; }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_at;
    }
    bool literal(const char *word) {
        const std::string w(word);
        // compare() clamps to the bytes left, so a cut "tru" is unequal rather than read past the
        // end.
        if (m_t.compare(m_at, w.size(), w) != 0)
            return fail("bad literal");
        m_at += w.size();
        return true;
    }
    bool value(int depth) {
        // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays pass and a
        // value inside the innermost is refused.
        if (depth > 64)
            return fail("nesting too deep");
        switch (peek()) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }
    bool object(int depth) {
        ++m_at;
        space();
        if (peek() == '}')
            return ++m_at, true;
        for (;;) {
            space();
            // After a comma this also refuses a trailing one: in {"a":1,} the closing brace is not
            // a key.
            if (peek() != '"')
                return fail("object key expected");
            if (!string())
                return false;
            space();
            if (peek() != ':')
                return fail("':' expected");
            ++m_at;
            space();
            if (!value(depth + 1))
                return false;
            space();
            if (peek() == '}')
                return ++m_at, true;
            if (peek() != ',')
                return fail("',' or '}' expected");
            ++m_at;
        }
    }
    bool array(int depth) {
        ++m_at;
        space();
        if (peek() == ']')
            return ++m_at, true;
        for (;;) {
            space();
            if (!value(depth + 1))
                return false;
            space();
            if (peek() == ']')
                return ++m_at, true;
            if (peek() != ',')
                return fail("',' or ']' expected");
            ++m_at;
        }
    }
    static bool hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool string() {
        ++m_at;
        while (more()) {
            const unsigned char c = static_cast<unsigned char>(m_t[m_at]);
            if (c == '"')
                return ++m_at, true;
            if (c < 0x20)
                return fail("raw control byte in a string");
            if (c == '\\') {
                ++m_at;
                const char e = peek();
                if (e == 'u') {
                    for (int i = 1; i <= 4; ++i)
                        if (m_at + i >= m_t.size() || !hex(m_t[m_at + i]))
                            return fail("bad \\u escape");
                    // Moves from the 'u' to the last hex digit; the shared increment below then
                    // steps past it. That increment also skips an escaped quote, which must not
                    // end the string.
                    m_at += 4;
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return fail("bad escape");
                }
            }
            ++m_at;
        }
        return fail("unterminated string");
    }
    bool digits() {
        const std::size_t from = m_at;
        while (more() && peek() >= '0' && peek() <= '9')
            ++m_at;
        return m_at > from;
    }
    bool number() {
        if (peek() == '-')
            ++m_at;
        // A leading zero stands alone, so no digits are read after it.
        if (peek() == '0')
            ++m_at;
        else if (!digits())
            return fail("value expected");
        if (peek() == '.') {
            ++m_at;
            if (!digits())
                return fail("digits expected after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!digits())
                return fail("exponent digits expected");
        }
        return true;
    }

    // A reference, not a copy: the text must outlive the checker, as it does within fault().
    const std::string &m_t;
    std::size_t m_at = 0;
    std::string m_fault;
};

} // namespace testKit
