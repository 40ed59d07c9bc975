// Builds redirect replies. The URL may come from a configuration value or a request, so it is cleaned for
// the head and escaped for the body; the length is counted from the body actually sent.
#include "foundation/httpRedirect.h"

#include "foundation/gzipUtil.h"
#include "foundation/stringUtil.h"

uniString::utf8 httpRedirect(const uniString::utf8 &url, bool gzip) {
    uniString::utf8 location;
    // Every control byte but TAB goes, as in every other reply head value.
    for (const auto c : url) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 0x20 && b != 0x7F) || b == '\t')
            location.push_back(c);
    }

    uniString::utf8 body("<html><head><title>Redirect</title></head><body>Click <a href=\"");
    body += location.escapeXML();
    body += "\">here</a> for redirect.</body></html>";

    uniString::utf8 reply("HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:");
    reply += location;
    reply += "\r\n";
    if (gzip && gzipCompress(body))
        reply += "Content-Encoding:gzip\r\n";
    reply += "Content-Length:";
    reply += stringUtil::tos(body.size());
    reply += "\r\n\r\n";
    reply += body;
    return reply;
}
