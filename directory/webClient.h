// webClient: a small HTTP/1.1 client run as a connection handler on one worker. Any thread queues complete
// requests; the client sends them one at a time in queue order on kept connections (one per host and port),
// reads the replies, follows redirects, retries after a wait and gives a request up after ypmaxretries
// failures. Subclasses (the directory client, the updater) get the outcome through gotResponse/gotFailure.
//
// yptimeout bounds each attempt as a whole (connect, send, status line, head, body); a failure names the
// phase it struck. A failed request waits out its retry wait in the queue while the requests behind it that
// need not follow it (mustFollow) go first, so one failing request never holds the others.
//
// Other threads reach it only through queueRequest and queueSize, which take m_queueLock; everything else
// belongs to the worker. m_queueLock is taken after the caller's own locks and is never held while a hook
// (gotResponse, gotFailure) runs; adjustRequest runs under it. Holding it, the client takes no other lock
// but the logger's.
//
// Files: webClient.cpp (construction, queue, connection table, time slice and failure handling),
// webClient_request.cpp (request text and the states up to the sent request), webClient_response.cpp (the
// reply states, redirects, retry wait and give-up), webClient_attempt.cpp (the time of an attempt and the
// failure texts that name its phase).
#pragma once

#include "foundation/ktqMutex.h"
#include "foundation/nameResolver.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/connectionStates.h"
#include "service/pipeDrivenSignal.h"
#include "service/runnable.h"
#include "service/sliceBudget.h"

#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class webClient : public runnable, public connectionStates<webClient> {
public:
    enum method_t { GET = 0, POST = 1 };

    // A queued request; copied into the queue and again for the hooks.
    struct request {
        method_t method = GET;
        uniString::utf8 host; // also the Host header
        int port = 80;
        uniString::utf8 path; // a redirect rewrites host, port and path of the queued request
        std::map<uniString::utf8, uniString::utf8> queryVariables;
        std::vector<unsigned char> content; // POST body
        uniString::utf8 contentType;        // not sent when empty
        uniString::utf8 forwardedFor;       // X-Forwarded-For; never filled by the client itself
        int retries = 0;                    // failures so far
        time_t notBefore = 0;               // after a failure: not sent again before then (client clock)
        bool keepAlive = false;
        // For the caller; they come back unchanged with the request in the hooks.
        int userData = 0;
        int userKey = 0;
        int cmd = 0;
    };

    struct response {
        int code = 0; // 0 until the status line is read
        uniString::utf8 reason;
        std::map<uniString::utf8, uniString::utf8> headers;  // keys lower-cased; values trimmed
        std::map<uniString::utf8, uniString::utf8> trailers; // after a chunked body
        std::vector<unsigned char> body;
    };

    // A failure that is retried on a new connection to the address found last, without a gotFailure.
    class retry_exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // maxBodyBytes bounds a reply body; a longer one fails the request. Throws the signal's creation error.
    webClient(const uniString::utf8 &logPrefix, std::size_t maxBodyBytes);
    ~webClient() override;

    // Any thread; never waits on the network.
    void queueRequest(const request &r);
    int queueSize() const;
    // Whether a queued request (the one in progress included) matches; takes m_queueLock.
    bool anyQueued(const std::function<bool(const request &)> &match) const;
    // The wake-up socket a waiting client watches for newly queued requests (tests tell a pure wait by it).
    int wakeUpSocket() const { return m_signal.readEnd(); }

    timeSliceResult timeSlice() override;

    static void toRequest(const request &r, std::vector<unsigned char> &out);
    static uniString::utf8 encodeVariables(const std::map<uniString::utf8, uniString::utf8> &m);
    static uniString::utf8 requestURL(const request &r);
    static uniString::utf8 headersText(const std::map<uniString::utf8, uniString::utf8> &m);
    static uniString::utf8 responseText(const response &r);

protected:
    // A complete 200 reply; an exception from it fails the request (restart-class). Runs without the lock.
    virtual void gotResponse(const request &r, const response &resp);
    // The request about to become text, under m_queueLock: it may change r but must not queue requests.
    virtual void adjustRequest(request &r);
    // After every restart-class failure and once when the request is given up (retries not below
    // ypmaxretries then: it is not sent again). r is the queued request itself. Runs without the lock.
    virtual void gotFailure(const request &r);
    // Whether later may not be sent before earlier, queued ahead of it, is done (answered or given up).
    // Under m_queueLock. Here: always (the queue is strictly in order).
    virtual bool mustFollow(const request &later, const request &earlier) const;
    // Whose request it is, for failure lines ("for stream #1's update"); empty here. Under m_queueLock: it
    // reads only the request.
    virtual uniString::utf8 requestLabel(const request &r) const;
    // A failure text with the request's label put in before its closing full stop.
    static uniString::utf8 labelled(const uniString::utf8 &text, const uniString::utf8 &label);

    std::size_t maxBodyBytes() const { return m_maxBodyBytes; }

