// protocol_HTTPStyle: the front door of every connection whose first line is "GET " or "POST ". It reads the
// header lines (and a POST body by its Content-Length) into an HTTPRequestInfo, then routes the request.
// Every public reply leaves through sendMessageAndClose; a connection never carries a second request. The
// router and the page writers are members too, each in a file of its own; this file's .cpp owns only the
// reading and sending states.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/connectionStates.h"
#include "service/microServer.h"
#include "service/runnable.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>

class protocol_HTTPStyleTestAccess;
class protocol_HTTPStyleAdmissionTestAccess;

class protocol_HTTPStyle : public runnable, public connectionStates<protocol_HTTPStyle> {
public:
    // The parsed request; a value that moves with the socket to its handler.
    struct HTTPRequestInfo {
        std::string method;  // first token, not validated here
        uniString::utf8 url; // path before its first "?", URL-decoded
        std::string protocol;
        std::string protocolName;
        std::string protocolVersion;
        std::map<uniString::utf8, uniString::utf8> queryParameters; // decoded; a later name wins
        std::map<uniString::utf8, uniString::utf8> headers;         // lower-case keys, stripped values
        std::set<uniString::utf8>
            repeatedHeaders; // lower-case keys sent more than once (the last one is kept)
        uniString::utf8 content;                                    // POST body, empty for GET
        int acceptEncoding = 0;                                     // 1 gzip, 2 deflate
    };

    // A POST body is read only up to this size; a larger Content-Length ends the connection.
    static constexpr std::size_t maxRequestBodySize = 65536;

    // headStarted: when the request line's first byte arrived (0: now); the whole head must be in within
    // one inactivity time from then.
    protocol_HTTPStyle(socketOps::tSOCKET s, const uniString::utf8 &hostName, const uniString::utf8 &address,
                       int port, const std::string &requestLine, microServer::allowConnect_t flags,
                       bool isPost, time_t headStarted = 0);
    ~protocol_HTTPStyle() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // Queues the complete reply (head and body) and closes after it. Counted in full as public-page
    // traffic at the call; only adds the socket to the result's write set.
    void sendMessageAndClose(const uniString::utf8 &reply, timeSliceResult &result);

    // The parsed request; the page writers (pages/) read it. Valid for the life of the handler.
    const HTTPRequestInfo &request() const noexcept { return m_request; }
    // "[DST " + host + "] ": the prefix of this connection's log lines, for writers that log or release.
    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }

    // Whether this request's client may be served for stream sid under the stream's ban list, reserved
    // list and reserved-only rule. An empty address means the connection's own. listenerFlag non-zero: a
    // listener is being admitted; a refusal is then logged and sendForbiddenAndClose pauses a second before
    // its 403. With listenerFlag 0 a refusal is silent. Needs m_userAgent filled; never throws on its own.
    bool isClientAllowed(unsigned long sid, const uniString::utf8 &address, int listenerFlag);
    // The request carries the global administrator's credential, or (unless allStreams: a document of every
    // stream) stream sid's own admin password: in `pass` or as HTTP Basic, by the server-wide rule
    // (config/accessRights). A Referer proves nothing, and a Basic credential does not count on a script
    // load by another site's page (its Sec-Fetch-Dest "script", its Sec-Fetch-Site neither "same-origin"
    // nor "none").
    bool hasAdminCredential(unsigned long sid, bool allStreams = false) const;
    // Whether this request may see stream sid's statistics, by the rule "/stats?sid=N" follows: unless the
    // stream's hidestats (else the global one) is "stats" or "all", or with the stream's or the global
    // administrator's credential. Stream 0 stands for the server's own rule.
    bool maySeeStreamStats(unsigned long sid) const;
    // The answer of a statistics document that holds no stream this request may see: the hidestats answer of
    // the document asked for.
    void sendHiddenStatistics(timeSliceResult &result);
    // The refusal of a stream request or a playlist: "403 Service Forbidden", then close. After a logged
    // refusal the reply waits one second on this connection's own timer; the worker never sleeps for it.
    void sendForbiddenAndClose(timeSliceResult &result);
    // The reply that stands in for a hidden or server-wide page; public so that a page writer of pages/
    // whose page is hidden can answer with it.
    virtual void sendRedirect(unsigned long sid, bool noStreamId, bool statsPage, timeSliceResult &result);

    // Fills method, url, protocol and the query of m_request from m_requestLine; throws on a bad line.
    void parseRequestLine();
    // Sets the accepted-encoding bits from the accept-encoding header.
    void parseAcceptEncoding();

    // The admin entry lives above this folder: the executable installs its factory at start-up (null, the
    // default, answers "/admin.cgi" with "404 Not Found"). The factory builds the handler on the socket and
    // returns it unscheduled; one that throws has not taken the socket.
    using admincgiFactory = runnable *(*)(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                          const uniString::utf8 &address, int port,
                                          const HTTPRequestInfo &request);
    static void setAdmincgiFactory(admincgiFactory f) noexcept;

    // The playlist formats of "/listen*".
    enum playlistFormat { PLS, M3U, ASX, QTL, XSPF };

    // The host written into playlist stream URLs: the directory's address of a public stream, else the
    // request's host (its "host" header up to the first ':'), else the server's public address.
    uniString::utf8 choosePlaylistHost(bool streamPublic, const uniString::utf8 &publicIP,
                                       const uniString::utf8 &host) const;

