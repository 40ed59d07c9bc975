// The reply head lines that keep a browser safe on this server's origin: peer-sent bytes are never sniffed
// into a page, and the admin and setup pages are never framed by another site. Every reply that needs them
// takes them from here; nothing here sends or logs.
#pragma once

#include <string>

namespace browserSafetyHeads {

// For every reply whose body holds bytes a source, an upstream or a client sent (art, titles, histories).
inline constexpr const char *noSniff = "X-Content-Type-Options: nosniff\r\n";
// For every admin and setup page reply.
inline constexpr const char *noFraming =
    "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";

// A stream's content type as listeners get it: a media type as the source named it (audio/, video/ and
// application/ types), but a type a browser would show as a document (text/, html, xml, script, svg) or
// none at all as "application/octet-stream".
std::string streamContentType(const std::string &sourceType);

// The reply with each of lines (whole header lines, each ending in CR LF) put right after its status line,
// unless its head already has a field of that name. A reply without a status line comes back unchanged.
std::string withHeadLines(std::string reply, const char *lines);

} // namespace browserSafetyHeads
