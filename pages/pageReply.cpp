// pages::pageReply: the common 200 reply of the page writers.
#include "pages/pageReply.h"

#include "foundation/gzipUtil.h"
#include "foundation/stringUtil.h"

namespace pages {

uniString::utf8 pageReply(const char *contentType, uniString::utf8 body, bool gzipAccepted) {
    uniString::utf8 reply = "HTTP/1.1 200 OK\r\nContent-Type:";
    reply += contentType;
    reply += "\r\n";
    if (gzipAccepted && gzipCompress(body))
        reply += "Content-Encoding:gzip\r\n";
    reply += "Content-Length:" + stringUtil::tos(body.size()) + "\r\n\r\n";
    reply += body;
    return reply;
}

} // namespace pages