protected:
    // What the router works out once per request and hands to the writers; valid only during its slice.
    struct routeValues {
        int givenSid = -1;          // atoi of the "sid" query; -1 without one
        unsigned long streamId = 1; // never 0
        bool noStreamId = true;     // the request named no positive stream
        uniString::utf8 streamPath; // the stream's public path
        uniString::utf8 hostHeader; // "host" up to its first ':'
    };
    const routeValues &route() const noexcept { return m_route; }

    // ---- hand-off targets ----
    // Each returns the new handler, or null when that handler is not part of this build (the request is then
    // answered "404 Not Found"). The connection's host, address, port and a copy of m_request go with the
    // socket; a target that throws has not taken the socket.
    virtual runnable *newQuorvane1Client(socketOps::tSOCKET s, unsigned long streamId);
    virtual runnable *newQuorvane2Client(socketOps::tSOCKET s, unsigned long streamId);
    virtual runnable *newAdmincgi(socketOps::tSOCKET s);

    // ---- writers the router calls; each queues one complete reply with sendMessageAndClose ----
    // The page writers and the password check call their entry in the installed page-writer table
    // (pageWriterHooks.h, protocol_HTTPStyle_pending.cpp); an empty entry answers "404 Not Found" and none
    // pretends to serve.
    // Static resources.
    virtual void sendRobotsTxt(timeSliceResult &result);
    virtual void sendFavicon(timeSliceResult &result);
    virtual void sendIndexCSS(timeSliceResult &result);
    // Pages and documents.
    virtual void sendStreamStatusPage(unsigned long sid, timeSliceResult &result);
    virtual void sendStreamListPage(timeSliceResult &result, bool exactlyOneActive);
    virtual void sendHomeRedirect(unsigned long sid, timeSliceResult &result);
    virtual void sendCrossDomainXML(timeSliceResult &result);
    virtual void sendSWF(timeSliceResult &result);
    virtual void sendSongTitle(unsigned long sid, int which, timeSliceResult &result);
    virtual void sendNextSongsXML(unsigned long sid, timeSliceResult &result);
    virtual void sendNextSongsJSON(unsigned long sid, const uniString::utf8 &callback,
                                   timeSliceResult &result);
    virtual void sendArtwork(unsigned long sid, int which, timeSliceResult &result);
    virtual void sendStatsXML(unsigned long sid, bool allStreams, const uniString::utf8 &streamPath,
                              bool authenticated, timeSliceResult &result);
    virtual void sendStatsJSON(unsigned long sid, bool allStreams, const uniString::utf8 &streamPath,
                               bool authenticated, const uniString::utf8 &callback, timeSliceResult &result);
    virtual void sendPlayedXML(unsigned long sid, bool authenticated, timeSliceResult &result);
    virtual void sendPlayedJSON(unsigned long sid, bool authenticated, const uniString::utf8 &callback,
                                timeSliceResult &result);
    virtual void sendPlayedPage(unsigned long sid, timeSliceResult &result);
    // True only when required and an admin credential matched; passwordMatched says whether one did.
    // fromAdminPage says the request came from the admin pages; the router grants nothing on it (a Referer is
    // the client's to choose) and asks hasAdminCredential instead.
    virtual bool checkStatsPassword(unsigned long sid, bool adminOnly, bool &fromAdminPage, bool required,
                                    bool &passwordMatched);
    // Playlists and the figures page.
    virtual void sendPlaylist(playlistFormat format, timeSliceResult &result);
    virtual void send7HtmlPage(timeSliceResult &result);
    // Setup and configuration-builder endpoints (which: 0 setup, 1 builder; icon: 0 collapse, 1 expand).
    virtual void endSetupMode(int runState, timeSliceResult &result);
    virtual void saveSetupConfig(timeSliceResult &result);
    // A 400 whose text says what start-up would refuse in the settings; setup mode stays.
    void refuseSetupSettings(const std::vector<uniString::utf8> &why, timeSliceResult &result);
    virtual void sendConfigDownload(timeSliceResult &result);
    virtual void sendSetupIcon(int icon, timeSliceResult &result);
    virtual void sendSetupPage(int which, timeSliceResult &result);
    // A file of the "setup" (0) or "config_builder" (1) folder of the working directory.
    virtual void sendSetupFile(int folder, timeSliceResult &result);

