// The frame every admin HTML page shares: the reply head, the document head, the banner with its empty
// uptime cell and version link, and the menu bar of the server or stream variant. Pure text apart from the
// stream variant's reads of the stream's own admin password and list files; the page adds its content, its
// closing markup and the uptime script.
#pragma once

#include "config/accessRights.h"
#include "foundation/uniString.h"

namespace adminPageFrame {

enum class variant { server, stream };

// Status line and content type; the length lines follow (protocol_admincgi::sendAdminPage).
inline constexpr const char *replyHead = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";

// "<meta http-equiv=\"refresh\"content=\"S; url=T\">": no blank before content, as browsers accept it.
uniString::utf8 refreshElement(int seconds, const uniString::utf8 &target);

// The body from the document type through the menu bar. sid is written into the stream menu's links; the
// stream menu has the log cell only when the stream has no admin password of its own (the server-wide one
// is not inherited here), and the Ban List and Reserved List cells only when credential (what the request's
// credential opens for sid) opens that list: a stream's own list, or the global one for the global
// administrator. refresh is a complete element or empty.
uniString::utf8 top(const uniString::utf8 &pageName, variant which, unsigned long sid,
                    accessRights credential, const uniString::utf8 &refresh = uniString::utf8());

} // namespace adminPageFrame
