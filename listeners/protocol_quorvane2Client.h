// protocol_quorvane2Client: one v2 (framed) listener, from the router's hand-over to its teardown: it finds
// its stream, is admitted by the listener table, answers with the framed head, a refusal or a redirect, then
// sends framed messages only: the title and artwork in force, the intro once, the v2 ring from a message
// start, the backup file while the source is away. It owns its socket and one stream reference; other
// threads reach it only through m_kicked (clientProtocol) and by raising its worker (ringWatch, wake).
//
// Files: protocol_quorvane2Client.cpp (construction, attach, refusals, teardown, W3C entry) and
// protocol_quorvane2Client_stream.cpp (timeSlice, the cached messages and the sending loops).
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "listeners/backupPacer.h"
#include "listeners/listenerAdmission.h"
#include "listeners/listenerOptions.h"
#include "listeners/protocol_HTTPStyle.h"
#include "service/connectionStates.h"
#include "service/runnable.h"
#include "streams/clientProtocol.h"
#include "streams/ringWatch.h"
#include "streams/streamData.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

class protocol_quorvane2ClientTestAccess;

class protocol_quorvane2Client : public runnable,
                                 public clientProtocol,
                                 public connectionStates<protocol_quorvane2Client> {
public:
    // Takes the socket; it is closed with the object.
    protocol_quorvane2Client(socketOps::tSOCKET s, unsigned long streamID, const uniString::utf8 &hostName,
                             const uniString::utf8 &address, int port,
                             const protocol_HTTPStyle::HTTPRequestInfo &request);
    ~protocol_quorvane2Client() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;
    void wake() override; // raises the worker that runs it

private:
    friend class connectionStates<protocol_quorvane2Client>;
    friend class ::protocol_quorvane2ClientTestAccess;

    // ---- attach, admission and response head (protocol_quorvane2Client.cpp) ----
    timeSliceResult state_AttachToStream();
    // kind 0: server full; 1: full, redirected to url (the backup server); 2: the stream moved to url.
    // Prepares the reply, then the connection closes once it is sent.
    timeSliceResult rejectOrRedirect(timeSliceResult &result, const uniString::utf8 &url, int kind);
    timeSliceResult acceptListener(timeSliceResult &result, const listenerAdmission &a);
    timeSliceResult streamNotAvailable(timeSliceResult &result, const listenerAdmission &a);
    // Queues reply (kept alive in a member) as v2 listener traffic, then next; fills result's write set and
    // time-out.
    void sendResponse(timeSliceResult &result, const uniString::utf8 &reply, state_t next);
    // The W3C line of the title period that ends now; starts the next one.
    void writeTitleW3CEntry();
    void resetTitleCounters();
    // The stream's inactivity time in seconds (0 or less: none), for this listener's own stream, as the
    // slice last read it.
    int streamInactivityTime() const { return m_options.inactivityTime; }
    // The shared send step (head, refusals) times out on the listener's own stream too.
    int sendInactivityLimit() const { return streamInactivityTime(); }
    bool debug() const;

    // ---- streaming (protocol_quorvane2Client_stream.cpp) ----
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendCachedStreamAlbumArt();
    timeSliceResult state_SendCachedPlayingAlbumArt();
    timeSliceResult state_SendIntroFile();
    timeSliceResult state_SendStream();
    timeSliceResult state_SendBackupFile();
    // An Ogg stream's header pages, as data messages, before its live messages (m_oggHeaders).
    timeSliceResult state_SendOggHeaders();
    timeSliceResult state_Close();
    // Makes m_cachedMessages the pending buffer, counted as traffic.
    void queueCachedMessages();
    // One step of a cached-message state: 0 once its buffer is out, else the wait to return.
    long sendCachedMessages(timeSliceResult &wait);
    // After the cached messages: the intro when the stream has one, else live.
    void enterIntroOrLive();
    // One send of len file bytes from position, the shared step of the intro and backup loops.
    timeSliceResult sendFileBytes(const std::vector<unsigned char> &data, unsigned &position, size_t len,
                                  int t, time_t now);
    // To the listener start position (a message start); returns the bytes from there to the newest.
    // Back from the backup file, never before where it left the ring.
    uint32_t resetReadPtr(bool backFromBackup = false);
    // The live loop, after an Ogg stream's header pages when there are any.
    void enterLive();
    // Take the stream's current framed file buffers (shared, never changed in place) from their first byte.
    void loadIntroFile();
    void loadBackupFile();
    // Ring bytes for the next sends: whole messages from m_readPosition (a message start), copied out under
    // the ring lock. False when the ring has nothing new.
    bool takeLiveSpan();
    // Stream bytes sent: traffic and the title and connection counters.
    void countStreamBytes(size_t n);

    // connectionStates holds m_socket, m_logPrefix, m_lastActivity, m_state and m_nextState, and the
    // pending send buffer (m_outData, the next unsent byte; m_outCount, the bytes left).
    ringWatch m_watch; // the v2 ring raises this listener's worker while it waits at the newest byte
    std::atomic<workerSignal *> m_worker{nullptr}; // set by the first slice; a kick raises it
    uniString::utf8 m_hostName; // host name as the front door resolved it; the W3C dns field
    uniString::utf8 m_address;  // dotted IPv4; the reserved-list check and the W3C ip field
    int m_port;
    time_t m_connectTime;      // monotonic seconds: the session length and the time limit
    time_t m_titleStartTime;   // monotonic seconds: the W3C period of the current title
    uint64_t m_titleBytes = 0; // stream bytes of the current title period
    uint64_t m_totalBytes = 0; // stream bytes of the connection
    uint64_t m_skips = 0;      // times the ring overran it and it moved to a message start
    // The framed title messages in force where data was last sent; empty at first and while a file plays.
    std::vector<unsigned char> m_lastMetadata;
    uniString::utf8 m_rejectResponse;
    protocol_HTTPStyle::HTTPRequestInfo m_request;
    uniString::utf8 m_responseHead;
    std::vector<unsigned char> m_cachedMessages;
    unsigned long m_streamID;
    int m_clientType;                                  // listenerClientType bits; always framed
    uniString::utf8 m_userAgent;                       // printable ASCII, letter case as received
    uint32_t m_readPosition = 0;                       // v2 ring position of the next unsent live byte
    bool m_counted = false;                            // has a record in the listener table
    streamData::specialFileData::buffer_t m_introData; // the stream's own framed buffer, shared, not a copy
    unsigned m_introPosition = 0;
    streamData::specialFileData::buffer_t m_backupData;
    unsigned m_backupPosition = 0;
    unsigned m_backupMessageStart = 0; // a message start in m_backupData at or before m_backupPosition
    backupPacer m_backupPace;          // started as the loop begins; a new copy of the file keeps the pace
    // Whole messages copied out of the ring and not yet all sent; they start at m_readPosition - sent.
    std::vector<unsigned char> m_liveSpan;
    size_t m_liveSpanSent = 0;
    streamData::oggHeaders_t m_oggHeaders; // shared with the stream, never changed; null when none are due
    unsigned m_oggHeadersSent = 0;
    bool m_rejoined = false;   // an overrun moved it to another page or to the header pages
    bool m_noCloseLog = false; // refused, redirected or not found: no close line
    // It waits at the newest byte while the source is attached: that silence is the source's, so the
    // inactivity limit starts again when the wait ends.
    bool m_sourceWait = false;
    streamData *m_stream = nullptr;
    listenerOptions m_options; // refreshed at the start of each slice
};