private:
    friend class connectionStates<protocol_HTTPStyle>;
    friend class ::protocol_HTTPStyleTestAccess;
    friend class ::protocol_HTTPStyleAdmissionTestAccess;

    timeSliceResult state_Initial();
    timeSliceResult state_AnalyzeHTTPHeaders();
    timeSliceResult state_GetBody();
    timeSliceResult state_RouteRequest();
    timeSliceResult state_Close();
    // Holds a refused connection until m_refusalPauseEnd, then sends the 403.
    timeSliceResult state_RefusalPause();

    // Reads the next header line; the wait carries the inactivity time-out.
    timeSliceResult waitForNextLine();
    // After the blank line of a POST: the body by Content-Length, or straight to routing without one.
    timeSliceResult startBody();

    // ---- the router (protocol_HTTPStyle_route.cpp) ----
    struct routeRow;
    static const routeRow *routeTable(std::size_t &count);
    // Steps of the router; each ends the request (a reply queued, or the connection handed over or closed).
    void workOutRouteValues();
    void routeStatusPage(timeSliceResult &result);
    void routePlayed(timeSliceResult &result);
    void routeHome(timeSliceResult &result);
    void routeSongTitle(int which, timeSliceResult &result);
    void routeNextSongs(timeSliceResult &result);
    void routeArtwork(int which, timeSliceResult &result);
    void routeStats(bool allStreams, timeSliceResult &result);
    bool routeRootRequest(timeSliceResult &result); // false: not a browser, so a stream request
    void handOffListener(timeSliceResult &result);
    void handOffAdmincgi(timeSliceResult &result);
    // ---- setup endpoints (protocol_HTTPStyle_setup.cpp, protocol_HTTPStyle_setupFiles.cpp) ----
    // True when the "token" query equals this run's setup token; otherwise the refusal is logged and the 403
    // queued.
    bool hasSetupToken(timeSliceResult &result);
    // The "token" query equals this run's setup token (compared in constant time; none made: never).
    bool setupTokenGiven() const;
    // The folder a setup-mode path is served from (0 setup, 1 config_builder), -1 when neither claims it.
    int setupFolderOf() const;
    // head (without its blank line) with the no-framing and nosniff lines + body, the body gzipped when the
    // client takes gzip and that is smaller, with Content-Length counting the bytes sent.
    uniString::utf8 setupReply(std::string head, uniString::utf8 body) const;
    // The hidden-page checks: true when the page may be served (else the redirect is already queued).
    bool passesHiddenPageCheck(bool statsCheck, bool adminOnly, bool &passwordMatched,
                               timeSliceResult &result);
    bool isJsonRequested() const;
    // The 304 test of the favicon and the style sheet on their kept time (protocol_HTTPStyle_resources.cpp;
    // the caller holds the configuration's resource lock). False: a full reply follows, and a kept time of 0
    // has become now.
    bool notModifiedSince(time_t &keptTime, time_t now) const;
    uniString::utf8 queryValue(const char *name) const;
    bool gzipAccepted() const noexcept { return (m_request.acceptEncoding & 1) != 0; }
    // Builds the handler that takes the socket over (none: 404; a throw closes the socket), schedules it (a
    // refused one is deleted, closing it) and reports done.
    void handOffTo(const std::function<runnable *()> &make, timeSliceResult &result);

    // m_socket, m_logPrefix ("[DST " + host + "] "), m_lastActivity, m_lineBuffer (the header line being read
    // and analysed) and the state pointers live in connectionStates.
    uniString::utf8 m_hostName; // reverse-resolved at accept time, else the address
    uniString::utf8 m_address;
    int m_port;
    std::string m_requestLine; // as the sniffer read it, stripped
    int m_postState;           // 0 GET; 1 POST header; 2 POST blank line seen
    microServer::allowConnect_t m_allowConnect;
    HTTPRequestInfo m_request;
    uniString::utf8 m_userAgent; // lower case; filled by the router before any admission check
    routeValues m_route;
    std::map<unsigned long, uniString::utf8>
        m_streamPaths;               // configured stream paths, read once by the router
    uniString::utf8 m_sendBuffer;    // the complete outgoing reply; unchanged until sent
    uniString::utf8 m_lastHeaderKey; // as written (stripped, case kept); continuation lines extend it
    std::size_t m_bodyLength = 0;    // the body's announced length; m_request.content holds what came
    bool m_refusalLogged = false;    // isClientAllowed logged a refusal: its 403 waits a second
    std::chrono::steady_clock::time_point m_refusalPauseEnd{};
};