private:
    friend class connectionStates<webClient>;

    // The part of an attempt under way, named by a failure that strikes in it.
    enum class phase { connect, send, statusLine, head, body };

    // ---- webClient.cpp ----
    static uniString::utf8 connectionKey(const uniString::utf8 &host, int port);
    bool findConnection(const uniString::utf8 &host, int port);
    void setConnection(const uniString::utf8 &host, int port, socketOps::tSOCKET s);
    void closeConnection(const uniString::utf8 &host, int port);
    void dropCurrentConnection();
    void closeAllConnections();
    timeSliceResult handleFailure(const std::exception &e, bool retryClass);
    // yptimeout, or the shared idle limit when that is off: every wait of the client ends.
    static int timeoutLimit();
    // The shared send and line steps' inactivity limit: the client's own.
    int sendInactivityLimit() const { return timeoutLimit(); }
    int lineInactivityLimit() const { return timeoutLimit(); }
    void drainSignal();
    // The index of the request to work on next: the first one whose wait is over and that follows no
    // request still queued ahead of it; -1 when none. m_queueLock held.
    long nextReadyRequest(time_t now) const;
    // The earliest time after now a waiting request may go again; 0 when none waits. m_queueLock held.
    time_t earliestRetry(time_t now) const;

    // ---- attempt time (webClient_attempt.cpp) ----
    void beginAttempt();
    void endAttempt() { m_attemptStarted = 0; }
    // Throws the time-out of the current phase once yptimeout has passed since the attempt began.
    void checkAttemptTime() const;
    // Seconds left of the attempt, at least 1.
    int attemptSecondsLeft() const;
    // A wait of the shared steps, capped by the attempt's time.
    timeSliceResult capped(timeSliceResult r) const;
    // m_phase, with the head told from the status line by the code read.
    phase currentPhase() const;
    // "sending the request", "waiting for the status line", ...
    const char *phaseText() const;
    // A failure of the shared steps as a retry-class failure; one they gave no text names the phase.
    [[noreturn]] void rethrowStepFailure(const std::exception &e) const;

    // ---- webClient_request.cpp ----
    timeSliceResult state_Idle();
    timeSliceResult state_StartRequest();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_AwaitAddress();
    timeSliceResult state_CreateSocket();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    // The shared send and line steps, with their failures made retry-class.
    timeSliceResult state_SendBuffer();
    timeSliceResult state_GetLine();
    void readLineFor(state_t next);

    // ---- webClient_response.cpp ----
    timeSliceResult state_BeginResponse();
    timeSliceResult state_HeaderLine();
    timeSliceResult endOfHead();
    timeSliceResult followRedirect(int maxRedirects); // m_queueLock held
    timeSliceResult state_GetBody();
    timeSliceResult state_ChunkHeader();
    timeSliceResult state_GetChunk();
    timeSliceResult state_ChunkTerminator();
    timeSliceResult state_TrailerLine();
    timeSliceResult state_ResponseComplete();
    timeSliceResult state_Wait();
    // Receives body bytes until contentRemaining reaches 0, the server closes, the socket would block or the
    // slice's share is spent.
    timeSliceResult receiveBody(bool chunk);
    // Logs, calls gotFailure without the lock, removes the front request. held locks m_queueLock.
    void giveUpFrontRequest(std::unique_lock<KTQ_namespace::mutex> &held);
    // The line as received without its line end, safe for a log line.
    uniString::utf8 loggedLine() const;
    // Whether the server may close after the reply now read, given its Connection options.
    bool endsConnection(const uniString::utf8 &options) const;

    // m_state, m_nextState, m_socket, m_lastActivity, m_logPrefix and m_lineBuffer live in
    // connectionStates.
    std::map<uniString::utf8, socketOps::tSOCKET> m_connections; // host + ":" + port; valid sockets only
    uniString::utf8 m_currentHost;
    std::string m_currentAddress;
    nameResolver::lookupPtr m_lookup; // while state_AwaitAddress waits for the address
    uniString::utf8 m_resolvedKey; // host + ":" + port that m_currentAddress was looked up for
    int m_currentPort = -1;
    int m_contentRemaining = -1; // -1: not announced, read to the close
    int m_redirectCount = 0;
    int m_headLines = 0;    // lines of the head read so far, status lines included
    int m_trailerLines = 0; // trailer lines read so far
    uniString::utf8 m_lastHeaderName; // lower-cased: the header a folded line continues; empty before one
    bool m_replyEndsConnection = false; // an HTTP/1.0 reply without "keep-alive": the server closes after it
    sliceBudget m_budget;   // body bytes this slice took; past its share the worker is given back
    std::vector<unsigned char> m_sendBuffer;
    response m_response;
    phase m_phase = phase::connect; // statusLine covers the whole head (see currentPhase)
    long m_attemptStarted = 0;     // client clock of the attempt's start; 0 between attempts
    bool m_retryOnAddress = false; // the front request failed retry-class: reconnect without a lookup
    const std::size_t m_maxBodyBytes;

    mutable KTQ_namespace::mutex m_queueLock; // guards m_requestQueue and m_signal's pending flag
    std::deque<request> m_requestQueue;       // the front is the request in progress
    pipeDrivenSignal<nullLock> m_signal;
};
