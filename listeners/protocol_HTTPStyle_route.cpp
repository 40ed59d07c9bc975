// protocol_HTTPStyle::state_RouteRequest: turns one parsed request into a refusal, a reply from a writer, or
// a hand-off of the socket to a listener or the admin entry, all in one slice without waiting. The path table
// below is the one place that says which path goes where; the writers themselves live elsewhere.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/httpRedirect.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "listeners/protocol_quorvane1Client.h"
#include "listeners/protocol_quorvane2Client.h"
#include "listeners/requestLogText.h"
#include "service/cannedReplies.h"
#include "service/microServer.h"
#include "service/preLoginLog.h"
#include "service/threadedRunner.h"
#include "service/userAgents.h"
#include "streams/streamData.h"

#include <atomic>
#include <cstdint>
#include <iterator>

using uniString::utf8;

namespace {

// The search is case-sensitive. The needles used here are lower case, so it relies on
// workOutRouteValues having lower-cased m_userAgent first.
bool contains(const utf8 &text, const char *needle) { return text.find(needle) != utf8::npos; }

// Port (and, for setup, method) conditions of the table rows.
bool pagesPort(unsigned flags, const std::string &) { return (flags & microServer::ALLOW_PAGES) != 0; }
bool pagesOrSetupPort(unsigned flags, const std::string &) {
    return (flags & (microServer::ALLOW_PAGES | microServer::ALLOW_SETUP)) != 0;
}
bool setupPort(unsigned flags, const std::string &) { return (flags & microServer::ALLOW_SETUP) != 0; }
// A GET for /config, /runserver or /exit fails this condition, so the row counts as unmatched and
// the request goes on to the setup folder files, the root check and the listener hand-off.
bool setupPortPost(unsigned flags, const std::string &method) {
    return (flags & microServer::ALLOW_SETUP) != 0 && method == "POST";
}
// The setup pages match on every port because sendSetupPage tests ALLOW_SETUP itself and answers
// with a redirect to /index.html where it is not set.
bool anyPort(unsigned, const std::string &) { return true; }

// Atomic because the hook can be set on one thread while requests are routed on others. While it
// is null, newAdmincgi yields no handler and handOffTo answers /admin.cgi with a 404.
std::atomic<protocol_HTTPStyle::admincgiFactory> admincgiHook{nullptr};

} // namespace

void protocol_HTTPStyle::setAdmincgiFactory(admincgiFactory f) noexcept { admincgiHook.store(f); }

struct protocol_HTTPStyle::routeRow {
    // A row that gives one path leaves the second entry null through aggregate initialisation, and
    // the loop in state_RouteRequest skips it.
    const char *paths[2];
    bool (*condition)(unsigned flags, const std::string &method);
    // A plain function pointer, so the lambdas in the table cannot capture anything. The
    // connection they act on arrives as self.
    void (*serve)(protocol_HTTPStyle &self, timeSliceResult &result);
};

