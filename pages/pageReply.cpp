// pages::pageReply: the common 200 reply of the page writers.
#include "pages/pageReply.h"

#include "foundation/gzipUtil.h"
#include "foundation/stringUtil.h"
#include "streams/browserSafetyHeads.h"

namespace pages {

uniString::utf8 pageReply(const char *contentType, uniString::utf8 body, bool gzipAccepted) {
    uniString::utf8 head = "HTTP/1.1 200 OK\r\nContent-Type:";
    head += contentType;
    head += "\r\n";
    return pageReplyWithHead(std::move(head), std::move(body), gzipAccepted);
}

const char *jsonContentType(const uniString::utf8 &callback) {
    return callback.empty() ? "application/json;charset=utf-8" : "text/javascript;charset=utf-8";
}

uniString::utf8 pageReplyWithHead(uniString::utf8 head, uniString::utf8 body, bool gzipAccepted) {
    // Every public document carries titles and station texts a source sent; one opened in a tab of its own
    // runs nothing (an XML document renders the markup in a title).
    head += browserSafetyHeads::noSniff;
    if (!browserSafetyHeads::isHTMLPage(head.toStdString()))
        head += browserSafetyHeads::dataDocument;
    if (gzipAccepted && gzipCompress(body))
        head += "Content-Encoding:gzip\r\n";
    head += "Content-Length:" + stringUtil::tos(body.size()) + "\r\n\r\n";
    head += body;
    return head;
}

} // namespace pages
