// The version-bearing replies, built once during static initialisation, and the two per-request builders.
// Nothing here sends, logs or locks.
#include "service/cannedReplies.h"

#include "config/config.h"
#include "foundation/ktqxml.h"
#include "foundation/serverIdentity.h"
#include "foundation/stringUtil.h"

#include <cstdio>

namespace {

// Must stay above the replies: refusal and accepted read it while the replies are built, and
// initialisation within one source file runs from top to bottom. Its "^" is the mark
// fillVersionPlaceholder looks for.
const std::string identityNotice =
    std::string(serverIdentity::productName) + "/" + serverIdentity::platformWord + " v^<BR>";

// Ends in its own CR LF, unlike identityNotice, so accepted puts no line break after it.
const std::string playerNotice =
    std::string("icy-notice1:<BR>This stream requires <a href=\"") + playerLinkURL + "\">Orvik</a><BR>\r\n";

std::string refusal(const char *statusLine, const char *notice2) {
    return std::string(statusLine) + "\r\nicy-notice1:<BR>" + identityNotice + "\r\nicy-notice2:" + notice2 +
           "<BR>\r\n\r\n";
}

std::string accepted(const char *statusLine) {
    return std::string(statusLine) + "\r\n" + playerNotice + "icy-notice2:" + identityNotice + "\r\n";
}

} // namespace

const std::string replyICY401 =
    refusal("ICY 401 Service Unavailable", "The resource requested is currently unavailable");
const std::string replyHTTP401 =
    refusal("HTTP/1.0 401 Unauthorized", "The resource requested is currently unavailable");
const std::string replyICY503 = refusal("ICY 503 Server Full", "This server has reached its user limit");
const std::string replyHTTP503 =
    refusal("HTTP/1.0 503 Service Unavailable", "This server has reached its user limit");
const std::string replyICY200 = accepted("ICY 200 OK");
const std::string replyHTTP200 = accepted("HTTP/1.0 200 OK");

std::string fillVersionPlaceholder(std::string_view reply) {
    std::string out(reply);
    // Just the first mark is replaced, and the text behind it moves along. A "^" inside the
    // version text itself is not looked at again.
    const auto at = out.find('^');
    if (at != std::string::npos)
        out.replace(at, 1, getVersionInfo().toStdString());
    return out;
}

std::string replyHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // Every control byte but TAB goes: a peer's text can neither end the line nor hide bytes in a head.
    for (const char c : value) {
        // Compared as unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be
        // negative, fail the 0x20 test and be lost. "a", CR, LF, "b" comes out as "ab".
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 0x20 && b != 0x7F) || b == '\t')
            out += c;
    }
    return out;
}

namespace {
std::string headerValue(const uniString::utf8 &v) {
    return replyHeaderValue(std::string_view(v.chars(), v.size()));
}
} // namespace

std::string replyFramed200(const uniString::utf8 &publicFlag, unsigned long streamID, int bitrate,
                           const uniString::utf8 &title, const uniString::utf8 &genre,
                           const uniString::utf8 &url, int maxMessageSize, unsigned classType) {
    // An unsigned of 32 bits needs at most 8 hexadecimal digits and the terminator; 255 is written
    // as FF.
    char classHex[16];
    std::snprintf(classHex, sizeof(classHex), "%X", classType);
    // The version goes in here directly. Do not pass the result through fillVersionPlaceholder: a
    // "^" in a title would be taken for the mark.
    return "HTTP/1.1 200 OK\r\n"
           "Server:Meridax/2.1 Quorvane v" +
           getVersionInfo().toStdString() + "/" + serverIdentity::platformWord +
           "\r\n"
           "Content-Type:misc/meridax\r\n"
           "icy-pub:" +
           headerValue(publicFlag) + "\r\nMeridax-SID:" + stringUtil::tos(streamID) +
           "\r\nMeridax-Bitrate:" + stringUtil::tos(bitrate) + "\r\nMeridax-Title:" + headerValue(title) +
           "\r\nMeridax-Genre:" + headerValue(genre) + "\r\nMeridax-URL:" + headerValue(url) +
           "\r\nMeridax-Max-Msg:" + stringUtil::tos(maxMessageSize) + "\r\nMeridax-Class-Type:" + classHex +
           "\r\n\r\n";
}

std::string reply302(const uniString::utf8 &url) {
    // Filtered once, so the header and the link name the same target. Only the link is escaped,
    // since an escaped "&" would change the URL in Location. With no length given, the body ends
    // when the connection closes.
    const std::string target = headerValue(url);
    return "HTTP/1.1 302 Found\r\n"
           "Content-Type:text/html;charset=utf-8\r\n"
           "Location:" +
           target +
           "\r\n\r\n"
           "<html><head><title>Redirect</title></head><body>Click <a href=\"" +
           ktqxml::escapeXML(target).toStdString() + "\">HERE</a> for redirect.</body></html>";
}