// In the order the paths are tested. A row whose condition fails counts as not matched.
const protocol_HTTPStyle::routeRow *protocol_HTTPStyle::routeTable(std::size_t &count) {
    using self_t = protocol_HTTPStyle;
    using result_t = timeSliceResult;
    // Built once and kept for the life of the program, so the returned pointer stays valid and may
    // be shared by all connections.
    static const routeRow rows[] = {
        {{"/robots.txt"}, pagesPort, [](self_t &h, result_t &r) { h.sendRobotsTxt(r); }},
        {{"/favicon.ico"}, pagesOrSetupPort, [](self_t &h, result_t &r) { h.sendFavicon(r); }},
        {{"/index.css"}, pagesOrSetupPort, [](self_t &h, result_t &r) { h.sendIndexCSS(r); }},
        {{"/index.html"}, pagesPort, [](self_t &h, result_t &r) { h.routeStatusPage(r); }},
        {{"/crossdomain.xml"}, pagesPort, [](self_t &h, result_t &r) { h.sendCrossDomainXML(r); }},
        {{"/quorvane.swf"}, pagesPort, [](self_t &h, result_t &r) { h.sendSWF(r); }},
        {{"/played.html", "/played"}, pagesPort, [](self_t &h, result_t &r) { h.routePlayed(r); }},
        {{"/home.html", "/home"}, pagesPort, [](self_t &h, result_t &r) { h.routeHome(r); }},
        {{"/currentsong"}, pagesPort, [](self_t &h, result_t &r) { h.routeSongTitle(0, r); }},
        {{"/nextsong"}, pagesPort, [](self_t &h, result_t &r) { h.routeSongTitle(1, r); }},
        {{"/nextsongs"}, pagesPort, [](self_t &h, result_t &r) { h.routeNextSongs(r); }},
        {{"/streamart"}, pagesPort, [](self_t &h, result_t &r) { h.routeArtwork(0, r); }},
        {{"/playingart"}, pagesPort, [](self_t &h, result_t &r) { h.routeArtwork(1, r); }},
        {{"/stats"}, pagesPort, [](self_t &h, result_t &r) { h.routeStats(false, r); }},
        {{"/statistics"}, pagesPort, [](self_t &h, result_t &r) { h.routeStats(true, r); }},
        {{"/admin.cgi"}, pagesPort, [](self_t &h, result_t &r) { h.handOffAdmincgi(r); }},
        {{"/listen.pls", "/listen"}, pagesPort, [](self_t &h, result_t &r) { h.sendPlaylist(PLS, r); }},
        {{"/listen.m3u"}, pagesPort, [](self_t &h, result_t &r) { h.sendPlaylist(M3U, r); }},
        {{"/listen.asx"}, pagesPort, [](self_t &h, result_t &r) { h.sendPlaylist(ASX, r); }},
        {{"/listen.qtl"}, pagesPort, [](self_t &h, result_t &r) { h.sendPlaylist(QTL, r); }},
        {{"/listen.xspf"}, pagesPort, [](self_t &h, result_t &r) { h.sendPlaylist(XSPF, r); }},
        {{"/7.html", "/7"}, pagesPort, [](self_t &h, result_t &r) { h.send7HtmlPage(r); }},
        {{"/runserver"}, setupPortPost, [](self_t &h, result_t &r) { h.endSetupMode(2, r); }},
        {{"/exit"}, setupPortPost, [](self_t &h, result_t &r) { h.endSetupMode(1, r); }},
        {{"/config"}, setupPortPost, [](self_t &h, result_t &r) { h.saveSetupConfig(r); }},
        {{"/configs"}, setupPort, [](self_t &h, result_t &r) { h.sendConfigDownload(r); }},
        {{"/collapse.png"}, setupPort, [](self_t &h, result_t &r) { h.sendSetupIcon(0, r); }},
        {{"/expand.png"}, setupPort, [](self_t &h, result_t &r) { h.sendSetupIcon(1, r); }},
        {{"/builder"}, anyPort, [](self_t &h, result_t &r) { h.sendSetupPage(1, r); }},
        {{"/setup"}, anyPort, [](self_t &h, result_t &r) { h.sendSetupPage(0, r); }},
    };
    count = std::size(rows);
    return rows;
}

