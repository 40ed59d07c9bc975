// protocol_admincgi: one "/admin.cgi" request, from the router's hand-over to the close. It owns the socket,
// the request copy and every buffer; only the worker that runs it touches it, so no member needs a lock.
// Files: this class's life and reply path (protocol_admincgi.cpp), credentials (_rights.cpp), the request
// entry and mode table (_dispatch.cpp), the metadata update (_metadata.cpp), the snippets the pages share
// (_snippets.cpp, with the frame in adminPageFrame), the Server Summary (_summary.cpp, its blocks in
// serverSummaryBlocks), the listener and source kicks (_kicks.cpp), the server actions (_actions.cpp), the
// ban and reserved lists (_banList.cpp, _ripList.cpp, their changes run in _listChanges.cpp), the directory
// status reports (_ypStatus.cpp, the report in ypStatusReport), the authhash actions and the registration
// page (_authhash.cpp, _authhashPage.cpp, with authhashReplies and authhashPageScript), the statistics
// reports (_viewXML.cpp, _viewJSON.cpp, their values in adminStatsReport), the bandwidth reports
// (_bandwidth.cpp), the source login page (_sources.cpp), the log viewer (_logViewer.cpp, with
// logTextToHTML), song history and artwork (_history.cpp) and the Listeners and Status page (_listeners.cpp,
// its table in adminListenerTable, its stream information in _streamInformation.cpp and _statusRows.cpp).
#pragma once

