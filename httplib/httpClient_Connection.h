// httpClient_Connection: one HTTP/1.1 client connection to one server, working through its queue of
// requests one at a time and keeping the TCP connection between them unless the server ends it. It only
// lives inside a refCountedTimeSlicer; its states run on the thread that drives it, and so do all callbacks.
// Other threads reach it only through queueRequest (the request queue's own mutex, then the wake lock).
// Files: httpClient_Connection.cpp (sockets, queueing, blocking-call callbacks), httpClient_Connection_states.cpp
// (connect, send, completion, retries), httpClient_Connection_read.cpp (status line, headers, bodies, trailers).
#pragma once

#include "foundation/MT_queue.h"
#include "foundation/socketOps.h"
#include "httplib/httpClient_Request.h"
#include "httplib/httpClient_RequestResponseEntry.h"
#include "httplib/httpClient_RunnerWake.h"
#include "httplib/refCountBaseMT.h"
#include "httplib/refPtr.h"
#include "httplib/trigger.h"

#include <cstddef>
#include <cstdint>
#include <string>

class httpClient_Connection {
public:
    struct target {
        std::string host;              // as the requests name it
        socketOps::endpoint endpoint; // dotted address to connect to, and port
    };

    enum message_t : int32_t { EXIT_MESSAGE = 0, ENTER_MESSAGE = 1, RUN_MESSAGE = 2 };

    typedef void (*responseCallback_t)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *);
    typedef void (*messageCallback_t)(refPtr<httpClient_Request>, const std::string &, void *);
    typedef bool (*abortCallback_t)(refPtr<httpClient_Request>, void *);

    // One queued request with its progress; the front of the queue is the one being worked on.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        int timeoutMs = 30000;
        uint32_t startTime = 0; // when the current phase began
        int attempts = 0;       // failed so far
        int maxAttempts = 1;
        std::string lastError;
        std::string requestText;
        int bytesSent = 0;
        std::string receiveBuffer; // every byte of the current response
        int parsePosition = 0;     // first byte not yet consumed
        refPtr<httpClient_RequestResponseEntry> response;
        refPtr<httpClient_Request> request;
        bool bodyFlag = false; // identity: a length is known; chunked: inside a chunk's data
        int bodyCount = 0;     // identity: the length; chunked: the current chunk's size
        messageCallback_t errorCallback = nullptr;
        messageCallback_t statusCallback = nullptr;
        responseCallback_t responseCallback = nullptr;
        abortCallback_t abortCallback = nullptr;
        void *userData = nullptr;

        // Bounds on what a server may make us hold, and the idle clock.
        uint32_t lastActivity = 0; // last byte sent or received (or the phase start)
        int headStart = 0;         // where the current head or trailer block began in receiveBuffer
        int fieldLines = 0;        // header or trailer lines of the current block
        int bodyStart = 0;         // where a chunked body began: its size lines count toward the body bound
        bool noBody = false;       // HEAD, 204 and 304 replies end with their head
        bool interimReply = false; // a 1xx head was passed over: keep the bytes after it
        bool mixedFraming = false; // chunked beside a Content-Length: a fresh connection after it
        // The field a folded line continues: its name, and where it went (0 none yet, 1 headers,
        // 2 trailers, 3 a trailer dropped).
        std::string foldName;
        int foldInto = 0;
    };

    // What we hold of one response at most; beyond it the request fails with "Response too large". A chunked
    // body counts as it arrives, size lines, extensions and line ends included.
    static constexpr std::size_t maxLineBytes = 8 * 1024;
    static constexpr std::size_t maxHeadBytes = 64 * 1024;
    static constexpr int maxFieldLines = 100;
    static constexpr std::size_t maxBodyBytes = 64 * 1024;
    static constexpr int defaultIdleLimitMs = 30000;
    static constexpr std::size_t receiveChunk = 32768;

    explicit httpClient_Connection(const target &t);
    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection &) = delete;
    httpClient_Connection &operator=(const httpClient_Connection &) = delete;

    void createSocket();
    void setNonblock(bool flag);
    void closeSocket() noexcept;
    void resetSocket() noexcept;

    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, responseCallback_t onResponse,
                                            messageCallback_t onError, messageCallback_t onStatus,
                                            abortCallback_t onAbortPoll, void *userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, responseCallback_t onResponse,
                                            messageCallback_t onError, messageCallback_t onStatus,
                                            void *userData);
    // For the blocking calls: every result goes onto the request's own response queue.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);

    refPtr<httpClient_Request> createRequest(const std::string &method, const std::string &path);

    trigger startState(const message_t &m);
    trigger idleState(const message_t &m);
    trigger establishConnectionState(const message_t &m);
    trigger waitingForConnectionState(const message_t &m);
    trigger sendRequestState(const message_t &m);
    trigger readStatusLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger readBodyChunkedState(const message_t &m);
    trigger entityTrailersState(const message_t &m);
    trigger requestCompleteState(const message_t &m);
    trigger requestErrorState(const message_t &m);

    void reportStatus(const std::string &text);

    std::string host;
    socketOps::endpoint endpoint;
    socketOps::tSOCKET clientSocket = -1;
    bool connected = false;
    std::string lastError;
    MT_queue<refPtr<httpClient_RequestState>> requests;

    // Without a byte for this long a request fails with "Idle timeout", whatever its own limit (0: never).
    int idleLimitMs = defaultIdleLimitMs;

    // The runner that drives the connection sets its wake-up here (and clears it on removal), so a queued
    // request starts at once. Whether the calling thread is that runner's own: a blocking wait there would
    // wait for itself.
    void setRunnerWake(refPtr<httpClient_RunnerWake> wake);
    bool drivenByCallingThread();

