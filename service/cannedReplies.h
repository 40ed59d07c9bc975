// The fixed replies that sources, listeners, the front door, the policy responder and the admin interface
// send, and the two replies built per request (the framed listener's head and the redirect). Fixed replies
// never change after start-up, so every thread reads them without a lock.
//
// Lines end in CR LF. Replies with a "^" carry the version placeholder: send fillVersionPlaceholder(reply),
// never the raw text. The others are sent as they stand, exactly size() bytes.
#pragma once

#include "foundation/uniString.h"

#include <cstdint>
#include <string>
#include <string_view>

// ---- sent as they stand (length fixed at build time) ----
inline constexpr std::string_view replyInvalidPassword = "Invalid Password\r\n";
inline constexpr std::string_view replyOK2 = "OK2\r\nicy-caps:11\r\n\r\n";
inline constexpr std::string_view replyStreamMoved = "Stream Moved\r\n";
inline constexpr std::string_view replyAdmin401 = "HTTP/1.0 401 Unauthorized\r\n"
                                                  "Server:Quorvane VELD\r\n"
                                                  "WWW-authenticate:basic realm=\"Quorvane Server\"\r\n"
                                                  "Content-type:text/html;charset=utf-8\r\n"
                                                  "\r\n";
inline constexpr std::string_view replyHTML200 = "HTTP/1.0 200 OK\r\n"
                                                 "Content-Type:text/html;charset=utf-8\r\n"
                                                 "\r\n";
// The answer to an applied metadata update: encoders take a close without a byte for a failed update.
inline constexpr std::string_view replyMetadataUpdated =
    "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
// A JSONP request whose callback name is refused.
inline constexpr std::string_view reply400BadRequest = "HTTP/1.1 400 Bad Request\r\nConnection:close\r\n\r\n";
inline constexpr std::string_view reply404 = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
inline constexpr std::string_view reply403Forbidden =
    "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
inline constexpr std::string_view reply503Limit =
    "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n";

// ---- with the version placeholder ----
extern const std::string replyICY401;
extern const std::string replyHTTP401;
extern const std::string replyICY503;
extern const std::string replyHTTP503;
// These two end after their "icy-notice2:" line: the v1 listener adds its own header lines and the empty
// line.
extern const std::string replyICY200;
extern const std::string replyHTTP200;

// The media player's site in the player notice of replyICY200 and replyHTTP200.
inline constexpr const char *playerLinkURL = "http://orvik.quorvane.invalid/";

// The reply with its first "^" replaced by the version text; a reply without one comes back unchanged.
std::string fillVersionPlaceholder(std::string_view reply);

// A value from a source, an upstream or the directory, fit for a reply head: every control byte but TAB
// removed, so it can neither end its header line, start another nor carry terminal escapes. Never for a value
// that was judged first (a content type): what is left once bytes are dropped is not what was judged.
std::string replyHeaderValue(std::string_view value);

// The framed listener's response head. Text values go through replyHeaderValue; the class type is written in
// upper-case hexadecimal.
std::string replyFramed200(const uniString::utf8 &publicFlag, unsigned long streamID, int bitrate,
                           const uniString::utf8 &title, const uniString::utf8 &genre,
                           const uniString::utf8 &url, int maxMessageSize, unsigned classType);

// A complete 302 to url: the Location line gets the header-safe url, the link in the body its XML-escaped
// form.
std::string reply302(const uniString::utf8 &url);
