// httpServer_Connection: one accepted connection of the embedded server, from the first byte of a request
// to the last byte of its reply, then the next request or the close. It only lives inside a
// refCountedTimeSlicer; all of it runs on the runner thread inside its listener's slice. A malformed
// request, a limit reached or a socket failure ends it without a reply; lastError is the only record.
// Files: httpServer_Connection.cpp (socket, receiving, lines, request line, headers, error and close),
// httpServer_Connection_body.cpp (identity and chunked bodies), httpServer_Connection_answer.cpp (choosing
// the action, queued requests, sending and keep-alive).
#pragma once

#include "foundation/socketOps.h"
#include "httplib/httpServer_Actions.h"
#include "httplib/httpServer_RequestEntry.h"
#include "httplib/refPtr.h"
#include "httplib/trigger.h"

#include <cstddef>
#include <cstdint>
#include <string>

class httpServer_SocketListener;

class httpServer_Connection {
public:
    enum message_t : int32_t { EXIT_MESSAGE = 0, ENTER_MESSAGE = 1, RUN_MESSAGE = 2 };

    static constexpr std::size_t receiveChunk = 32768;

    // Throws std::logic_error for the socket -1; the socket is made non-blocking.
    httpServer_Connection(socketOps::tSOCKET s, httpServer_SocketListener &owner);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection &) = delete;
    httpServer_Connection &operator=(const httpServer_Connection &) = delete;

    void closeSocket() noexcept;

    trigger startState(const message_t &m);
    trigger readRequestLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger readBodyChunkedStartState(const message_t &m);
    trigger readBodyChunkedSizeState(const message_t &m);
    trigger readBodyChunkedContentState(const message_t &m);
    trigger readBodyChunkedTrailersState(const message_t &m);
    trigger requestCompleteState(const message_t &m);
    trigger sendResponseState(const message_t &m);
    trigger errorState(const message_t &m);
    trigger closingState(const message_t &m);

    socketOps::tSOCKET connectionSocket = -1; // -1 after the close or a hand-off
    std::string lastError;
    std::string receiveBuffer;  // every byte received for the current request
    uint32_t parsePosition = 0; // first byte not yet consumed
    refPtr<httpServer_RequestEntry> request;
    httpServer_Actions::action currentAction;
    httpServer_SocketListener &listener;
    bool shutdownRequested = false; // set by the listener when it stops

private:
    typedef trigger (httpServer_Connection::*state_t)(const message_t &);

    struct received {
        bool failed = false;
        bool closed = false;
        int errorCode = 0;
        std::size_t count = 0;
    };

    void trans(state_t newState) noexcept;
    // Called only from a catch block: the exception in flight becomes lastError in the state's own form
    // (withSignature: "signature - text"; else the text alone), and the machine goes to errorState.
    trigger fail(const char *signature, bool withSignature, const char *unknownSuffix);
    trigger waitToRead() const;

    received receiveData();
    // true with the index of the line's CR LF; false while the line is incomplete. blockStart is where the
    // current head or trailer block began, for its size limit.
    bool readLine(std::size_t &lineEnd, std::size_t blockStart);
    void checkIdle();
    // A request, head and body, must be complete within the request limit from its first byte.
    void checkRequestTime();
    void startRequest() noexcept;
    void parseRequestLine(std::size_t lineEnd);
    // A header line into headers, or a trailer line into trailers (fields a trailer may carry only).
    void takeFieldLine(std::size_t lineEnd, bool trailer);
    void chooseBody();
    void takeChunkSize(std::size_t lineEnd);

    // The answering step (httpServer_Connection_answer.cpp).
    trigger answer();
    trigger answerQueued();
    void serveFile();

    uint32_t m_lastActivity = 0; // last byte received or sent, or the start of the current wait
    int m_fieldLines = 0;        // header or trailer lines of the current block
    std::size_t m_blockStart = 0;
    std::size_t m_bodyStart = 0; // where a chunked body began: everything after it counts toward its bound
    uint32_t m_requestStarted = 0; // when the current request's first byte was seen
    bool m_requestClockRunning = false;
    bool m_closeAfterReply = false; // a framing that a peer in front of us may have read differently
    std::string m_enterFailure; // a request entry that could not be made fails at the next slice
    bool m_enterFailed = false;
    bool m_actionChosen = false;
    const char *m_bodyFailure = nullptr; // a Content-Length found unusable on entering readBodyState
};