// The stream number and user agent are settled first, then come the refusals, the table, the setup
// files, the root request and last the listener hand-off. The first step that answers ends the
// slice, since by then the socket is being closed or belongs to another handler.
runnable::timeSliceResult protocol_HTTPStyle::state_RouteRequest() {
    timeSliceResult result;

    // The header lines are logged before the request line's own debug lines.
    const bool debug = globalConfig().httpStyleDebug();
    // Reset to defaults before the header loop, because the loop already writes hostHeader into
    // it.
    m_route = routeValues();
    for (const auto &[key, value] : m_request.headers) {
        if (debug)
            logDebug(m_logPrefix + "HTTP Header [" +
                     logSafeText(key + ":" + requestLogText::maskHeaderValue(key, value)) + "]");
        // Names are matched in lower case. A value of "radio:8000" is stored as "radio", and a
        // value without a colon is stored whole.
        if (key == "host") {
            const utf8::size_type colon = value.find(':');
            m_route.hostHeader = colon == utf8::npos ? value : value.substr(0, colon);
        }
    }

    // This has to run before workOutRouteValues, which reads the query parameters. The refusals
    // below in turn need the stream number and lower-cased agent that workOutRouteValues sets.
    parseRequestLine();
    parseAcceptEncoding();
    workOutRouteValues();

    // Judged on the stream the query names; a stream request's path is looked at only at the hand-off.
    if (isRelayUserAgent(m_userAgent) && !globalConfig().effective_stream_allowRelay(m_route.streamId)) {
        preLoginLog::lineFrom(preLoginLog::frontDoorTag, m_address, preLoginLog::severity::info, m_logPrefix,
                              "Relay not allowed.");
        sendMessageAndClose(utf8(std::string(reply403Forbidden)), result);
        return result;
    }
    // A match anywhere in the agent is enough: "streamripper/1.64" is refused because it contains
    // "rip". This comes before the table, so such a client gets no page either.
    if (contains(m_userAgent, "rip") || contains(m_userAgent, "copy")) {
        preLoginLog::lineFrom(preLoginLog::frontDoorTag, m_address, preLoginLog::severity::info, m_logPrefix,
                              "Stream savers not allowed.");
        sendMessageAndClose(utf8(std::string(reply403Forbidden)), result);
        return result;
    }

    std::size_t rowCount = 0;
    const routeRow *rows = routeTable(rowCount);
    for (std::size_t i = 0; i < rowCount; ++i) {
        const routeRow &row = rows[i];
        for (const char *path : row.paths) {
            // The null test must come first, as the second path of most rows is empty. The URL
            // must equal the path exactly, case included, and the condition is asked only after
            // that, so a failed condition lets the scan continue.
            if (path && m_request.url == path && row.condition(m_allowConnect, m_request.method)) {
                row.serve(*this, result);
                return result;
            }
        }
    }

    // On a setup-mode port the tools' folder files come next; a path neither folder claims goes on.
    if (m_allowConnect & microServer::ALLOW_SETUP) {
        // 0 stands for the "setup" folder, 1 for "config_builder" and -1 for neither. Being after
        // the table, the folders cannot shadow a path that has a matching row.
        const int folder = setupFolderOf();
        if (folder >= 0) {
            sendSetupFile(folder, result);
            return result;
        }
    }

    // A false return means nothing was written, so a player asking for "/" goes on to the hand-off
    // below.
    if (m_request.url == "/" && routeRootRequest(result))
        return result;
    // Whatever is left is treated as a stream request, including a path that matches no stream.
    // handOffListener then falls back on the query or on the one active stream.
    handOffListener(result);
    return result;
}

// Fills m_streamPaths, the stream fields of m_route, and m_userAgent. The refusals, the route
// methods and handOffListener all work from these, so nothing that depends on them may run
// earlier.
void protocol_HTTPStyle::workOutRouteValues() {
    // One read of the configured streams serves every path look-up of this request.
    const auto configs = globalConfig().streamConfigsSnapshot(true);
    m_streamPaths.clear();
    for (const auto &[sid, record] : *configs)
        m_streamPaths[sid] = record.path;

    const auto sid = m_request.queryParameters.find(utf8("sid"));
    // A missing sid gives -1 and "sid=0" gives 0. Neither names a stream, but routeStatusPage
    // tells them apart, so the raw value is kept.
    m_route.givenSid = sid == m_request.queryParameters.end() ? -1 : sid->second.toInt();

    // Stream numbers are 32-bit: a "sid" of -5 and one past 2^31 alike name no stream.
    uint32_t streamId = static_cast<uint32_t>(m_route.givenSid);
    utf8 sp = queryValue("sp");
    if (!sp.empty()) {
        // "sp=live" becomes "/live", the same shape as the request URLs that go through this
        // look-up elsewhere.
        if (sp[0] != '/')
            sp = "/" + sp;
        bool ignored = false;
        const unsigned long fromPath = streamData::getStreamIdFromPath(sp, ignored, m_streamPaths);
        // A path that matches overrides sid; 0 means no match and leaves sid standing. With
        // "sid=2&sp=/live", where /live belongs to stream 3, the request is for stream 3.
        if (fromPath != 0)
            streamId = static_cast<uint32_t>(fromPath);
    }
    // A missing sid of -1 becomes 4294967295 as unsigned and -1 again here, so noStreamId is set
    // and the number falls back to 1. Code that must not mistake this fallback for a named stream
    // has to test noStreamId.
    m_route.noStreamId = static_cast<int32_t>(streamId) <= 0;
    m_route.streamId = m_route.noStreamId ? 1 : streamId;

    // The default path is "/" for stream 1 and, for example, "/stream/3/" for stream 3. A
    // non-empty configured path replaces it below, with a leading slash added if it lacks one.
    m_route.streamPath =
        m_route.streamId == 1 ? utf8("/") : utf8("/stream/" + stringUtil::tos(m_route.streamId) + "/");
    const auto record = configs->find(m_route.streamId);
    if (record != configs->end() && !record->second.path.empty()) {
        const utf8 &path = record->second.path;
        m_route.streamPath = path[0] == '/' ? path : "/" + path;
    }

    const auto agent = m_request.headers.find(utf8("user-agent"));
    m_userAgent = agent == m_request.headers.end() ? utf8() : stringUtil::toLower(agent->second);
}