#include "config/accessRights.h"
#include "config/config.h"
#include "foundation/nameResolver.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "listeners/protocol_HTTPStyle.h"
#include "service/connectionStates.h"
#include "service/runnable.h"
#include "streams/listAddress.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class protocol_admincgi : public runnable, public connectionStates<protocol_admincgi> {
public:
    using HTTPRequestInfo = protocol_HTTPStyle::HTTPRequestInfo;

    // Copies its arguments and does no I/O; the first slice runs the request entry.
    protocol_admincgi(socketOps::tSOCKET s, const uniString::utf8 &hostName, const uniString::utf8 &address,
                      int port, const HTTPRequestInfo &request);
    ~protocol_admincgi() override;

    // The router's factory (installed by main.cpp): the handler, unscheduled.
    static runnable *make(socketOps::tSOCKET s, const uniString::utf8 &hostName,
                          const uniString::utf8 &address, int port, const HTTPRequestInfo &request);

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // Queues the whole reply (head and body), counts it all as admin-page traffic now, and closes once it is
    // sent. Only puts the socket into the result's write set; the caller returns that result.
    void sendMessageAndClose(const uniString::utf8 &reply, timeSliceResult &result);
    // The reply (or a reply head) with the lines every admin answer carries: no framing by another site, no
    // content sniffing, and for everything but an HTML page the data-document policy (no script, nothing
    // loaded) in its one Content-Security-Policy line. A line the reply already has is not added twice.
    static uniString::utf8 withBrowserSafetyHeads(const uniString::utf8 &reply);

    // A one-piece reply: head (status line and fields, each ending in CR LF), "Content-Encoding:gzip" only
    // when the client takes gzip and that makes the body shorter, then "Content-Length:" (with a blank after
    // the colon when asked), the empty line and the body as sent.
    static uniString::utf8 onePieceReply(const uniString::utf8 &head, uniString::utf8 body, bool gzip,
                                         bool blankInContentLength = false);
    // Queues that reply; a body larger than a slice's share is compressed and queued over several slices
    // (protocol_admincgi_slicedReply.cpp), so no large reply holds the worker.
    void sendOnePieceReply(const uniString::utf8 &head, const uniString::utf8 &body, timeSliceResult &result,
                           bool blankInContentLength = false);
    // An admin HTML page in the shared reply head. The server pages and the Listeners page write
    // "Content-Length: " with a blank, the history, list and log pages without.
    void sendAdminPage(const uniString::utf8 &body, bool blankInContentLength, timeSliceResult &result);
    // A large reply (protocol_admincgi_slicedReply.cpp): the writer appends the next part of the body, about
    // share bytes, and says whether the body is complete. The body is written and then compressed a share
    // per slice, the worker given back in between; what is sent is the reply sendOnePieceReply makes.
    using bodyWriter = std::function<bool(uniString::utf8 &body, std::size_t share)>;
    void sendSlicedReply(const uniString::utf8 &head, bodyWriter writer, bool blankInContentLength,
                         timeSliceResult &result);
    // The writer of a body of many rows: before, row(body, i) for each i below rows, after.
    static bodyWriter rowsBody(uniString::utf8 before, std::size_t rows,
                               std::function<void(uniString::utf8 &, std::size_t)> row,
                               uniString::utf8 after);

    // Metadata text from the query as valid UTF-8 (peerText): bytes below 0x20 other than TAB, LF and CR
    // dropped. An XML document declaring its own encoding is left to the XML reader, unless plainText (the
    // url and dj, which are never read as documents).
    static uniString::utf8 cleanMetadataText(const uniString::utf8 &text, bool plainText = false);

    // The system's text for an errno value (strerror_r), or the number when it has none.
    static uniString::utf8 lastErrorText(int error);

    // The reserved lists reloaded from their files (the streams' own operation; "reservelist" uses it).
    static void reloadReservedLists();
    // The configuration reload (config/'s own operation; "reload" uses it). Runs on the request's worker.
    static bool reloadConfig(bool force);
    // The relay start (relays/' own operation; "startrelay" uses it).
    static void startRelay(const config::streamConfig &record);

    // ---- kicks (protocol_admincgi_kicks.cpp) ----
    // A kick list applied to stream sid only: exactly "all" kicks every listener; otherwise each non-empty
    // comma-separated piece, untrimmed, names an address (it holds a '.') or a unique id (atoi, signed).
    static void kickListedClients(unsigned long sid, const uniString::utf8 &kickList);
    // Where a kick or relay start sends the browser back: the Server Summary when the request came from it
    // (referer tail exactly "admin.cgi" or "admin.cgi?sid=0"), else the stream's page.
    static uniString::utf8 returnTarget(unsigned long sid, const uniString::utf8 &refererTail);

    // What one credential opens, lowest first (the server-wide rule).
    using rights = accessRights;

    // ---- snippets the admin pages share (protocol_admincgi_snippets.cpp) ----
    // The server uptime counter for the cell with id "up", started at the seconds since serverStartTime.
    // bare: the script text alone, for a page that writes its own script element and $ function.
    static uniString::utf8 getUptimeScript(bool bare);
    // A whole script element counting seconds on in the element with id "up2", when the page has one. sid is
    // not read.
    static uniString::utf8 getStreamUptimeScript(unsigned long sid, long seconds);
    // Without a leading "http://", XML-escaped, and without the final "/" of a ".../stream/N/" path; the
    // argument is left holding the same text.
    static uniString::utf8 getDisplayURL(uniString::utf8 &url);
    // The same form before escaping, for a caller that escapes the text itself (urlLink).
    static uniString::utf8 displayURLText(const uniString::utf8 &url);
    // The badge of a listener's client-kind bits (stats::clientData_t::type), with the relay badge before it
    // when the relay bit is set.
    static uniString::utf8 getClientIcon(unsigned kindBits);
    // The ascending order of unique listeners: the oldest first connection first.
    static bool sortByConnectTime(const stats::uniqueClientData_t &a, const stats::uniqueClientData_t &b);

    // ---- the Listeners and Status page (_listeners.cpp; its table in adminListenerTable) ----
    // A stream's listener figures as stats::getStats gives them, taken once per page.
    struct listenerFigures {
        unsigned listeners = 0;
        unsigned long averageListenTime = 0; // seconds
        unsigned connects = 0;
        unsigned newListeners = 0;
        unsigned peak = 0;
        unsigned unique = 0; // distinct addresses
        unsigned hits = 0;
    };
    // The "Current Stream Information" section appended to body; returns the stream's uptime in seconds (0
    // without a connected source). stream is the page's live stream object, or null. tokenQuery ("&tk=" and
    // the page's action token) goes into the source kick and relay links.
    static int appendStreamInformation(uniString::utf8 &body, unsigned long sid,
                                       const streamData::streamInfo &info, const streamData::extraInfo &extra,
                                       const listenerFigures &figures, streamData *stream,
                                       const uniString::utf8 &tokenQuery);
    // Its rows of where the stream comes from and where it is announced (_statusRows.cpp); each is empty
    // when its row is not shown. Source, directory and configuration texts are escaped inside.
    // Start Relay or Starting Relay, for a stream with a relay URL that has not moved; its link carries
    // tokenQuery.
    static uniString::utf8 getRelayRow(unsigned long sid, const uniString::utf8 &tokenQuery);
    static uniString::utf8 getListenIconLink(unsigned long sid);
    // Opens the stream-up column's cell and table.
    static uniString::utf8 getServerStatusRow(unsigned long sid, const streamData::streamInfo &info,
                                              const streamData::extraInfo &extra);
    static uniString::utf8 getDirectoryIdRow(unsigned long sid, const streamData::streamInfo &info,
                                             const streamData::extraInfo &extra);
    static uniString::utf8 getContactRows(const streamData::streamInfo &info);
    static uniString::utf8 getSongRows(unsigned long sid, const streamData::streamInfo &info);

