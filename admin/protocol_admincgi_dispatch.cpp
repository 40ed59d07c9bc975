// protocol_admincgi::state_Initial, the request entry: reads the credentials and the target of the request,
// settles its stream, checks that the credential opens what the mode needs, that an action was not sent
// from another site and that a browser's action carries its page's action token, then runs the mode's
// handler.
// It answers in this one slice (a reply queued, or the metadata update state picked) and holds no lock while
// a handler runs.
#include "admin/protocol_admincgi.h"

#include "admin/actionTokens.h"
#include "admin/crossSiteCheck.h"
#include "config/config.h"
#include "foundation/httpRedirect.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/cannedReplies.h"
#include "service/serverInfo.h"
#include "service/userAgents.h"
#include "streams/streamData.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

using uniString::utf8;

namespace {

int atoiOf(const utf8 &text) { return std::atoi(text.chars()); }

// Missing, empty, or beginning with f, F, n, N or 0: false.
bool flagOf(const utf8 &text) {
    if (text.empty())
        return false;
    switch (text[0]) {
    case 'f':
    case 'F':
    case 'n':
    case 'N':
    case '0':
        return false;
    default:
        return true;
    }
}

// Which credential a row needs.
enum class need { source, stream, global, banList, ripList, viewPage };

// One row of the mode table. condition false: the request is handled as if it named no mode.
struct modeRow {
    const char *mode;
    need needed;
    bool (*condition)(const protocol_admincgi &h);
    void (*run)(protocol_admincgi &h, runnable::timeSliceResult &r);
    // Kicks, list changes, reloads, authhash changes: refused when a browser says another site sent it, and
    // from a browser on its saved login without the page's action token.
    bool changesState = false;
};
const modeRow *findModeRow(const utf8 &mode);

// The credential whose action token a request's pages carry: its key and its password as configured now.
struct tokenOwner {
    unsigned long key;
    utf8 password;
};
tokenOwner tokenOwnerOf(accessRights have, unsigned long sid) {
    const config &cfg = globalConfig();
    if (have == accessRights::global)
        return {0, cfg.adminPassword()};
    return {sid, cfg.stream_adminPassword(sid)};
}

} // namespace

runnable::timeSliceResult protocol_admincgi::state_Initial() {
    m_lastActivity = monotonicClock::seconds();
    readRequestValues();
    const utf8 mode = queryValue("mode");
    settleStream();

    timeSliceResult result;
    const rights have = credentialRights(m_streamID);
    if (have == rights::none) {
        sendUnauthorized(result);
        return result;
    }
    if (have >= rights::stream) {
        const tokenOwner owner = tokenOwnerOf(have, m_streamID);
        m_actionToken = actionTokens::tokenOf(owner.key, owner.password);
    }
    if (!dispatchMode(mode, have, result))
        sendUnauthorized(result);
    return result;
}

void protocol_admincgi::readRequestValues() {
    const presentedCredential credential =
        presentedCredential::of(m_request.queryParameters, m_request.headers);
    m_pass = credential.pass;
    m_authToken = credential.token;

    m_refererTail.clear();
    const auto referer = m_request.headers.find(utf8("referer"));
    if (referer != m_request.headers.end()) {
        m_refererTail = referer->second;
        const utf8::size_type at = m_refererTail.rfind("admin.cgi");
        if (at != utf8::npos)
            m_refererTail = m_refererTail.substr(at);
    }
}

void protocol_admincgi::settleStream() {
    // Stream IDs are 32-bit: "-1" names stream 4294967295 on every build.
    unsigned long sid = static_cast<uint32_t>(atoiOf(queryValue("sid")));
    utf8 path = queryValue("sp");
    if (!path.empty()) {
        if (path[0] != '/')
            path = "/" + path;
        bool noTrailingSlash = false;
        const unsigned long fromPath = streamData::getStreamIdFromPath(path, noTrailingSlash);
        if (fromPath != 0)
            sid = fromPath;
    }
    m_noStreamId = sid == 0;
    if (m_noStreamId) {
        // The credentials of a one-stream server are that stream's; the flag stays set, so the server-wide
        // pages still answer.
        sid = 1;
        unsigned long lastActive = 0;
        if (streamData::totalActiveStreams(lastActive) == 1)
            sid = lastActive;
    }
    m_streamID = sid;
}

