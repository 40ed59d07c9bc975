// strictHttp: the framing rules read straight from the HTTP/1.1 grammar: CR LF line ends, no control byte
// but tab in a start or field line, one framing per message (equal repeated lengths only, chunked or none),
// chunk sizes of hexadecimal digits with blanks only after them, CR LF after every chunk's data. The only
// tolerances are the library's documented ones: names and values trimmed of blanks, the coding "identity",
// folded lines read as one blank, and a 101 as the last reply.
#include "fuzzKit/strictHttp.h"

#include <algorithm>

namespace strictHttp {
namespace {

bool controlFree(const std::string &line) {
    return std::none_of(line.begin(), line.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::string blanksTrimmed(const std::string &t) {
    const std::size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}

std::string lower(std::string t) {
    for (char &c : t)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return t;
}

// The line at `at` without its CR LF; false while no CR LF follows.
bool line(const std::string &bytes, std::size_t &at, std::string &out) {
    const std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos)
        return false;
    out = bytes.substr(at, end - at);
    at = end + 2;
    return true;
}

// Field lines up to the empty line.
outcome fields(const std::string &bytes, std::size_t &at, std::map<std::string, std::string> &into,
               bool head) {
    std::string last; // the field a folded line continues; empty before the first
    for (;;) {
        std::string l;
        if (!line(bytes, at, l))
            return outcome::incomplete;
        if (l.empty())
            return outcome::complete;
        if (!controlFree(l))
            return outcome::malformed;
        std::string name, value;
        if (l[0] == ' ' || l[0] == '\t') {
            // The obsolete line folding: the field above goes on, the fold read as one blank.
            if (last.empty())
                return outcome::malformed;
            const std::string more = blanksTrimmed(l);
            if (more.empty())
                continue;
            name = last;
            value = into[name].empty() ? more : into[name] + " " + more;
            into.erase(name); // a fold continues the field, it never repeats it
        } else {
            const std::size_t colon = l.find(':');
            if (colon == std::string::npos)
                return outcome::malformed;
            name = lower(blanksTrimmed(l.substr(0, colon)));
            value = blanksTrimmed(l.substr(colon + 1));
        }
        if (head && (name == "content-length" || name == "transfer-encoding") && into.count(name) &&
            into[name] != value)
            return outcome::malformed;
        into[name] = value;
        last = name;
    }
}

bool allDigits(const std::string &t, bool hex) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [hex](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
}

// The value of digits of the base; past 2^40 it only has to stay past every body.
std::size_t number(const std::string &t, int base) {
    std::size_t v = 0;
    for (char c : t) {
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = std::min<std::size_t>(v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d),
                                  std::size_t(1) << 40);
    }
    return v;
}

outcome chunked(const std::string &bytes, std::size_t &at, message &m) {
    for (;;) {
        std::string l;
        if (!line(bytes, at, l))
            return outcome::incomplete;
        if (!controlFree(l))
            return outcome::malformed;
        std::string size = l.substr(0, l.find(';'));
        size = size.substr(0, size.find_last_not_of(" \t") + 1);
        if (!allDigits(size, true))
            return outcome::malformed;
        const std::size_t n = number(size, 16);
        if (n == 0)
            return fields(bytes, at, m.trailers, false);
        if (bytes.size() - at < n + 2)
            return outcome::incomplete;
        if (bytes.compare(at + n, 2, "\r\n") != 0)
            return outcome::malformed;
        m.body.append(bytes, at, n);
        at += n + 2;
    }
}

// Content-Length or chunked, as the fields say; no framing is none.
outcome body(const std::string &bytes, std::size_t &at, message &m, bool toTheEnd) {
    const auto coding = m.fields.find("transfer-encoding");
    if (coding != m.fields.end() && lower(coding->second) == "chunked")
        return chunked(bytes, at, m);
    if (coding != m.fields.end() && lower(coding->second) != "identity")
        return outcome::malformed;
    const auto length = m.fields.find("content-length");
    if (length == m.fields.end()) {
        if (toTheEnd) {
            m.bodyToTheEnd = true;
            m.body = bytes.substr(at);
            at = bytes.size();
        }
        return outcome::complete;
    }
    if (!allDigits(length->second, false))
        return outcome::malformed;
    const std::size_t n = number(length->second, 10);
    if (bytes.size() - at < n)
        return outcome::incomplete;
    m.body = bytes.substr(at, n);
    at += n;
    return outcome::complete;
}

// The start line at `at`, split at its first two blanks.
outcome startLine(const std::string &bytes, std::size_t &at, std::string &l, std::size_t &first,
                  std::size_t &second) {
    if (!line(bytes, at, l))
        return outcome::incomplete;
    first = l.find(' ');
    second = first == std::string::npos ? first : l.find(' ', first + 1);
    return second == std::string::npos || !controlFree(l) ? outcome::malformed : outcome::complete;
}

} // namespace

outcome readRequest(const std::string &bytes, std::size_t &at, message &m) {
    m = message();
    std::string l;
    std::size_t first, second;
    const outcome start = startLine(bytes, at, l, first, second);
    if (start != outcome::complete)
        return start;
    m.version = l.substr(second + 1);
    const outcome head = fields(bytes, at, m.fields, true);
    if (head != outcome::complete)
        return head;
    return body(bytes, at, m, false);
}

outcome readReply(const std::string &bytes, std::size_t &at, bool head, message &m) {
    for (;;) {
        m = message();
        std::string l;
        std::size_t first, second;
        const outcome start = startLine(bytes, at, l, first, second);
        if (start != outcome::complete)
            return start;
        if (second - first != 4 || !allDigits(l.substr(first + 1, 3), false))
            return outcome::malformed;
        m.version = l.substr(0, first);
        m.status = std::stoi(l.substr(first + 1, 3));
        const outcome o = fields(bytes, at, m.fields, true);
        if (o != outcome::complete)
            return o;
        // An interim head: the reply follows. A 101 is the last reply; the other protocol's bytes follow.
        if (m.status >= 100 && m.status <= 199 && m.status != 101)
            continue;
        if (head || m.status == 101 || m.status == 204 || m.status == 304)
            return outcome::complete;
        return body(bytes, at, m, true);
    }
}

} // namespace strictHttp
