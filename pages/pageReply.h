// The reply every public document and page of pages/ sends: a 200 head with its content type, the body
// gzip-compressed only when the request accepts gzip and that makes it smaller, and the Content-Length of
// the bytes actually sent. Pure text building: nothing here sends or logs.
#pragma once

#include "foundation/uniString.h"

namespace pages {

// The first bytes of every XML document of pages/ (one blank before "?>").
inline constexpr const char *xmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// The content type of a JSON document, or of its JSONP form when a callback is named: a browser runs a
// script sent with nosniff only when its type is a script type, and JSONP is there to be run by another
// site's page.
const char *jsonContentType(const uniString::utf8 &callback);

// "HTTP/1.1 200 OK\r\nContent-Type:" + contentType, the nosniff line (the bodies hold peer text), the
// data-document policy unless the content type is text/html (the pages of pages/),
// "Content-Encoding:gzip" when the body was compressed, "Content-Length:" and the blank line, then the body.
uniString::utf8 pageReply(const char *contentType, uniString::utf8 body, bool gzipAccepted);

// The same for a head of its own: head holds the status line and its header lines, each ending in "\r\n".
uniString::utf8 pageReplyWithHead(uniString::utf8 head, uniString::utf8 body, bool gzipAccepted);

} // namespace pages
