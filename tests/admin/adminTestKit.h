// Shared by the admin tests: an admin connection whose later handlers only record their call (the reply body
// names the handler and its arguments), the configuration of passwords the rights tests use, and one request
// served over a loopback pair the way a worker runs it.
#pragma once

#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "config/passwordAuthTokens.h"
#include "foundation/base64.h"
#include "listeners/listenerTestKit.h"
#include "service/loopbackPair.h"
#include "sources/protocolTestKit.h"
#include "streams/browserSafetyHeads.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace adminTestKit {

using uniString::utf8;
using pairs = std::vector<std::pair<std::string, std::string>>;

inline std::string text(const utf8 &v) { return "'" + v.toStdString() + "'"; }
inline std::string text(unsigned long v) { return std::to_string(v); }
inline std::string text(int v) { return std::to_string(v); }
inline std::string text(bool v) { return v ? "true" : "false"; }

// What a recording handler sends: "CALL name(arg,arg)".
inline const std::string recordedHead = "HTTP/1.1 200 OK\r\n\r\nCALL ";

class recordingAdmincgi : public protocol_admincgi {
public:
    using protocol_admincgi::protocol_admincgi;

protected:
    template <typename... A> void rec(timeSliceResult &r, const char *name, const A &...args) {
        std::string call = name;
        call += "(";
        bool first = true;
        ((call += (first ? "" : ",") + text(args), first = false), ...);
        call += ")";
        sendMessageAndClose(utf8(recordedHead + call), r);
    }

    void kickSource(unsigned long s, const utf8 &ref, timeSliceResult &r) override {
        rec(r, "kickSource", s, ref);
    }
    void kickListeners(unsigned long s, const utf8 &ref, const utf8 &k, timeSliceResult &r) override {
        rec(r, "kickListeners", s, ref, k);
    }
    void sendBanListPage(unsigned long s, timeSliceResult &r) override { rec(r, "sendBanListPage", s); }
    void addBan(unsigned long s, const utf8 &a, int m, const utf8 &ref, timeSliceResult &r) override {
        rec(r, "addBan", s, a, m, ref);
    }
    void removeBan(unsigned long s, const utf8 &a, int m, const utf8 &ref, timeSliceResult &r) override {
        rec(r, "removeBan", s, a, m, ref);
    }
    void sendReservedListPage(unsigned long s, timeSliceResult &r) override {
        rec(r, "sendReservedListPage", s);
    }
    void addReserved(unsigned long s, const utf8 &a, const utf8 &raw, const utf8 &ref,
                     timeSliceResult &r) override {
        rec(r, "addReserved", s, a, raw, ref);
    }
    void removeReserved(unsigned long s, const utf8 &a, const utf8 &raw, const utf8 &ref,
                        timeSliceResult &r) override {
        rec(r, "removeReserved", s, a, raw, ref);
    }
    void resetStatsAction(unsigned long s, timeSliceResult &r) override { rec(r, "resetStatsAction", s); }
    void clearCacheAction(timeSliceResult &r) override { rec(r, "clearCacheAction"); }
    void reserveListAction(timeSliceResult &r) override { rec(r, "reserveListAction"); }
    void reloadAction(bool f, timeSliceResult &r) override { rec(r, "reloadAction", f); }
    void rotateAction(const utf8 &f, timeSliceResult &r) override { rec(r, "rotateAction", f); }
    void startRelayAction(unsigned long s, const utf8 &ref, timeSliceResult &r) override {
        rec(r, "startRelayAction", s, ref);
    }
    void sendViewXML(unsigned long s, int p, int i, timeSliceResult &r) override {
        rec(r, "sendViewXML", s, p, i);
    }
    void sendViewJSON(unsigned long s, int p, int i, const utf8 &c, timeSliceResult &r) override {
        rec(r, "sendViewJSON", s, p, i, c);
    }
    void viewLog(unsigned long s, bool t, bool sv, bool server, timeSliceResult &r) override {
        rec(r, "viewLog", s, t, sv, server);
    }
    void sendHistoryPage(unsigned long s, timeSliceResult &r) override { rec(r, "sendHistoryPage", s); }
    void sendArtwork(unsigned long s, bool p, timeSliceResult &r) override { rec(r, "sendArtwork", s, p); }
    void authHashProcessing(unsigned long s, timeSliceResult &r) override { rec(r, "authHashProcessing", s); }
    void manualAuthHash(unsigned long s, timeSliceResult &r) override { rec(r, "manualAuthHash", s); }
    void authHashRequest(unsigned long s, timeSliceResult &r) override { rec(r, "authHashRequest", s); }
    void registerAuthHash(unsigned long s, const utf8 &a, timeSliceResult &r) override {
        rec(r, "registerAuthHash", s, a);
    }
    void sendBandwidthJSON(const utf8 &c, timeSliceResult &r) override { rec(r, "sendBandwidthJSON", c); }
    void sendBandwidthXML(timeSliceResult &r) override { rec(r, "sendBandwidthXML"); }
    void sendBandwidthPage(unsigned long s, int f, timeSliceResult &r) override {
        rec(r, "sendBandwidthPage", s, f);
    }
    void sendYPStatusJSON(const utf8 &c, timeSliceResult &r) override { rec(r, "sendYPStatusJSON", c); }
    void sendYPStatusXML(timeSliceResult &r) override { rec(r, "sendYPStatusXML"); }
    void sendSourcesPage(const utf8 &h, timeSliceResult &r) override { rec(r, "sendSourcesPage", h); }
    void sendServerSummaryPage(int f, timeSliceResult &r) override { rec(r, "sendServerSummaryPage", f); }
    void sendListenersPage(unsigned long s, int w, timeSliceResult &r) override {
        rec(r, "sendListenersPage", s, w);
    }
};