// A missing parameter and one with an empty value both come back as an empty string, so callers
// cannot tell them apart.
utf8 protocol_HTTPStyle::queryValue(const char *name) const {
    const auto it = m_request.queryParameters.find(utf8(name));
    return it == m_request.queryParameters.end() ? utf8() : it->second;
}

// Only the first character counts: "json=1" and "json=true" ask for JSON, while "json=0",
// "json=false", "json=no" and a missing value mean XML.
bool protocol_HTTPStyle::isJsonRequested() const {
    const utf8 json = queryValue("json");
    return !json.empty() && utf8("fFnN0").find(json[0]) == utf8::npos;
}

// On a false return the redirect has already been written to the result, so the caller must return
// without sending anything more.
bool protocol_HTTPStyle::passesHiddenPageCheck(bool statsCheck, bool adminOnly, bool &passwordMatched,
                                               timeSliceResult &result) {
    // With no stream named, the rule is read for 0 and not for the fallback stream 1, although the
    // password check below still uses the number in m_route.
    const utf8 hidden = globalConfig().stream_hideStats(m_route.noStreamId ? 0 : m_route.streamId);
    // "all" hides each page that comes through here, while "stats" hides a page only if the caller
    // sets statsCheck, as routeStats does for /stats.
    const bool required = hidden == "all" || (statsCheck && hidden == "stats");
    bool fromAdminPage = false;
    passwordMatched = false;
    // Called even when the page is not hidden, because routeStats passes passwordMatched on to its
    // writers.
    const bool granted =
        checkStatsPassword(m_route.streamId, adminOnly, fromAdminPage, required, passwordMatched);
    // "From the admin pages" is believed only on the administrator's own credential: a Referer is the
    // client's to choose.
    if (!required || granted || hasAdminCredential(m_route.streamId, adminOnly))
        return true;
    sendRedirect(m_route.streamId, m_route.noStreamId, true, result);
    return false;
}

// The same rule as a plain yes or no, without sending a reply, so that a list of several streams
// can leave out the hidden ones and still show the rest.
bool protocol_HTTPStyle::maySeeStreamStats(unsigned long sid) const {
    const utf8 hidden = globalConfig().stream_hideStats(sid);
    return !(hidden == "all" || hidden == "stats") || hasAdminCredential(sid);
}

void protocol_HTTPStyle::sendHiddenStatistics(timeSliceResult &result) {
    sendRedirect(m_route.streamId, m_route.noStreamId, true, result);
}

void protocol_HTTPStyle::routeStatusPage(timeSliceResult &result) {
    if (!m_route.noStreamId) {
        sendStreamStatusPage(m_route.streamId, result);
        return;
    }
    unsigned long lastActive = 0;
    const unsigned active = streamData::totalActiveStreams(lastActive);
    // An explicit sid of 0 (or one that is not a number) asks for the list even with one stream on air.
    if (active == 1 && m_route.givenSid != 0) {
        // With only stream 3 on air this redirects to "/index.html?sid=3". That request names a
        // stream and ends in the first branch above, so the redirect cannot loop.
        sendMessageAndClose(httpRedirect("/index.html?sid=" + stringUtil::tos(lastActive), gzipAccepted()),
                            result);
        return;
    }
    sendStreamListPage(result, active == 1);
}

