// The reply head lines that keep a browser safe on this server's origin: peer-sent bytes are never sniffed
// into a page, a data document never runs script, and the admin and setup pages are never framed by another
// site. Every reply that needs them takes them from here; nothing here sends or logs.
#pragma once

#include <string>
#include <string_view>

namespace browserSafetyHeads {

// For every reply whose body holds bytes a source, an upstream or a client sent (art, titles, histories).
inline constexpr const char *noSniff = "X-Content-Type-Options: nosniff\r\n";
// For every admin and setup page reply.
inline constexpr const char *noFraming =
    "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";
// For every data document (XML and JSON documents, song texts, histories, art, playlists, log text): opened
// in a browser tab it runs no script and loads nothing, whatever markup a peer put into it.
inline constexpr const char *dataDocument = "Content-Security-Policy: default-src 'none'; sandbox\r\n";
// The same for an admin or setup reply: one policy that also keeps the no-framing rule.
inline constexpr const char *adminDataDocument =
    "Content-Security-Policy: default-src 'none'; sandbox; frame-ancestors 'self'\r\n";

// The whole value is one media type by the HTTP grammar: type "/" subtype tokens, then only parameters
// (OWS ";" OWS name "=" token or quoted-string; an empty one between semicolons too). A list, a control
// byte or any other remainder is not.
bool isOneMediaType(std::string_view value);

// A stream's content type as listeners get it: one media type as the source named it (audio/, video/ and
// application/ types; blanks around it dropped), but a type a browser would show as a document (text/,
// html, xml, script, svg), anything that is not one whole media type (a control byte anywhere), or none at
// all as "application/octet-stream". The result is fit for a head as it is and goes there unchanged: bytes
// dropped after this judgement could turn it into another type.
std::string streamContentType(const std::string &sourceType);

// The head (the text up to its blank line, or all of it) names the content type text/html: a page of the
// server's own making, which runs its own script. Anything else the server answers is a data document.
bool isHTMLPage(std::string_view reply);

// The reply with policy (dataDocument or adminDataDocument) in place of any Content-Security-Policy line of
// its head, unless it is an HTML page; a reply without a status line comes back unchanged.
std::string withDataDocumentPolicy(std::string reply, const char *policy);

// The reply with each of lines (whole header lines, each ending in CR LF) put right after its status line,
// unless its head already has a field of that name. A reply without a status line comes back unchanged.
std::string withHeadLines(std::string reply, const char *lines);

} // namespace browserSafetyHeads