struct request {
    pairs query{};
    pairs headers{}; // lower-case names, as the router stores them
    std::string method = "GET";
    int acceptEncoding = 0;
    std::string content{}; // a POST body
};

inline protocol_HTTPStyle::HTTPRequestInfo requestInfo(const request &r) {
    protocol_HTTPStyle::HTTPRequestInfo info;
    info.method = r.method;
    info.url = "/admin.cgi";
    info.protocol = "HTTP/1.1";
    for (const auto &[k, v] : r.query)
        info.queryParameters[utf8(k)] = utf8(v);
    for (const auto &[k, v] : r.headers)
        info.headers[utf8(k)] = utf8(v);
    // A Referer comes from a page this server sent, so the browser's Host names the same site.
    const auto referer = info.headers.find(utf8("referer"));
    if (referer != info.headers.end() && !info.headers.count(utf8("host"))) {
        const std::string url = referer->second.toStdString();
        const std::size_t start = url.find("://");
        if (start != std::string::npos)
            info.headers[utf8("host")] =
                utf8(url.substr(start + 3, url.find_first_of("/?#", start + 3) - start - 3));
    }
    info.acceptEncoding = r.acceptEncoding;
    info.content = r.content;
    return info;
}

// Every admin reply carries the no-framing and nosniff lines in its head, and one policy line: the framing
// rule on an HTML page, the data-document policy (with the framing rule) on everything else. Checked here
// for every reply the admin tests get, and taken out so that they compare the rest.
inline std::string withoutSafetyHeads(std::string reply) {
    if (reply.rfind("HTTP/", 0) != 0)
        return reply;
    const std::string lines =
        std::string("X-Frame-Options: SAMEORIGIN\r\n") +
        (browserSafetyHeads::isHTMLPage(reply) ? "Content-Security-Policy: frame-ancestors 'self'\r\n"
                                               : browserSafetyHeads::adminDataDocument) +
        browserSafetyHeads::noSniff;
    for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = lines.find("\r\n", start) + 2;
        const std::string line = lines.substr(start, end - start);
        start = end;
        const std::size_t at = reply.find("\r\n" + line);
        const std::size_t headEnd = reply.find("\r\n\r\n");
        EXPECT_TRUE(at != std::string::npos && at < headEnd)
            << "no " << line << " in " << reply.substr(0, 300);
        if (at != std::string::npos && at < headEnd)
            reply.erase(at + 2, line.size());
    }
    return reply;
}

