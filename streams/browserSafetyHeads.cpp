// browserSafetyHeads: the stream type listeners may be given (one whole media type by the HTTP grammar), the
// data-document policy put into a finished reply's head, and header lines slipped in after its status line.
#include "streams/browserSafetyHeads.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace browserSafetyHeads {

namespace {

// Never a C-string set test: strchr finds the terminator too, and would take NUL for a token byte.
bool isTokenChar(unsigned char c) {
    // Separators such as '/', ';', '=', ',' and the double quote are left out, and so are bytes
    // from 0x80 up. isOneMediaType relies on tokens ending at them.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns `at` unchanged when no token starts there; callers compare the two to detect an empty
// one.
std::size_t skipToken(std::string_view text, std::size_t at) {
    while (at < text.size() && isTokenChar(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    return at;
}

// The end of the quoted string that opens at at, or npos when it is not one.
std::size_t skipQuotedString(std::string_view text, std::size_t at) {
    // Starts past the opening quote and returns the position just after the closing one. An
    // escaped quote does not end the string.
    for (++at; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"')
            return at + 1;
        if (c == '\\') {
            if (++at == text.size())
                return std::string_view::npos;
            const unsigned char escaped = static_cast<unsigned char>(text[at]);
            // A control character other than tab is refused even after a backslash, so a CR or LF
            // cannot ride into a header line inside quotes.
            if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7F))
                return std::string_view::npos;
        } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

} // namespace

// The whole value must be consumed. In "audio/mpeg;q=1" the subtype runs from 6 to 10, the name
// sits at 11, and the parameter's value ends at 14, the size, so it passes. "audio/mpeg,
// text/html" fails at the comma.
bool isOneMediaType(std::string_view value) {
    // type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )
    std::size_t at = skipToken(value, 0);
    if (at == 0 || at == value.size() || value[at] != '/')
        return false;
    const std::size_t subtype = at + 1;
    at = skipToken(value, subtype);
    if (at == subtype)
        return false;
    while (at < value.size()) {
        at = skipBlanks(value, at);
        if (at == value.size())
            return true;
        if (value[at] != ';')
            return false;
        at = skipBlanks(value, at + 1);
        // Empty parameters are allowed, as in "audio/mpeg;;": the next round takes the second
        // semicolon.
        if (at == value.size() || value[at] == ';')
            continue;
        const std::size_t name = at;
        at = skipToken(value, name);
        if (at == name || at == value.size() || value[at] != '=')
            return false;
        ++at;
        if (at < value.size() && value[at] == '"')
            at = skipQuotedString(value, at);
        else if (const std::size_t end = skipToken(value, at); end > at)
            at = end;
        else
            return false;
        // Must be tested inside the loop: npos is not below the size, so the loop would end and
        // the broken quoted string would pass.
        if (at == std::string_view::npos)
            return false;
    }
    return true;
}

std::string streamContentType(const std::string &sourceType) {
    // A browser reads a list of types (a comma) by its last member, so only one whole media type is taken.
    std::string_view value(sourceType);
    // Only blanks and tabs are trimmed. A stray CR or LF stays in the value and makes it fail the
    // grammar.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (!isOneMediaType(value))
        return "application/octet-stream";
    std::string type;
    // Lower-cased copy of the type without parameters, used only for the tests below: "Audio/MPEG;
    // x=1" becomes "audio/mpeg".
    for (const char c : value.substr(0, value.find_first_of("; \t")))
        type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const bool media =
        type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0 || type.rfind("application/", 0) == 0;
    // Searched anywhere in the type, so "application/xhtml+xml" and "application/javascript" are
    // refused although their prefix is allowed.
    for (const char *page : {"html", "xml", "script", "svg", "json"})
        if (type.find(page) != std::string::npos)
            return "application/octet-stream";
    // What is returned is the trimmed original, its case and parameters kept. A type outside the
    // three families, such as "image/png", becomes application/octet-stream.
    return media ? std::string(value) : "application/octet-stream";
}

// Adds those of `lines` whose field the head does not have yet, so a header the reply already set
// wins. Each line must end in CRLF, or it would run into what follows it. Text that is not an HTTP
// reply comes back unchanged.
std::string withHeadLines(std::string reply, const char *lines) {
    if (reply.compare(0, 5, "HTTP/") != 0)
        return reply;
    const std::size_t statusEnd = reply.find("\r\n");
    if (statusEnd == std::string::npos)
        return reply;
    const std::size_t headEnd = reply.find("\r\n\r\n", statusEnd);
    // A view into `reply`, which is why the new lines are gathered in `added` and inserted only
    // after the loop. It stops before the body, whose text must not count as a header.
    const std::string_view head(reply.data(), headEnd == std::string::npos ? reply.size() : headEnd + 2);
    std::string added;
    for (std::string_view rest(lines); !rest.empty();) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
        rest.remove_prefix(line.size());
        // The leading CRLF makes the name match only at the start of a line; case matters here. A
        // line without a colon leaves just the CRLF, which the head contains, so it is dropped.
        const std::string field = "\r\n" + std::string(line.substr(0, line.find(':') + 1));
        if (head.find(field) == std::string_view::npos)
            added += line;
    }
    reply.insert(statusEnd + 2, added);
    return reply;
}

namespace {

// Where the head's field of that name (with its colon, any case) starts, or npos.
std::size_t fieldAt(std::string_view head, std::string_view name) {
    // Starts at the first CRLF, so the status line itself is not examined.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, name.size());
        // Near the end of the head the piece can be shorter than the name; without the size test a
        // mere prefix would match.
        if (line.size() == name.size() &&
            std::equal(line.begin(), line.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return at + 2;
    }
    return std::string_view::npos;
}

// The head up to and including the CRLF of its last field, or the whole reply when no blank line
// ends it. It starts at 0, so positions found in it are valid in the reply as well.
std::string_view headOf(std::string_view reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? reply : reply.substr(0, end + 2);
}

} // namespace

bool isHTMLPage(std::string_view reply) {
    const std::string_view head = headOf(reply);
    const std::size_t field = fieldAt(head, "content-type:");
    if (field == std::string_view::npos)
        return false;
    // 13 is the length of "content-type:". The loop then takes at most 9 characters, the length of
    // "text/html", so a charset parameter after it makes no difference.
    std::size_t at = skipBlanks(head, field + 13);
    std::string type;
    for (; at < head.size() && type.size() < 9; ++at)
        type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(head[at]))));
    return type == "text/html";
}

// Sets `policy` as the reply's content security policy, replacing one already there, unlike
// withHeadLines, where the existing field wins. An HTML page keeps its own. `policy` must be a
// full header line ending in CRLF.
std::string withDataDocumentPolicy(std::string reply, const char *policy) {
    if (reply.compare(0, 5, "HTTP/") != 0 || reply.find("\r\n") == std::string::npos || isHTMLPage(reply))
        return reply;
    const std::size_t field = fieldAt(headOf(reply), "content-security-policy:");
    // Removes the old field together with its CRLF, so no empty line is left to end the head
    // early.
    if (field != std::string::npos)
        reply.erase(field, reply.find("\r\n", field) + 2 - field);
    reply.insert(reply.find("\r\n") + 2, policy);
    return reply;
}

} // namespace browserSafetyHeads
