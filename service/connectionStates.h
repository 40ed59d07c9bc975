// The steps every connection handler shares, written once: "send this buffer, then go to the next state"
// and "read one line, then go to the next state", over the connection's socket, last-activity time and log
// prefix. It owns the socket (closed on destruction unless handed over by setting m_socket to -1); it
// never waits, and logs only the trace its handler asks for.
//
// A handler derives publicly from runnable and from connectionStates<itself>, keeps its states as
// member functions returning runnable::timeSliceResult, and lets timeSlice run the current one:
//
//     class protocol_X : public runnable, public connectionStates<protocol_X> {
//     public:
//         protocol_X(socketOps::tSOCKET s, const uniString::utf8 &address, int port)
//             : connectionStates(s, dstAddrLogString(address, port)) { m_state = &protocol_X::state_Start; }
//         timeSliceResult timeSlice() override { return runState(); }
//     private:
//         timeSliceResult state_Start() {
//             readLineThen(&protocol_X::state_GotLine);  // the line arrives in m_lineBuffer, CR LF kept
//             return again();
//         }
//         timeSliceResult state_GotLine() {
//             sendThen(reply404, &protocol_X::state_Close);  // bytes copied; buffer may go away
//             return again();
//         }
//         timeSliceResult state_Close() { return finished(); }
//     };
//
// Both steps run the next state in the same pass once their work is done (runAgainNow); until then they wait
// on the socket with the helpers' time-out. Failures propagate as the helpers throw them (an empty text ends
// the connection silently). Counting traffic is the handler's part: it knows the kind.
//
// A handler may add, and the steps then use:
//     int sendInactivityLimit() const; // the send step's time-out (a listener's own stream's);
//                                      // without it, stream 1's
//     bool traceSharedStates() const;  // true: the steps log "state_SendBuffer" / "state_GetLine" (DEBUG)
//     int lineInactivityLimit() const; // the line step's and head clock's time-out (a relay's own stream's;
//                                      // 0 or less: socketIO::idleLimitWhenOff); without it, stream 1's
// Between startHeadClock and stopHeadClock the line step also ends a head that is not complete within the
// inactivity limit from its first byte (see checkHeadTime), so a peer dripping bytes cannot hold it open,
// and counts the head's lines in m_headLines.
#pragma once

#include "foundation/monotonicClock.h"
#include "foundation/socketOps.h"
#include "foundation/systemLogger.h"
#include "foundation/uniString.h"
#include "service/runnable.h"
#include "service/socketIO.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>