// Serves one request to the end and returns every byte the client got (less the lines above).
template <typename Handler = recordingAdmincgi> std::string serve(const request &r) {
    loopbackPair pair;
    auto *handler = new Handler(pair.near, "127.0.0.1", "127.0.0.1", 40000, requestInfo(r));
    pair.near = -1; // the handler owns it now
    protocolTestKit::sliceDriver driver(handler);
    driver.runToEnd();
    EXPECT_FALSE(driver.failed) << driver.error;
    driver.end();
    return withoutSafetyHeads(listenerTestKit::readAll(pair.far));
}

// Serves one request the way a worker does, the client reading as the reply comes; counts the slices that
// gave the worker back (runSoon) before the reply was whole.
struct slicedServe {
    std::string reply;
    int yielded = 0;
};
template <typename Handler = recordingAdmincgi> slicedServe serveInSlices(const request &r) {
    slicedServe out;
    loopbackPair pair;
    auto *handler = new Handler(pair.near, "127.0.0.1", "127.0.0.1", 40000, requestInfo(r));
    pair.near = -1;
    protocolTestKit::sliceDriver driver(handler);
    char buf[65536];
    for (bool more = driver.step(); more; more = driver.waitAndStep()) {
        out.yielded += driver.last.runSoon ? 1 : 0;
        for (;;) {
            const ssize_t n = ::recv(pair.far, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_FALSE(driver.failed) << driver.error;
    driver.end();
    out.reply += listenerTestKit::readAll(pair.far);
    out.reply = withoutSafetyHeads(out.reply);
    return out;
}

// What a recording handler's reply says it called; the whole reply when it is not a recording.
inline std::string outcome(const std::string &reply) {
    return reply.rfind(recordedHead, 0) == 0 ? reply.substr(recordedHead.size()) : reply;
}

// The page with every action token (in a link's "tk=" or a form's hidden "tk") written as TK: a token is
// new in every run, a test names where it stands.
inline std::string withTokensShownAsTK(const std::string &page) {
    static const std::regex token("(tk=|name=\"tk\" value=\")[0-9a-f]{32}");
    return std::regex_replace(page, token, "$1TK");
}

inline std::string basic(const std::string &userAndPassword) {
    return "Basic " + base64::encode(utf8(userAndPassword)).toStdString();
}

inline const std::string unauthorized =
    "HTTP/1.0 401 Unauthorized\r\nServer:Quorvane VELD\r\nWWW-authenticate:basic realm=\"Quorvane "
    "Server\"\r\n"
    "Content-type:text/html;charset=utf-8\r\n\r\n"
    "<html><head>Unauthorized<title>Quorvane Administrator</title></head></html>";

// Global passwords, stream 2 with its own source and admin passwords and its own ban list, stream 3 with
// only its own source password; the credential maps rebuilt from them.
inline void loadPasswords(const listenerTestKit::optionList &extra = {}) {
    listenerTestKit::optionList options = {
        {"password", "srcpw"},
        {"adminpassword", "adminpw"},
        {"streamid_2", "2"},
        {"streampassword_2", "s2src"},
        {"streamadminpassword_2", "s2admin"},
        {"streambanfile_2", "/nonexistent/qv_admin_test_2.ban"},
        {"streampath_2", "/two"},
        {"streamid_3", "3"},
        {"streampassword_3", "s3src"},
    };
    options.insert(options.end(), extra.begin(), extra.end());
    listenerTestKit::loadOptions(options);
    globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
}

} // namespace adminTestKit