bool protocol_admincgi::dispatchMode(const utf8 &mode, rights have, timeSliceResult &result) {
    const modeRow *row = findModeRow(mode);
    if (row && (!row->condition || row->condition(*this))) {
        rights needed = rights::stream;
        switch (row->needed) {
        case need::source:
            needed = rights::source;
            break;
        case need::stream:
            needed = rights::stream;
            break;
        case need::global:
            needed = rights::global;
            break;
        case need::banList:
            needed = globalConfig().stream_hasOwnBanFile(m_streamID) ? rights::stream : rights::global;
            break;
        case need::ripList:
            needed = globalConfig().stream_hasOwnRipFile(m_streamID) ? rights::stream : rights::global;
            break;
        case need::viewPage:
            // Page 6 lists every stream's configuration.
            needed = atoiOf(queryValue("page")) == 6 ? rights::global : rights::stream;
            break;
        }
        if (have < needed)
            return false;
        if (row->changesState && isCrossSiteRequest(mode)) {
            sendMessageAndClose(utf8(std::string(reply403Forbidden)), result);
            return true;
        }
        if (row->changesState && lacksActionToken(mode, have)) {
            sendActionTokenRefusal(result);
            return true;
        }
        row->run(*this, result);
        return true;
    }

    // No mode: the Server Summary without a stream, the stream's Listeners page with one.
    const bool refresh = flagOf(queryValue("refresh"));
    if (m_noStreamId) {
        if (have < rights::global)
            return false;
        sendServerSummaryPage(refresh ? 5 : 0, result);
    } else {
        if (have < rights::stream)
            return false;
        sendListenersPage(m_streamID, refresh ? 1 : 0, result);
    }
    return true;
}

bool protocol_admincgi::isCrossSiteRequest(const utf8 &mode) const {
    const auto header = [&](const char *name) {
        const auto it = m_request.headers.find(utf8(name));
        return it == m_request.headers.end() ? std::string() : it->second.toStdString();
    };
    const char *const named[] = {"origin", "referer", "sec-fetch-site"};
    // Two of a kind: a proxy or a reader further on may take the other one than we did.
    for (const char *name : named)
        if (m_request.repeatedHeaders.count(utf8(name)) != 0) {
            logWarning(m_logPrefix + "Refused admin action `" + logExcerpt(mode) +
                       "' sent with more than one " + name + " header");
            return true;
        }
    // A browser says here whether this very site sent the request, also when it was told to send no
    // Referer; only its own pages ("same-origin") and the address bar or a bookmark ("none") may act.
    const std::string fetchSite = header("sec-fetch-site");
    if (m_request.headers.count(utf8("sec-fetch-site")) != 0 && fetchSite != "same-origin" &&
        fetchSite != "none") {
        logWarning(m_logPrefix + "Refused admin action `" + logExcerpt(mode) + "' sent from another site (" +
                   "sec-fetch-site " + logExcerpt(fetchSite) + ")");
        return true;
    }
    const std::string host = header("host");
    const std::string address = publicAddress().toStdString();
    const int port = publicPort.load();
    for (const char *name : {"origin", "referer"}) {
        const std::string value = header(name);
        if (value.empty() || crossSiteCheck::namesThisServer(value, host, address, port))
            continue;
        logWarning(m_logPrefix + "Refused admin action `" + logExcerpt(mode) + "' sent from another site (" +
                   name + " " + logExcerpt(value) + ")");
        return true;
    }
    return false;
}

