// The coded plain-text answers of the authhash workflow, which only the registration page's script reads: the
// two fixed answers, the three heads the others are built on, and their bodies. Every text that came from
// the directory is HTML-escaped here, since the page shows the answer as markup. Pure text.
#pragma once

#include "foundation/ktqxml.h"
#include "foundation/uniString.h"

#include <string_view>

namespace authhashReplies {

// Done, and still waiting for the directory: sent as they stand, never compressed.
inline constexpr std::string_view done = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n"
                                         "Cache-Control:no-cache\r\nAccess-Control-Allow-Origin:*\r\n"
                                         "Connection:close\r\n\r\n200\r\n";
inline constexpr std::string_view waiting =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n"
    "Cache-Control:no-cache\r\nAccess-Control-Allow-Origin:*\r\n"
    "Connection:close\r\n\r\n666\r\n";
// The reply to a forwarded form: the page polls for the outcome.
inline constexpr std::string_view requestQueued = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";

// Head A carries no reason phrase: the page reads only the code line of the body.
inline constexpr const char *headA = "HTTP/1.1 200\r\nContent-Type:text/plain\r\nCache-Control:no-cache\r\n"
                                     "Access-Control-Allow-Origin:*\r\nConnection:close\r\n";
inline constexpr const char *headB =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nCache-Control:no-cache\r\n"
    "Access-Control-Allow-Origin:*\r\nConnection:close\r\n";
inline constexpr const char *headC =
    "HTTP/1.1 667\r\nContent-Type:text/plain\r\nAccess-Control-Allow-Origin:*\r\n"
    "Connection:close\r\n";

// code, CR LF, then text as it stands (a text of this server's own).
uniString::utf8 codedBody(int code, const uniString::utf8 &text);
// The directory's HTTP status and its answer body, escaped.
uniString::utf8 transportErrorBody(int httpCode, const uniString::utf8 &answer);
// The directory's refusal: statusCode, statusText and, when there is one, ".<br>[" detail "]"; escaped.
uniString::utf8 refusalBody(int statusCode, const uniString::utf8 &statusText, const uniString::utf8 &detail);
// A create or remove the directory did whose file change failed; created names the new authhash (escaped).
uniString::utf8 saveFailedBody(bool created, const uniString::utf8 &authhash);
// The manual change that is in force but not in the file.
uniString::utf8 manualSaveFailedBody();
// 668 and the update form's rows filled from a check answer (root may be null: every value empty).
uniString::utf8 checkRows(ktqxml::node *root);

} // namespace authhashReplies