protected:
    // ---- the request as the entry settled it (valid from the entry on) ----
    const HTTPRequestInfo &request() const noexcept { return m_request; }
    uniString::utf8 queryValue(const char *name) const;
    bool gzipAccepted() const noexcept { return (m_request.acceptEncoding & 1) != 0; }
    bool noStreamId() const noexcept { return m_noStreamId; }
    const uniString::utf8 &refererTail() const noexcept { return m_refererTail; }
    // "&tk=" and the action token of the request's credential: what every action link and form of the page
    // this request gets must carry (the credential's own, so a stream's admin never sees the server's).
    uniString::utf8 actionTokenQuery() const { return "&tk=" + m_actionToken; }
    const uniString::utf8 &actionToken() const noexcept { return m_actionToken; }

    // ---- credentials (protocol_admincgi_rights.cpp) ----
    // What pass (the text after its first ':') or, only when pass is empty, the Authorization token (the
    // header's second word) opens for stream sid. Reads the passwords and lets go of the configuration's lock
    // before it returns.
    // The mode table (protocol_admincgi_dispatch.cpp) says what each mode needs: the server-wide modes and
    // list 0 the global administrator, "updinfo" the stream's source, the rest the stream's administrator.
    rights credentialRights(unsigned long sid) const;

    // ---- kicks (protocol_admincgi_kicks.cpp): each queues a redirect to returnTarget ----
    virtual void kickSource(unsigned long sid, const uniString::utf8 &refererTail, timeSliceResult &result);
    virtual void kickListeners(unsigned long sid, const uniString::utf8 &refererTail,
                               const uniString::utf8 &kickdst, timeSliceResult &result);
    // ---- the server actions (protocol_admincgi_actions.cpp): each queues a redirect ----
    virtual void resetStatsAction(unsigned long sid, timeSliceResult &result);
    virtual void clearCacheAction(timeSliceResult &result);
    virtual void reserveListAction(timeSliceResult &result);
    virtual void reloadAction(bool force, timeSliceResult &result);
    virtual void rotateAction(const uniString::utf8 &files, timeSliceResult &result);
    virtual void startRelayAction(unsigned long sid, const uniString::utf8 &refererTail,
                                  timeSliceResult &result);
    // ---- the ban list (_banList.cpp) and the reserved list (_ripList.cpp): each queues a redirect or the
    // list's page; a request works on its stream's own list when the stream names a file for it, else on
    // the global list ----
    virtual void sendBanListPage(unsigned long sid, timeSliceResult &result);
    virtual void addBan(unsigned long sid, const uniString::utf8 &address, int mask,
                        const uniString::utf8 &refererTail, timeSliceResult &result);
    virtual void removeBan(unsigned long sid, const uniString::utf8 &address, int mask,
                           const uniString::utf8 &refererTail, timeSliceResult &result);
    virtual void sendReservedListPage(unsigned long sid, timeSliceResult &result);
    virtual void addReserved(unsigned long sid, const uniString::utf8 &address,
                             const uniString::utf8 &ripdstraw, const uniString::utf8 &refererTail,
                             timeSliceResult &result);
    virtual void removeReserved(unsigned long sid, const uniString::utf8 &address,
                                const uniString::utf8 &ripdstraw, const uniString::utf8 &refererTail,
                                timeSliceResult &result);
    // A ban or reserved list change of the request (_listChanges.cpp). change makes it with the host-name
    // answers looked up so far and throws a refusal (logged as an ERROR) or listAddress::unanswered: then the
    // name is looked up on the resolver while the request waits in state_AwaitAddress, and change runs again,
    // from its start, once the answer is in. Once it ran, then (when set), and the redirect to afterAction,
    // or afterRefusal when it was refused.
    struct listChange {
        unsigned long sid;
        uniString::utf8 refererTail;
        const char *listMode; // "&mode=viewban" / "&mode=viewrip"
        std::function<void(const listAddress::hostAnswers &)> change;
        std::function<void()> then;
    };
    void runListChange(listChange c, timeSliceResult &result);
    // How long a request waits for one lookup (a resolver failing over to its second server still answers
    // within it); then the name counts as one that does not resolve.
    virtual long hostLookupLimitSeconds() const { return 10; }
    // ---- the statistics reports (_viewXML.cpp, _viewJSON.cpp): page 2 a bare head, pages outside 0-6 page
    // 0; a callback name that isValidJsonpCallback refuses gets "400 Bad Request" ----
    virtual void sendViewXML(unsigned long sid, int page, int ipOnly, timeSliceResult &result);
    virtual void sendViewJSON(unsigned long sid, int page, int ipOnly, const uniString::utf8 &callback,
                              timeSliceResult &result);
    // ---- the bandwidth reports (_bandwidth.cpp, figures in bandwidthReport): the page, XML or JSON ----
    virtual void sendBandwidthJSON(const uniString::utf8 &callback, timeSliceResult &result);
    virtual void sendBandwidthXML(timeSliceResult &result);
    virtual void sendBandwidthPage(unsigned long sid, int refresh, timeSliceResult &result);
    // ---- the source login details (_sources.cpp); serverHost is the Host header before any ":" ----
    virtual void sendSourcesPage(const uniString::utf8 &serverHost, timeSliceResult &result);
    // ---- the log viewer (protocol_admincgi_logViewer.cpp): a chunked page or download of the server's own
    // log, or one refusal or missing-file reply ----
    virtual void viewLog(unsigned long sid, bool tail, bool save, bool serverLog, timeSliceResult &result);
    // ---- song history and artwork (protocol_admincgi_history.cpp): each queues one reply ----
    virtual void sendHistoryPage(unsigned long sid, timeSliceResult &result);
    virtual void sendArtwork(unsigned long sid, bool playing, timeSliceResult &result);
    // ---- the Server Summary (_summary.cpp) and a stream's Listeners page (_listeners.cpp) ----
    virtual void sendServerSummaryPage(int refreshSeconds, timeSliceResult &result);
    virtual void sendListenersPage(unsigned long sid, int waiting, timeSliceResult &result);
    // ---- the authhash actions (_authhash.cpp): coded plain-text answers for the registration page's script,
    // redirects for "register"; the page itself is _authhashPage.cpp ----
    virtual void authHashProcessing(unsigned long sid, timeSliceResult &result);
    virtual void manualAuthHash(unsigned long sid, timeSliceResult &result);
    virtual void authHashRequest(unsigned long sid, timeSliceResult &result);
    virtual void registerAuthHash(unsigned long sid, const uniString::utf8 &registerArg,
                                  timeSliceResult &result);
    enum authhashPageKind {
        authhashPageCreate = 0,
        authhashPageUpdate = 1,
        authhashPageRemove = 2,
        authhashPageManual = 3
    };
    // The registration page of a live stream; an update or remove page starts its directory request first.
    virtual void sendAuthHashPage(unsigned long sid, int kind, const streamData::streamInfo &info,
                                  timeSliceResult &result);
    // ypdeveloperkey, with one WARN in the run's life when it is empty.
    static uniString::utf8 developerKey();
    // A coded answer on one of the workflow's heads (gzip when accepted and smaller).
    void sendAuthhashAnswer(const char *head, const uniString::utf8 &body, timeSliceResult &result);
    // ---- the directory status reports (_ypStatus.cpp): every known stream; a refused callback gets 400 ----
    virtual void sendYPStatusJSON(const uniString::utf8 &callback, timeSliceResult &result);
    virtual void sendYPStatusXML(timeSliceResult &result);

