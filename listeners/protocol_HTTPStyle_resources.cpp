// protocol_HTTPStyle's static resources: "/robots.txt", "/favicon.ico" and "/index.css", each built in or
// read once from the file an option names and then kept (with a gzip copy and both reply heads) until the
// administrator clears the cache. The favicon and the style sheet answer If-Modified-Since with a 304.
// Everything kept lives in the configuration object under its resource lock; no reply is built from a copy
// another worker is filling, and the file is read with that lock held (the config mutex is taken after it).
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/gzipUtil.h"
#include "foundation/loadLocalFile.h"
#include "foundation/stringUtil.h"
#include "listeners/builtInResources.h"
#include "service/cannedReplies.h"
#include "service/httpDate.h"

#include <ctime>

using uniString::utf8;

namespace {

// How far ahead Expires lies and how old an If-Modified-Since may be to earn a 304: one year of 365 days.
constexpr time_t oneYear = 31536000;

const char reply304[] = "HTTP/1.1 304 Not Modified\r\nConnection:close\r\n\r\n";

utf8 bytes(std::string_view data) { return utf8(std::string(data)); }

// The gzip form of text when it is shorter, else empty.
utf8 gzipCopy(const utf8 &text) {
    utf8 gz = text;
    return gzipCompress(gz) ? gz : utf8();
}

} // namespace

// The kept time is the caller's member, read and set under the resource lock. True: send the 304 and stop.
// Otherwise a kept time of 0 becomes now, the Last-Modified of the full reply that follows.
bool protocol_HTTPStyle::notModifiedSince(time_t &keptTime, time_t now) const {
    const auto header = m_request.headers.find(utf8("if-modified-since"));
    const time_t since = parseHTTPDate(header == m_request.headers.end() ? utf8("0") : header->second);
    // A date in the future passes: only a stale or unreadable one earns the full reply.
    if (since != 0 && keptTime != 0 && since >= keptTime && now - since <= oneYear)
        return true;
    if (keptTime == 0)
        keptTime = now;
    return false;
}

void protocol_HTTPStyle::sendRobotsTxt(timeSliceResult &result) {
    config &cfg = globalConfig();
    const utf8 file = cfg.robotstxtFile();
    if (file.empty()) {
        // Never compressed: 24 bytes gain nothing.
        const std::string_view text = builtInResources::robotsText;
        sendMessageAndClose(utf8("HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n"
                                 "Content-Length:" +
                                 stringUtil::tos(static_cast<unsigned long>(text.size())) + "\r\n\r\n") +
                                bytes(text),
                            result);
        return;
    }

    utf8 reply;
    {
        config::resourceLock guard(cfg);
        if (cfg.robotsTxtData.empty()) {
            const utf8 text = loadLocalFile(file);
            if (text.empty()) {
                // Nothing is kept, so the next request looks for the file again.
                reply = bytes(reply404);
            } else {
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n"
                                         "Content-Length:";
                cfg.robotsTxtData = text;
                cfg.robotsTxtHead =
                    head + stringUtil::tos(static_cast<unsigned long>(text.size())) + "\r\n\r\n";
                cfg.robotsTxtDataGz = gzipCopy(text);
                if (!cfg.robotsTxtDataGz.empty())
                    cfg.robotsTxtHeadGz =
                        head + stringUtil::tos(static_cast<unsigned long>(cfg.robotsTxtDataGz.size())) +
                        "\r\nContent-Encoding:gzip\r\n\r\n";
            }
        }
        if (reply.empty()) {
            if (gzipAccepted() && !cfg.robotsTxtDataGz.empty())
                reply = cfg.robotsTxtHeadGz + cfg.robotsTxtDataGz;
            else
                reply = cfg.robotsTxtHead + cfg.robotsTxtData;
        }
    }
    sendMessageAndClose(reply, result);
}