void protocol_HTTPStyle::routePlayed(timeSliceResult &result) {
    if (m_route.noStreamId) {
        // The history of the stream the path belongs to; the songhistory 0 redirect is only for a named one.
        bool ignored = false;
        const unsigned long fromPath = streamData::getStreamIdFromPath(m_request.url, ignored, m_streamPaths);
        if (fromPath != 0)
            m_route.streamId = fromPath;
        // From here on the request counts as naming a stream, even if the path matched none and
        // the number is still the fallback 1.
        m_route.noStreamId = false;
    } else if (globalConfig().stream_songHistory(m_route.streamId) == 0) {
        sendMessageAndClose(
            httpRedirect("/index.html?sid=" + stringUtil::tos(m_route.streamId), gzipAccepted()), result);
        return;
    }
    const unsigned long sid = m_route.streamId;

    // Any type other than exactly "json" or "xml", including a missing one, gives the HTML page.
    enum { PAGE, JSON, XML } form = PAGE;
    const utf8 type = queryValue("type");
    if (type == "json")
        form = JSON;
    else if (type == "xml")
        form = XML;

    // Only "all" hides the history; a stream set to "stats" still shows it.
    const bool hidden = globalConfig().stream_hideStats(sid) == "all";
    bool fromAdminPage = false;
    bool passwordMatched = false;
    bool granted = checkStatsPassword(sid, false, fromAdminPage, hidden, passwordMatched);
    // A password opens the XML and JSON lists of a hidden stream, never its HTML page.
    if (hidden && !queryValue("pass").empty() && granted && form != JSON)
        granted = form == XML;

    // For a hidden stream with a correct "pass", "type=xml" and "type=json" get through, but no
    // type at all ends in this redirect because granted was just cleared.
    if (hidden && !granted) {
        sendRedirect(sid, false, false, result);
        return;
    }
    if (form == JSON)
        sendPlayedJSON(sid, granted, queryValue("callback"), result);
    else if (form == XML)
        sendPlayedXML(sid, granted, result);
    else
        sendPlayedPage(sid, result);
}

void protocol_HTTPStyle::routeHome(timeSliceResult &result) {
    // The list is sent with its second argument false, whereas routeStatusPage sets it when
    // exactly one stream is active.
    if (m_route.noStreamId)
        sendStreamListPage(result, false);
    else
        sendHomeRedirect(m_route.streamId, result);
}

// which is 0 for /currentsong and 1 for /nextsong. The hidden check is made without statsCheck, so
// only the "all" setting blocks titles.
void protocol_HTTPStyle::routeSongTitle(int which, timeSliceResult &result) {
    bool passwordMatched = false;
    if (passesHiddenPageCheck(false, false, passwordMatched, result))
        sendSongTitle(m_route.streamId, which, result);
}

void protocol_HTTPStyle::routeNextSongs(timeSliceResult &result) {
    bool passwordMatched = false;
    if (!passesHiddenPageCheck(false, false, passwordMatched, result))
        return;
    if (isJsonRequested())
        sendNextSongsJSON(m_route.streamId, queryValue("callback"), result);
    else
        sendNextSongsXML(m_route.streamId, result);
}

void protocol_HTTPStyle::routeArtwork(int which, timeSliceResult &result) {
    // Artwork needs a named stream. Without this test the fallback number would serve stream 1's
    // picture to a request that named none.
    if (m_route.noStreamId) {
        sendRedirect(m_route.streamId, m_route.noStreamId, true, result);
        return;
    }
    bool passwordMatched = false;
    if (passesHiddenPageCheck(false, false, passwordMatched, result))
        sendArtwork(m_route.streamId, which, result);
}

void protocol_HTTPStyle::routeStats(bool allStreams, timeSliceResult &result) {
    // /stats needs a named stream, while /statistics covers all of them and does without one.
    if (!allStreams && m_route.noStreamId) {
        sendRedirect(m_route.streamId, m_route.noStreamId, true, result);
        return;
    }
    bool passwordMatched = false;
    if (allStreams) {
        // Every stream is shown by its own hidestats rule (the writers ask maySeeStreamStats); the source
        // rows only to the global administrator.
        bool fromAdminPage = false;
        // The return value and fromAdminPage are ignored here. The call is made for
        // passwordMatched, with adminOnly set and the page not marked as required.
        checkStatsPassword(m_route.streamId, true, fromAdminPage, false, passwordMatched);
    } else if (!passesHiddenPageCheck(true, false, passwordMatched, result)) {
        return;
    }
    if (isJsonRequested())
        sendStatsJSON(m_route.streamId, allStreams, m_route.streamPath, passwordMatched,
                      queryValue("callback"), result);
    else
        sendStatsXML(m_route.streamId, allStreams, m_route.streamPath, passwordMatched, result);
}

bool protocol_HTTPStyle::routeRootRequest(timeSliceResult &result) {
    // "icy=http" marks a request for the stream itself, so even a browser that sends it is passed
    // on to the listener hand-off and not to a page.
    const bool browser = stringUtil::toLower(queryValue("icy")) != "http" && isBrowserUserAgent(m_userAgent);
    if (!browser)
        return false;
    // The setup page itself, without the start-up token: only the page the operator was sent to carries it.
    if (m_allowConnect & microServer::ALLOW_SETUP)
        sendMessageAndClose(httpRedirect("/setup", gzipAccepted()), result);
    else
        sendRedirect(m_route.streamId, m_route.noStreamId, false, result);
    return true;
}