private:
    friend class connectionStates<protocol_admincgi>;
    friend class protocol_admincgiModeSteps; // the mode table's rows (protocol_admincgi_dispatch.cpp)

    // ---- states ----
    timeSliceResult state_Initial();           // protocol_admincgi_dispatch.cpp
    timeSliceResult state_Close();             // reports done; the worker deletes the handler
    timeSliceResult state_UpdateMetadata();    // protocol_admincgi_metadata.cpp
    timeSliceResult state_UpdateXMLMetadata(); // protocol_admincgi_metadata.cpp
    timeSliceResult state_AwaitAddress();      // protocol_admincgi_listChanges.cpp
    // state_Send is connectionStates' state_SendBuffer, entered through sendExternalThen.
    // The log viewer's states (protocol_admincgi_logViewer.cpp), each handing one chunk to the send state.
    timeSliceResult state_SendLogHead();
    timeSliceResult state_SendLogBlock();
    timeSliceResult state_SendLogPageEnd();
    timeSliceResult state_SendLastChunk();
    // A large reply's states (protocol_admincgi_slicedReply.cpp), each one share of work.
    timeSliceResult state_WriteReplyBody();
    timeSliceResult state_CompressReplyBody();
    timeSliceResult state_QueueReply();
    timeSliceResult state_SendReplyBody();
    // The body is whole: compressed (when the client takes gzip) and queued, a share per slice.
    void finishSlicedBody(timeSliceResult &result);
    // Compresses one piece of the body onto m_gzipBody (the body's last with the gzip trailer); false when
    // zlib fails.
    bool deflateInto(const unsigned char *data, std::size_t length, bool last);
    // Queues data as one chunk (counted as admin-page traffic); next runs once it is sent.
    void queueLogChunk(const uniString::utf8 &data, state_t next, timeSliceResult &result);
    // The log path now names another file than the one open (the log was rotated).
    bool logFileReplaced() const;

    // ---- the entry's steps (protocol_admincgi_dispatch.cpp) ----
    void readRequestValues();
    void settleStream();
    // Runs the handler of the mode, or the default page when the mode names none (or its condition fails);
    // false when the credential is too low for it (nothing queued then).
    bool dispatchMode(const uniString::utf8 &mode, rights have, timeSliceResult &result);
    void sendStreamRedirect(const char *target, timeSliceResult &result);
    void sendParameterError(const char *listMode, timeSliceResult &result);
    void sendUnauthorized(timeSliceResult &result);
    // A browser names another site than this server in Origin or Referer, says in Sec-Fetch-Site that it is
    // not this site's own page, or the request repeats one of those headers (logged as a WARN); a request
    // that has none of them works.
    bool isCrossSiteRequest(const uniString::utf8 &mode) const;
    // A browser (the router's own test of the user agent) asks for an action on the Authorization header
    // alone, without the action token of the credential it presents in `tk` (logged as a WARN). `pass` in
    // the URL and clients that are not browsers need none.
    bool lacksActionToken(const uniString::utf8 &mode, rights have) const;
    // The 403 page of such an action: use the admin page's own links, or pass= for scripts.
    void sendActionTokenRefusal(timeSliceResult &result);
    // "updinfo": cleans and stores song, url and dj, then picks the update state.
    void startMetadataUpdate(timeSliceResult &result);
    // The update states' last step: the empty 200, so the client sees its update taken.
    timeSliceResult finishMetadataUpdate();

    // m_socket, m_logPrefix ("[DST " + host + "] "), m_lastActivity, the state pointers and the send position
    // (m_outData, m_outCount) live in connectionStates.
    const HTTPRequestInfo m_request;
    uniString::utf8 m_replyBuffer; // the queued reply; unchanged while m_outData points into it
    // A large reply while it is made: its head without the length, the body so far, what writes the rest,
    // the compressed body so far and how much of the body it covers, and whether the body went compressed.
    uniString::utf8 m_slicedHead;
    uniString::utf8 m_slicedBody;
    bodyWriter m_bodyWriter;
    bool m_slicedBlank = false;
    uniString::utf8 m_gzipBody;
    std::size_t m_gzipAt = 0;
    bool m_slicedGzipped = false;

    // A list change waiting for a host name's lookup, the answers it has, and when the lookup began.
    listChange m_listChange{};
    listAddress::hostAnswers m_hostAnswers{true};
    nameResolver::lookupPtr m_lookup;
    std::string m_lookupHost;
    long m_lookupStarted = 0;

    // The stream of the request and the metadata update's texts.
    unsigned long m_streamID = 1;
    uniString::utf8 m_songText;
    uniString::utf8 m_songURL;
    uniString::utf8 m_djName;

    // Settled by the entry from the request.
    uniString::utf8 m_pass;        // `pass` after its first ':'
    uniString::utf8 m_authToken;   // the Authorization header's second word
    uniString::utf8 m_refererTail; // the Referer from its last "admin.cgi" on
    bool m_noStreamId = true;      // neither sid nor sp named a stream
    uniString::utf8 m_actionToken; // of the credential presented, once it opens a stream or more

protected:
    // The peer, as the front door saw it.
    uniString::utf8 m_hostName; // reverse-resolved at accept time, else the address
    uniString::utf8 m_address;
    int m_port;
    // The log viewer's own state; the destructor releases the file and the deflate stream.
    uniString::utf8 m_logPath; // the configured log file, as the request found it
    FILE *m_logFile = nullptr;
    bool m_tail = false;
    int m_downloadState = 0;
    uniString::utf8 m_replyHead;
    uniString::utf8 m_pageTop;
    uniString::utf8 m_pageBottom;
    std::vector<unsigned char> m_blockBuffer;
    z_stream m_deflateStream{}; // also a large reply's compression
    char m_previousLastByte = static_cast<char>(0xFF);
    bool m_markOpen = false;
};