bool protocol_admincgi::lacksActionToken(const utf8 &mode, rights have) const {
    // Over plain HTTP to a host name a browser sends no Sec-Fetch-* headers, and under a no-referrer policy
    // neither Origin nor Referer: only a secret of the admin page itself tells its own links from another
    // site's. A password in the URL was put there by whoever sends it, and encoders and scripts have no
    // saved login for another site to ride.
    if (!m_pass.empty() || m_authToken.empty())
        return false;
    const auto agent = m_request.headers.find(utf8("user-agent"));
    if (agent == m_request.headers.end() || !isBrowserUserAgent(stringUtil::toLower(agent->second)))
        return false;
    const tokenOwner owner = tokenOwnerOf(have, m_streamID);
    if (actionTokens::matches(owner.key, owner.password, queryValue("tk")))
        return false;
    logWarning(m_logPrefix + "Refused admin action `" + logSafeText(mode) +
               "' from a browser without the admin page's action token");
    return true;
}

void protocol_admincgi::sendActionTokenRefusal(timeSliceResult &result) {
    sendMessageAndClose(
        utf8("HTTP/1.1 403 Forbidden\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
             "Connection:close\r\n\r\n") +
            "<html><head><title>Quorvane Administrator</title></head><body><b>This action was not carried "
            "out.</b><br><br>It did not come from a link or form of this server's admin pages, so another "
            "site may have sent it. Open the <a href=\"/admin.cgi\">admin page</a> and use its own links "
            "and forms; a script gives the password in the URL as pass= instead.</body></html>",
        result);
}

void protocol_admincgi::sendUnauthorized(timeSliceResult &result) {
    sendMessageAndClose(utf8(std::string(replyAdmin401)) +
                            "<html><head>Unauthorized<title>Quorvane Administrator</title></head></html>",
                        result);
}

void protocol_admincgi::sendStreamRedirect(const char *target, timeSliceResult &result) {
    sendMessageAndClose(httpRedirect(utf8(target), gzipAccepted()), result);
}

void protocol_admincgi::sendParameterError(const char *listMode, timeSliceResult &result) {
    const std::string back = "admin.cgi?sid=" + stringUtil::tos(m_streamID) + listMode;
    if (m_refererTail == back) {
        sendMessageAndClose(httpRedirect(utf8("/" + back), gzipAccepted()), result);
        return;
    }
    sendMessageAndClose(
        utf8(std::string(replyHTML200)) +
            "<html><head><title>Quorvane Server</title></head><body>Invalid resource</body></html>",
        result);
}

// ---- the mode table ------------------------------------------------------------------------------------

namespace {

using self_t = protocol_admincgi;
using result_t = runnable::timeSliceResult;

} // namespace

// Reaches the members the rows call; the rows themselves stay plain data.
class protocol_admincgiModeSteps {
public:
    static utf8 arg(const self_t &h, const char *name) { return h.queryValue(name); }
    static bool argGiven(const self_t &h, const char *name) { return !h.queryValue(name).empty(); }
    static bool isPost(const self_t &h) { return h.m_request.method == "POST"; }
    static unsigned long sid(const self_t &h) { return h.m_streamID; }
    static const utf8 &referer(const self_t &h) { return h.m_refererTail; }

    // True when the request named no stream: the redirect is queued and the handler must not run.
    static bool redirectWithoutStream(self_t &h, result_t &r, const char *target = "/index.html") {
        if (!h.m_noStreamId)
            return false;
        h.sendStreamRedirect(target, r);
        return true;
    }
    static bool allGiven(const self_t &h, std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (!argGiven(h, n))
                return false;
        return true;
    }
    static utf8 dottedAddress(const self_t &h) {
        return arg(h, "ip1") + "." + arg(h, "ip2") + "." + arg(h, "ip3") + "." + arg(h, "ip4");
    }
    // A mask as atoi and strtol read it, clamped to 32 bits before it becomes an int: a value past the
    // range is refused as too large instead of wrapping into a valid mask ("4294967296" is not 0).
    static int maskOf(const utf8 &text) {
        const long v = std::strtol(text.chars(), nullptr, 10);
        return static_cast<int>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
    }