template <class Handler> class connectionStates {
public:
    using state_t = runnable::timeSliceResult (Handler::*)();

    connectionStates(const connectionStates &) = delete;
    connectionStates &operator=(const connectionStates &) = delete;

protected:
    connectionStates(socketOps::tSOCKET s, uniString::utf8 logPrefix)
        : m_socket(s), m_lastActivity(monotonicClock::seconds()), m_logPrefix(std::move(logPrefix)) {}
    ~connectionStates() { socketOps::closeAndInvalidate(m_socket); }

    runnable::timeSliceResult runState() { return (static_cast<Handler *>(this)->*m_state)(); }

    // Copies the bytes, then sends them; next runs once the last byte is out.
    void sendThen(std::string_view bytes, state_t next) {
        m_outBuffer.assign(bytes.data(), bytes.size());
        sendExternalThen(reinterpret_cast<const unsigned char *>(m_outBuffer.data()), m_outBuffer.size(),
                         next);
    }
    void sendThen(const std::string &bytes, state_t next) { sendThen(std::string_view(bytes), next); }
    void sendThen(const char *bytes, state_t next) { sendThen(std::string_view(bytes), next); }
    void sendThen(const uniString::utf8 &bytes, state_t next) {
        sendThen(std::string_view(bytes.chars(), bytes.size()), next);
    }
    // Sends bytes the handler keeps alive and unchanged until next runs.
    void sendExternalThen(const unsigned char *data, unsigned long count, state_t next) {
        m_outData = data;
        m_outCount = count;
        m_nextState = next;
        m_state = &connectionStates::state_SendBuffer;
    }

    // Empties m_lineBuffer, then reads one whole line into it; next runs once its line feed has arrived.
    void readLineThen(state_t next) {
        m_lineBuffer.clear();
        m_nextState = next;
        m_state = &connectionStates::state_GetLine;
    }

    static runnable::timeSliceResult again() {
        runnable::timeSliceResult r;
        r.runAgainNow = true;
        return r;
    }
    static runnable::timeSliceResult finished() {
        runnable::timeSliceResult r;
        r.done = true;
        return r;
    }

    // The head clock: firstByte is when the head's first byte came (0: the next byte the line step reads).
    void startHeadClock(long firstByte = 0) {
        m_headTimed = true;
        m_headStarted = firstByte;
        m_headLines = 0;
    }
    void stopHeadClock() {
        m_headTimed = false;
        m_headStarted = 0;
    }
    // The wait for the next line: the inactivity limit, or less when the head's time ends sooner.
    int lineWaitSeconds() const {
        const int limit = lineLimit();
        const long wait = limit > 0 ? limit : socketIO::idleLimitWhenOff;
        if (!m_headTimed || m_headStarted == 0)
            return static_cast<int>(wait);
        return static_cast<int>(std::min(wait, headTimeLeft(m_headStarted, limit)));
    }
    // The line step's inactivity limit: the handler's own, else the shared one.
    int lineLimit() const {
        if constexpr (requires(const Handler &h) { h.lineInactivityLimit(); })
            return static_cast<const Handler *>(this)->lineInactivityLimit();
        else
            return socketIO::inactivityLimit();
    }

    runnable::timeSliceResult state_SendBuffer() {
        traceState("state_SendBuffer");
        long wait = 0;
        if constexpr (requires(const Handler &h) { h.sendInactivityLimit(); })
            wait = sendDataBuffer(m_socket, m_outData, m_outCount, m_lastActivity, m_logPrefix,
                                  static_cast<const Handler *>(this)->sendInactivityLimit());
        else
            wait = sendDataBuffer(m_socket, m_outData, m_outCount, m_lastActivity, m_logPrefix);
        if (wait == 0) {
            m_state = m_nextState;
            return again();
        }
        runnable::timeSliceResult r;
        r.writeSockets.insert(m_socket);
        r.timeoutSeconds = static_cast<int>(wait);
        return r;
    }

    runnable::timeSliceResult state_GetLine() {
        traceState("state_GetLine");
        const int limit = lineLimit();
        if (m_headTimed && m_headStarted != 0)
            checkHeadTime(m_headStarted, m_logPrefix, limit);
        const bool hadBytes = !m_lineBuffer.empty();
        long wait = getHTTPStyleHeaderLine(m_socket, m_lineBuffer, m_lastActivity, m_logPrefix, limit);
        if (m_headTimed && m_headStarted == 0 && !hadBytes && !m_lineBuffer.empty())
            m_headStarted = monotonicClock::seconds();
        if (wait == 0) {
            if (m_headTimed)
                ++m_headLines;
            m_state = m_nextState;
            return again();
        }
        if (m_headTimed && m_headStarted != 0)
            wait = std::min(wait, headTimeLeft(m_headStarted, limit));
        runnable::timeSliceResult r;
        r.readSockets.insert(m_socket);
        r.timeoutSeconds = static_cast<int>(wait);
        return r;
    }

    void traceState(const char *name) const {
        if constexpr (requires(const Handler &h) { h.traceSharedStates(); })
            if (static_cast<const Handler *>(this)->traceSharedStates())
                logDebug(m_logPrefix + name);
    }

    state_t m_state = nullptr;
    state_t m_nextState = nullptr;
    socketOps::tSOCKET m_socket;
    long m_lastActivity; // monotonic seconds of the last byte moved
    uniString::utf8 m_logPrefix;

    std::string m_outBuffer;
    const unsigned char *m_outData = nullptr; // next unsent byte
    unsigned long m_outCount = 0;             // unsent bytes from m_outData on
    uniString::utf8 m_lineBuffer;
    bool m_headTimed = false; // a head is being read under the overall limit
    long m_headStarted = 0;   // wall-clock second of the head's first byte; 0 before it
    // Lines the line step completed since startHeadClock, the one just read included: a head's handler
    // bounds them, since repeated names add no key and folded lines none either.
    unsigned long m_headLines = 0;
};