void protocol_HTTPStyle::sendFavicon(timeSliceResult &result) {
    config &cfg = globalConfig();
    const time_t now = ::time(nullptr);
    const bool gzip = gzipAccepted();
    utf8 reply;
    {
        config::resourceLock guard(cfg);
        if (notModifiedSince(cfg.faviconTime, now)) {
            reply = utf8(reply304);
        } else {
            const utf8 file = cfg.faviconFile();
            const utf8 type = cfg.faviconFileMimeType();
            const utf8 expires = formatHTTPDate(now + oneYear);
            if (file.empty()) {
                // The built-in icon says it changed now, whatever the kept time.
                const std::string_view body =
                    gzip ? builtInResources::favicon.gzip : builtInResources::favicon.plain;
                reply = "HTTP/1.1 200 OK\r\nContent-Type:" + type +
                        "\r\nContent-Length:" + stringUtil::tos(static_cast<unsigned long>(body.size())) +
                        "\r\n" + (gzip ? "Content-Encoding:gzip\r\n" : "") + "Expires:" + expires +
                        "\r\nLast-Modified:" + formatHTTPDate(0) + "\r\n\r\n" + bytes(body);
            } else {
                if (cfg.faviconData.empty()) {
                    const utf8 icon = loadLocalFile(file);
                    if (icon.empty()) {
                        reply = bytes(reply404);
                    } else {
                        const utf8 dates = "\r\nExpires:" + expires +
                                           "\r\nLast-Modified:" + formatHTTPDate(cfg.faviconTime) +
                                           "\r\n\r\n";
                        const utf8 head = "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:";
                        cfg.faviconData = icon;
                        cfg.faviconHead =
                            head + stringUtil::tos(static_cast<unsigned long>(icon.size())) + dates;
                        cfg.faviconDataGz = gzipCopy(icon);
                        if (!cfg.faviconDataGz.empty())
                            cfg.faviconHeadGz =
                                head + stringUtil::tos(static_cast<unsigned long>(cfg.faviconDataGz.size())) +
                                "\r\nContent-Encoding:gzip" + dates;
                    }
                }
                if (reply.empty()) {
                    if (gzip && !cfg.faviconDataGz.empty())
                        reply = cfg.faviconHeadGz + cfg.faviconDataGz;
                    else
                        reply = cfg.faviconHead + cfg.faviconData;
                }
            }
        }
    }
    sendMessageAndClose(reply, result);
}

void protocol_HTTPStyle::sendIndexCSS(timeSliceResult &result) {
    config &cfg = globalConfig();
    const time_t now = ::time(nullptr);
    const bool gzip = gzipAccepted();
    utf8 reply;
    {
        config::resourceLock guard(cfg);
        if (notModifiedSince(cfg.adminCSSTime, now)) {
            reply = utf8(reply304);
        } else {
            const utf8 choice = cfg.adminCSSFile();
            const utf8 expires = formatHTTPDate(now + oneYear);
            const utf8 lastModified = formatHTTPDate(cfg.adminCSSTime);
            if (choice == "v2" || choice == "v1") {
                // The built-in sheets are constants, not kept copies: switching the option shows at once.
                const builtInResources::resource &sheet =
                    choice == "v2" ? builtInResources::cssV2 : builtInResources::cssV1;
                const std::string_view body = gzip ? sheet.gzip : sheet.plain;
                reply = "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\n" +
                        utf8(gzip ? "Content-Encoding:gzip\r\n" : "") + "Expires:" + expires +
                        "\r\nLast-Modified:" + lastModified +
                        "\r\nContent-Length:" + stringUtil::tos(static_cast<unsigned long>(body.size())) +
                        "\r\n\r\n" + bytes(body);
            } else {
                if (cfg.adminCSSData.empty()) {
                    utf8 text = cfg.locked_getCustomAdminCSS();
                    // A missing or empty file is served (and kept) as the light sheet.
                    if (text.empty())
                        text = bytes(builtInResources::cssV2.plain);
                    cfg.adminCSSData = text;
                    cfg.adminCSSHead = "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nVary:Accept-Encoding\r\n"
                                       "Expires:" +
                                       expires + "\r\nLast-Modified:" + lastModified + "\r\n";
                    cfg.adminCSSDataGz = gzipCopy(text);
                    if (!cfg.adminCSSDataGz.empty())
                        cfg.adminCSSHeadGz = cfg.adminCSSHead + "Content-Encoding:gzip\r\n";
                }
                const bool sendGzip = gzip && !cfg.adminCSSDataGz.empty();
                const utf8 &body = sendGzip ? cfg.adminCSSDataGz : cfg.adminCSSData;
                reply = (sendGzip ? cfg.adminCSSHeadGz : cfg.adminCSSHead) +
                        "Content-Length:" + stringUtil::tos(static_cast<unsigned long>(body.size())) +
                        "\r\n\r\n" + body;
            }
        }
    }
    sendMessageAndClose(reply, result);
}