    static void updinfo(self_t &h, result_t &r) { h.startMetadataUpdate(r); }
    static void kicksrc(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.kickSource(sid(h), referer(h), r);
    }
    static void kickdst(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.kickListeners(sid(h), referer(h), arg(h, "kickdst"), r);
    }
    static void viewban(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.sendBanListPage(sid(h), r);
    }
    static void bandst(self_t &h, result_t &r) {
        if (redirectWithoutStream(h, r))
            return;
        const int mask = h.m_request.queryParameters.count(utf8("banmsk")) ? maskOf(arg(h, "banmsk")) : 255;
        h.addBan(sid(h), arg(h, "bandst"), mask, referer(h), r);
    }
    static void banip(self_t &h, result_t &r) {
        if (!allGiven(h, {"ip1", "ip2", "ip3", "ip4", "banmsk"}))
            return h.sendParameterError("&mode=viewban", r);
        if (!redirectWithoutStream(h, r))
            h.addBan(sid(h), dottedAddress(h), maskOf(arg(h, "banmsk")), referer(h), r);
    }
    static void unbandst(self_t &h, result_t &r) {
        if (!allGiven(h, {"bandst", "banmsk"}))
            return h.sendParameterError("&mode=viewban", r);
        if (!redirectWithoutStream(h, r))
            h.removeBan(sid(h), arg(h, "bandst"), maskOf(arg(h, "banmsk")), referer(h), r);
    }
    static void viewrip(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.sendReservedListPage(sid(h), r);
    }
    static void ripip(self_t &h, result_t &r) {
        utf8 address;
        if (allGiven(h, {"ip1", "ip2", "ip3", "ip4"}))
            address = dottedAddress(h);
        else if (argGiven(h, "host"))
            address = arg(h, "host");
        else
            return h.sendParameterError("&mode=viewrip", r);
        if (!redirectWithoutStream(h, r))
            h.addReserved(sid(h), address, arg(h, "ripdstraw"), referer(h), r);
    }
    static void unripdst(self_t &h, result_t &r) {
        if (!argGiven(h, "ripdst"))
            return h.sendParameterError("&mode=viewrip", r);
        if (!redirectWithoutStream(h, r))
            h.removeReserved(sid(h), arg(h, "ripdst"), arg(h, "ripdstraw"), referer(h), r);
    }
    static void ripdst(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.addReserved(sid(h), arg(h, "ripdst"), arg(h, "ripdstraw"), referer(h), r);
    }
    static void resetxml(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.resetStatsAction(sid(h), r);
    }
    static void viewxml(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.sendViewXML(sid(h), atoiOf(arg(h, "page")), atoiOf(arg(h, "iponly")), r);
    }
    static void viewjson(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.sendViewJSON(sid(h), atoiOf(arg(h, "page")), atoiOf(arg(h, "iponly")), arg(h, "callback"), r);
    }
    static void clearcache(self_t &h, result_t &r) { h.clearCacheAction(r); }
    static void reservelist(self_t &h, result_t &r) { h.reserveListAction(r); }
    static void reload(self_t &h, result_t &r) { h.reloadAction(atoiOf(arg(h, "force")) != 0, r); }
    static void viewlog(self_t &h, result_t &r) {
        const utf8 which = arg(h, "viewlog");
        const bool tail = which == "tail", save = which == "save";
        if (!h.m_noStreamId)
            h.viewLog(sid(h), tail, save, false, r);
        else if (flagOf(arg(h, "server"))) // the row already asked for the global administrator
            h.viewLog(sid(h), tail, save, true, r);
        else
            h.sendStreamRedirect("/index.html", r);
    }
    static void history(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.sendHistoryPage(sid(h), r);
    }
    static void art(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.sendArtwork(sid(h), arg(h, "art") == "playing", r);
    }
    static void processing(self_t &h, result_t &r) { h.authHashProcessing(sid(h), r); }
    static void manualauthhash(self_t &h, result_t &r) { h.manualAuthHash(sid(h), r); }
    static void authhashPost(self_t &h, result_t &r) { h.authHashRequest(sid(h), r); }
    static void registerMode(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r, "/admin.cgi"))
            h.registerAuthHash(sid(h), arg(h, "register"), r);
    }
    static void rotate(self_t &h, result_t &r) { h.rotateAction(arg(h, "files"), r); }
    static void startrelay(self_t &h, result_t &r) {
        if (!redirectWithoutStream(h, r))
            h.startRelayAction(sid(h), referer(h), r);
    }
    static void bandwidth(self_t &h, result_t &r) {
        const utf8 type = arg(h, "type");
        if (type == "json")
            h.sendBandwidthJSON(arg(h, "callback"), r);
        else if (type == "xml")
            h.sendBandwidthXML(r);
        else
            h.sendBandwidthPage(sid(h), atoiOf(arg(h, "refresh")), r);
    }
    static void ypstatus(self_t &h, result_t &r) {
        if (arg(h, "type") == "json")
            h.sendYPStatusJSON(arg(h, "callback"), r);
        else
            h.sendYPStatusXML(r);
    }
    static void sources(self_t &h, result_t &r) {
        utf8 host;
        const auto found = h.m_request.headers.find(utf8("host"));
        if (found != h.m_request.headers.end())
            host = found->second.substr(0, found->second.find(':'));
        h.sendSourcesPage(host, r);
    }
};

