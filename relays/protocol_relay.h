// protocol_relay: pulls one stream's `streamrelayurl` from another server without blocking: resolve, connect,
// send the GET, read the response head, follow redirects, then hand the socket and the headers to a stream
// reader (relays/relayReaders.h). Failures are retried every `relayreconnecttime`, fall over to the stream's
// backup source, or end the relay when its status says stop.
// Connection and request in protocol_relay.cpp, the response head and hand-over in
// protocol_relay_response.cpp, the time slice, retries and fail-over in protocol_relay_retry.cpp.
// Runs on one worker; other threads reach it only through the stream's relay status (streamData) and the
// configuration, each behind its own lock.
#pragma once

#include "config/config.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/connectionStates.h"
#include "service/runnable.h"

#include <ctime>
#include <map>
#include <string>

class protocol_relay : public runnable, public connectionStates<protocol_relay> {
public:
    // restoring only picks the wording of the connecting line. Sets the stream's relay status to 1.
    protocol_relay(const config::streamConfig &config, int restoring);
    ~protocol_relay() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

    // "[RELAY host:port/path sid=N] ", the path left out when it is "/"; host and path masked for the log.
    static uniString::utf8 makeLogPrefix(const uniString::utf8 &host, int port, const uniString::utf8 &path,
                                         unsigned long streamID);

private:
    friend class connectionStates<protocol_relay>;

    // ---- protocol_relay.cpp: connection and request
    timeSliceResult state_Initial();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_AwaitResponse();
    // The wait on the socket for the next response line.
    timeSliceResult waitForLine();

    // ---- protocol_relay_response.cpp: the response head
    timeSliceResult state_HeaderLine();
    timeSliceResult state_DetermineProtocol();
    timeSliceResult handOver();
    timeSliceResult redirect();

    // ---- protocol_relay_retry.cpp: failures
    // The failure rule of an answer that cannot be used: the backup source takes the stream (done), or
    // prefix + text is thrown and retried.
    timeSliceResult failover(timeSliceResult &result, const uniString::utf8 &text);
    // A text raised by a state, with the prefix in front when it lacks one (the socket layer's texts).
    uniString::utf8 prefixed(const uniString::utf8 &text) const;

    bool debugging() const;
    bool traceSharedStates() const { return debugging(); }
    // The send and line steps wait as long as the stream's own source time-out allows.
    int sendInactivityLimit() const;
    int lineInactivityLimit() const;
    unsigned long streamID() const { return m_initialConfig.streamID; }

    // m_socket, m_lastActivity, m_lineBuffer (the request, then each response line), m_state, m_nextState and
    // m_logPrefix live in connectionStates.
    config::streamConfig m_config; // working copy: its relay URL is the one tried (redirects change it)
    config::streamConfig m_initialConfig; // as given: keys the relay status and time-outs, goes to the reader
    uniString::utf8 m_srcHost;
    std::string m_srcAddress; // dotted IPv4 address of m_srcHost
    int m_srcPort = 0;
    uniString::utf8 m_srcPath;                            // "/" when the URL has none
    std::map<uniString::utf8, uniString::utf8> m_headers; // lower-cased, trimmed names; trimmed values
    uniString::utf8 m_statusLine;
    int m_redirectCount = 0;         // redirects followed in this attempt
    bool m_reconnectPending = false; // set by the first retried failure, never cleared
    int m_retryCount = 0;            // failures so far
    time_t m_reconnectWaitStart = 0; // when the last failure happened
    bool m_connectPolled = false;    // state_ConnectWait has found the connect pending once
    bool m_restoring = false;
    bool m_redirecting = false;    // the next state_Connect neither checks the status nor logs
    bool m_reloadRelayURL = false; // a retry: the next state_Initial takes the configured relay URL again
};