private:
    typedef trigger (httpClient_Connection::*state_t)(const message_t &);

    void trans(state_t newState) noexcept;
    // A callback's exception cannot stop the connection: it is dropped here.
    static void notify(messageCallback_t callback, httpClient_RequestState &rs, const std::string &text) noexcept;
    refPtr<httpClient_RequestState> frontRequest();
    refPtr<httpClient_Request> enqueue(refPtr<httpClient_Request> request, const char *signature,
                                       refPtr<httpClient_RequestState> state);

    // Shared steps of the working states (httpClient_Connection_states.cpp).
    void checkAbortAndClock(httpClient_RequestState &rs, const char *timeoutText);
    void checkIdle(httpClient_RequestState &rs);
    trigger failWith(const char *signature, const char *unknownSuffix);
    // The run of a state that works on the front request: the idle state when there is none, else the abort
    // and clock checks (timeoutText null: no time-out), then step(rs); a failure anywhere goes through
    // failWith with the state's signature.
    template <class Step>
    trigger runOnFrontRequest(const char *signature, const char *unknownSuffix, const char *timeoutText,
                              Step &&step) {
        try {
            refPtr<httpClient_RequestState> rs = frontRequest();
            if (!rs) {
                trans(&httpClient_Connection::idleState);
                return trigger(true);
            }
            checkAbortAndClock(*rs, timeoutText);
            return step(*rs);
        } catch (...) {
            return failWith(signature, unknownSuffix);
        }
    }
    void enterStep(const char *signature, void (httpClient_Connection::*step)());
    trigger waitOn(bool forWriting) const;
    bool idleConnectionUsable() const;

    // Receiving and the reading rules (httpClient_Connection_read.cpp).
    struct received {
        bool failed = false;
        int errorCode = 0;
        bool ended = false;
        std::size_t count = 0;
    };
    received receive(httpClient_RequestState &rs);
    std::size_t findLineEnd(const httpClient_RequestState &rs) const;
    bool parseFieldLines(httpClient_RequestState &rs, bool ended, bool trailer);
    void chooseBody(httpClient_RequestState &rs);

    // Enter steps, run under enterStep's guard.
    void enterEstablish();
    void enterSend();
    void enterReadStatusLine();
    void enterReadHeaderLine();
    void enterReadBody();
    void enterReadBodyChunked();
    void enterRequestError();

    KTQ_namespace::mutex m_wakeLock; // guards m_wake; taken after the request queue's mutex
    refPtr<httpClient_RunnerWake> m_wake;

    // A failure while entering a state cannot leave trans; it fails the request at the state's next slice.
    std::string m_enterFailure;
    bool m_enterFailed = false;
};