namespace {

const modeRow *findModeRow(const utf8 &mode) {
    using s = protocol_admincgiModeSteps;
    static const modeRow rows[] = {
        {"updinfo", need::source, nullptr, &s::updinfo},
        {"kicksrc", need::stream, nullptr, &s::kicksrc, true},
        {"kickdst", need::stream, [](const self_t &h) { return s::argGiven(h, "kickdst"); }, &s::kickdst,
         true},
        {"viewban", need::banList, nullptr, &s::viewban},
        {"bandst", need::banList, [](const self_t &h) { return s::argGiven(h, "bandst"); }, &s::bandst, true},
        {"banip", need::banList, nullptr, &s::banip, true},
        {"unbandst", need::banList, nullptr, &s::unbandst, true},
        {"viewrip", need::ripList, nullptr, &s::viewrip},
        {"ripip", need::ripList, nullptr, &s::ripip, true},
        {"unripdst", need::ripList, nullptr, &s::unripdst, true},
        {"ripdst", need::ripList, [](const self_t &h) { return s::argGiven(h, "ripdst"); }, &s::ripdst, true},
        {"resetxml", need::stream, nullptr, &s::resetxml, true},
        {"viewxml", need::viewPage, nullptr, &s::viewxml},
        {"viewjson", need::viewPage, nullptr, &s::viewjson},
        {"clearcache", need::global, nullptr, &s::clearcache, true},
        {"reservelist", need::global, nullptr, &s::reservelist, true},
        {"reload", need::global, nullptr, &s::reload, true},
        {"viewlog", need::global, nullptr, &s::viewlog},
        {"history", need::stream, nullptr, &s::history},
        {"art", need::stream, nullptr, &s::art},
        {"processing", need::stream, nullptr, &s::processing, true},
        {"manualauthhash", need::stream, nullptr, &s::manualauthhash, true},
        {"createauthhash", need::stream, &s::isPost, &s::authhashPost, true},
        {"updateauthhash", need::stream, &s::isPost, &s::authhashPost, true},
        {"register", need::stream, nullptr, &s::registerMode, true},
        {"rotate", need::global, nullptr, &s::rotate, true},
        {"startrelay", need::stream, nullptr, &s::startrelay, true},
        {"bandwidth", need::global, nullptr, &s::bandwidth},
        {"ypstatus", need::global, nullptr, &s::ypstatus},
        {"sources", need::global, nullptr, &s::sources},
    };
    for (const modeRow &r : rows)
        if (mode == r.mode)
            return &r;
    return nullptr;
}

} // namespace