// The order matters: the path settles the stream, then admission is checked, then a missing
// trailing slash is redirected, and only then is the socket given away. No reply can be sent from
// here after that.
void protocol_HTTPStyle::handOffListener(timeSliceResult &result) {
    // The path decides the stream of a stream request; the queries only when the path gives none.
    bool noTrailingSlash = false;
    const unsigned long pathStreamId =
        streamData::getStreamIdFromPath(m_request.url, noTrailingSlash, m_streamPaths);
    if (pathStreamId != 0)
        m_route.streamId = pathStreamId;

    if (!isClientAllowed(m_route.streamId, utf8(), 1)) {
        sendForbiddenAndClose(result);
        return;
    }
    // A player asking for /stream/N is sent to the status page; /stream/N/ streams.
    if (noTrailingSlash && !isOfficialUserAgent(m_userAgent)) {
        sendMessageAndClose(httpRedirect("/index.html?sid=" + stringUtil::tos(pathStreamId), gzipAccepted()),
                            result);
        return;
    }
    // When the path names no stream and exactly one is active, that one is used even if the query
    // named another: with "sid=2" and only stream 5 on air, the listener gets 5. With none or
    // several active, the number stays as it was.
    if (pathStreamId == 0) {
        unsigned long lastActive = 0;
        if (streamData::totalActiveStreams(lastActive) == 1)
            m_route.streamId = lastActive;
    }
    // Without the V1 flag the socket is closed with no reply. The V2 flag matters only past this
    // point, so a port with V2 alone serves no listeners.
    if (!(m_allowConnect & microServer::ALLOW_V1_CLIENTS)) {
        socketOps::closeAndInvalidate(m_socket);
        result.done = true;
        return;
    }

    // The framed client needs both the port flag and "meridax/2.1" in the agent. An agent that
    // also contains "orvikmpeg/5.5" gets the plain client.
    const bool framed = (m_allowConnect & microServer::ALLOW_V2_CLIENTS) &&
                        contains(m_userAgent, "meridax/2.1") && !contains(m_userAgent, "orvikmpeg/5.5");
    handOffTo(
        [&] {
            return framed ? newQuorvane2Client(m_socket, m_route.streamId)
                          : newQuorvane1Client(m_socket, m_route.streamId);
        },
        result);
}

void protocol_HTTPStyle::handOffAdmincgi(timeSliceResult &result) {
    handOffTo([&] { return newAdmincgi(m_socket); }, result);
}

runnable *protocol_HTTPStyle::newQuorvane1Client(socketOps::tSOCKET s, unsigned long streamId) {
    return new protocol_quorvane1Client(s, streamId, m_hostName, m_address, m_port, m_request);
}

runnable *protocol_HTTPStyle::newQuorvane2Client(socketOps::tSOCKET s, unsigned long streamId) {
    return new protocol_quorvane2Client(s, streamId, m_hostName, m_address, m_port, m_request);
}

runnable *protocol_HTTPStyle::newAdmincgi(socketOps::tSOCKET s) {
    // Loaded once into a local so that the null test and the call use the same pointer, even if
    // the hook is changed in between.
    const admincgiFactory make = admincgiHook.load();
    return make ? make(s, m_hostName, m_address, m_port, m_request) : nullptr;
}

// The socket belongs to this object until make returns a handler. A null handler leaves it here,
// which is why the 404 can still be sent; a real one owns it from then on.
void protocol_HTTPStyle::handOffTo(const std::function<runnable *()> &make, timeSliceResult &result) {
    runnable *handler = nullptr;
    try {
        handler = make();
    } catch (...) {
        // The new handler never took the socket over.
        socketOps::closeAndInvalidate(m_socket);
        throw;
    }
    if (!handler) {
        sendMessageAndClose(utf8(std::string(reply404)), result);
        return;
    }
    // Without this, both objects would hold the same descriptor, and a later close here would cut
    // off the new handler's connection.
    m_socket = -1;
    // A worker pool that has stopped refuses it: deleting it closes the socket it now holds.
    if (!threadedRunner::schedule(handler))
        delete handler;
    // Reached whether the handler was scheduled or deleted; in both cases this object has no
    // socket left to serve.
    result = finished();
}
