// protocol_quorvane1Client: one v1 (ICY or HTTP/1.0) listener, from the router's hand-over to its teardown:
// it finds its stream, is admitted by the listener table, answers with its head, a refusal or a redirect,
// then streams raw audio with inline metadata blocks. It owns its socket and one stream reference; other
// threads reach it only through m_kicked (clientProtocol) and by raising its worker (ringWatch, wake).
//
// Files: protocol_quorvane1Client.cpp (construction, attach, refusals, teardown, W3C entry) and
// protocol_quorvane1Client_stream.cpp (timeSlice and the streaming states).
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "listeners/backupPacer.h"
#include "listeners/listenerAdmission.h"
#include "listeners/listenerOptions.h"
#include "listeners/protocol_HTTPStyle.h"
#include "service/connectionStates.h"
#include "service/runnable.h"
#include "service/workerSignal.h"
#include "streams/clientProtocol.h"
#include "streams/ringWatch.h"
#include "streams/streamData.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

class protocol_quorvane1ClientTestAccess;

class protocol_quorvane1Client : public runnable,
                                 public clientProtocol,
                                 public connectionStates<protocol_quorvane1Client> {
public:
    // Takes the socket; it needs no descriptor of its own (it waits for stream bytes through ringWatch).
    protocol_quorvane1Client(socketOps::tSOCKET s, unsigned long streamID, const uniString::utf8 &hostName,
                             const uniString::utf8 &address, int port,
                             const protocol_HTTPStyle::HTTPRequestInfo &request);
    ~protocol_quorvane1Client() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;
    // Raises the worker that runs it (known from its first slice on a worker), whose next pass slices it.
    void wake() override;

private:
    friend class connectionStates<protocol_quorvane1Client>;
    friend class ::protocol_quorvane1ClientTestAccess;

    // ---- attach, admission and response head (protocol_quorvane1Client.cpp) ----
    timeSliceResult state_AttachToStream();
    // kind 0: server full; 1: full, redirected to url (the backup server); 2: the stream moved to url.
    // Prepares the reply, then the connection closes once it is sent.
    timeSliceResult rejectOrRedirect(timeSliceResult &result, const uniString::utf8 &url, int kind);
    timeSliceResult acceptListener(timeSliceResult &result, const streamData::streamInfo &info, bool trusted);
    timeSliceResult streamNotAvailable(timeSliceResult &result, const listenerAdmission &a);
    // Queues reply (kept alive in a member) as traffic of a v1 listener, then next; fills result's write set
    // and time-out.
    void sendResponse(timeSliceResult &result, const uniString::utf8 &reply, state_t next);
    // The W3C line of the title period that ends now; starts the next one.
    void writeTitleW3CEntry();
    void resetTitleCounters();
    // The stream's inactivity time in seconds (0 or less: none), for this listener's own stream.
    int streamInactivityTime() const { return m_options.inactivityTime; }
    // The shared send step (head, refusals, metadata blocks) times out on the listener's own stream too.
    int sendInactivityLimit() const { return streamInactivityTime(); }

    // ---- streaming (protocol_quorvane1Client_stream.cpp) ----
    // Where the accepted head hands over: the start of streaming.
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntroFile();
    timeSliceResult state_SendStream();
    timeSliceResult state_SendBackupFile();
    // An Ogg stream's header pages before its live pages (m_oggHeaders), metadata blocks counted over them.
    timeSliceResult state_SendOggHeaders();
    timeSliceResult state_Close();
    // The shared step of the intro and backup loops and of the header pages; self is the loop's own state.
    // At most limit file bytes go in one send; a block due carries title (the files' empty title when null).
    timeSliceResult sendSpecialFileBytes(const std::vector<unsigned char> &data, unsigned &position,
                                         state_t self, bool quietClose,
                                         size_t limit = static_cast<size_t>(-1),
                                         const uniString::utf8 *title = nullptr);
    // Builds the next metadata block and makes it the pending buffer (state_SendBuffer); the caller sets
    // m_nextState. Returns the block's size.
    int prepareMetadataBlock(const uniString::utf8 &text);
    // The block alone, with its effects (the title period, the traffic count); prepareMetadataBlock sends it.
    void buildMetadataBlock(const uniString::utf8 &text);
    // The block's bytes for text, without its effects: they come with metadataBlockSent once its first
    // byte goes out.
    void composeMetadataBlock(const uniString::utf8 &text, std::vector<unsigned char> &out) const;
    void metadataBlockSent(const uniString::utf8 &text, size_t blockSize);
    // Appends ring bytes from position on (across the ring's end), at most limit; what it appended.
    size_t appendRingBytes(uint32_t position, size_t limit, bool first);
    // Books n bytes of m_liveSpan that just went out.
    void liveBytesSent(size_t n);
    // To the listener start position; returns the bytes from there to the newest.
    // Back from the backup file, never before where it left the ring.
    uint32_t resyncReadPosition(bool backFromBackup = false);
    // An Ogg stream moves the position to a page boundary and may give header pages to send first.
    void joinOggPages();
    // The live loop, after the header pages when there are any.
    void enterLive();
    // Whether ring bytes wait for company: fewer than a good send's worth (bounded by the ring's size),
    // held for less than the bound and ending well before the inactivity limit t (nowMs: monotonic). Sets the
    // wait's time when it holds.
    bool holdForMore(uint32_t available, int t, int64_t nowMs, timeSliceResult &wait);
    // Ring bytes (after a metadata block when one is due) gathered into m_liveSpan for one send.
    void gatherLiveBytes();
    // Take the stream's current file buffers (shared, never changed in place) and start from their first
    // byte.
    void loadIntroFile();
    void loadBackupFile();
    // Ends the connection when nothing could be sent for t seconds (t > 0).
    void checkInactivity(int t, time_t now) const;
    // What is left of t since the last byte sent; 0 (no timer) when t is not positive.
    int timeLeft(int t, time_t now) const;
    timeSliceResult waitToSend(int seconds) const;
    // The live loop's inactivity limit, to the millisecond from the last byte sent (nowMs:
    // monotonicClock::milliseconds).
    void checkLiveInactivity(int t, int64_t nowMs) const;
    // A wait's timer: what is left of t since the last byte sent; none when t is not positive.
    void setLimitTimer(timeSliceResult &r, int t, int64_t nowMs) const;
    // A byte went out now: m_lastActivity and its millisecond record.
    void noteSent();
    // Monotonic milliseconds of the last byte sent.
    int64_t lastSentMs() const;
    // One send: the bytes the socket took, 0 when it would block; every other outcome ends the connection
    // (quietClose: a closed peer ends it without a text even with debug on).
    size_t sendOnce(const unsigned char *data, size_t len, bool quietClose);
    // Stream bytes sent: traffic, the title and connection counters and the metadata distance.
    void countStreamBytes(size_t n);
    size_t metadataDistance() const;

    // connectionStates holds m_socket, m_logPrefix, m_lastActivity, m_state and m_nextState, and the
    // pending send buffer (m_outData, the next unsent byte; m_outCount, the bytes left) that its
    // state_SendBuffer sends before it switches to m_nextState.
    uniString::utf8 m_hostName; // host name as the front door resolved it; the W3C dns field
    uniString::utf8 m_address;  // dotted IPv4; the reserved-list check and the W3C ip field
    int m_port;
    uniString::utf8 m_userAgent; // printable ASCII, letter case as received
    time_t m_connectTime;        // monotonic seconds: the session length and the time limit
    time_t m_titleStartTime;     // monotonic seconds: the W3C period of the current title
    uint64_t m_titleBytes = 0; // stream bytes of the current title period
    uint64_t m_totalBytes = 0; // stream bytes of the connection
    uniString::utf8 m_currentMetadata;
    uniString::utf8 m_rejectResponse;
    protocol_HTTPStyle::HTTPRequestInfo m_request;
    uniString::utf8 m_responseHead;
    std::vector<unsigned char> m_metadataBlock;
    unsigned long m_streamID;
    int m_clientType = 0; // listenerClientType bits
    uint32_t m_readPosition = 0;
    bool m_counted = false; // has a record in the listener table
    bool m_httpResponse = false;
    bool m_sendMetadata = true;
    unsigned m_metaInterval = 0;
    unsigned m_bytesSinceMetadata = 0;
    streamData::specialFileData::buffer_t m_introData; // the stream's own buffer, shared, not a copy
    unsigned m_introPosition = 0;
    streamData::specialFileData::buffer_t m_backupData;
    unsigned m_backupPosition = 0;
    backupPacer m_backupPace; // started as the loop begins; a new copy of the file keeps the pace
    // What the live loop sends next: ring bytes from m_readPosition on, with at most one metadata block
    // among them (m_liveBlockSize bytes at m_liveBlockAt, for m_liveBlockText); m_liveSpanSent have gone.
    std::vector<unsigned char> m_liveSpan;
    streamData::oggHeaders_t m_oggHeaders; // shared with the stream, never changed; null when none are due
    unsigned m_oggHeadersSent = 0;
    bool m_rejoined = false; // an overrun moved it to another page or to the header pages
    size_t m_liveSpanSent = 0;
    size_t m_liveBlockAt = 0;
    size_t m_liveBlockSize = 0;
    uniString::utf8 m_liveBlockText;
    int64_t m_holdSince = 0; // monotonic ms when too few ring bytes were first held back; 0 when none are
    bool m_caughtUp = false; // its last pass sent all there was: only bytes that came since may be held
    int64_t m_lastSentMs = 0; // monotonic ms of the last byte the loops sent (m_lastActivity to the ms)
    // It waits at the newest byte while the source is attached: that silence is the source's, so the
    // inactivity limit starts again when the wait ends.
    bool m_sourceWait = false;
    uint64_t m_skips = 0;     // times the ring overran it and it moved to the start position
    ringWatch m_watch;
    // The worker that slices it, set by the first slice on a worker thread; a kick raises it.
    std::atomic<workerSignal *> m_worker{nullptr};
    listenerOptions m_options; // refreshed at the start of each slice
    bool m_noCloseLog = false; // refused, redirected or a tool's request: no close line
    streamData *m_stream = nullptr;
};
