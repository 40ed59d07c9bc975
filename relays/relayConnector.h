// relayConnector: what the relay and backup connectors (protocol_relay, protocol_backup) share, written once:
// the members of one connection to an upstream, the states from the host lookup to the response head
// (resolve, non-blocking connect, the GET, the header lines, the status code, redirects, the hand-over to a
// stream reader) and the bookkeeping of a failed attempt (reconnect wait, retry count, the retry itself).
// Each connector supplies its own first states (state_Initial, state_Connect), its time slice, the URL it
// tries and the few choices that differ (agent text, reader hints, the failure rule of an unusable answer).
// Connection states in relayConnector.cpp, the response head in relayConnector_response.cpp, the failure
// bookkeeping in relayConnector_retry.cpp. Runs on one worker; other threads reach it only through the
// stream's relay status (streamData) and the configuration, each behind its own lock.
#pragma once

#include "config/config.h"
#include "foundation/nameResolver.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/connectionStates.h"
#include "service/runnable.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <string>

class relayConnector : public runnable, public connectionStates<relayConnector> {
public:
    // "[TAG host:port/path sid=N] " (TAG "RELAY" or "BACKUP"), the path left out when it is "/"; host and
    // path masked for the log.
    static uniString::utf8 makeLogPrefix(const char *tag, const uniString::utf8 &host, int port,
                                         const uniString::utf8 &path, unsigned long streamID);

    // For a connector made right after an upstream that had been delivering audio was lost: its failed
    // attempts come 1 s, 2 s, 4 s ... after the loss, each wait at most `relayreconnecttime`, instead of the
    // whole time at once (from 1 s again when the upstream answers after attempts that reached no one), so a
    // restarted upstream is found again within seconds. Call before it is scheduled.
    void recoverFromLostUpstream() { m_recovering = true; }

protected:
    // url: the part of config that is tried first; tag names the connector in its log prefix.
    relayConnector(const config::streamConfig &config, const config::streamConfig::urlObj &url,
                   const char *tag);
    ~relayConnector() override = default;

    friend class connectionStates<relayConnector>;

    // ---- each connector's own
    virtual timeSliceResult state_Initial() = 0;
    virtual timeSliceResult state_Connect() = 0;
    // The URL fields of m_config that are tried (and that redirects overwrite).
    virtual config::streamConfig::urlObj &urlTried() = 0;
    // What follows serverIdent in the request's User-Agent line.
    virtual uniString::utf8 userAgentSuffix() const = 0;
    // The option the index-page rule stores a corrected URL under, without the "_N".
    virtual uniString::utf8 urlOptionName() const = 0;
    // The lookup or the connection failed at the source itself; called before the failure is raised.
    virtual void sourceFailed() {}
    // A status that is neither 200 nor a redirect, or too many redirects (text without the prefix): done, or
    // throws.
    virtual timeSliceResult unusableAnswer(const uniString::utf8 &text) = 0;
    struct readerHints {
        int expectedBitrate = 0;
        uniString::utf8 expectedContentType;
        bool isBackup = false;
    };
    virtual readerHints hintsForReader() const { return {}; }

    // ---- relayConnector.cpp: connection and request
    // Reads m_srcHost, m_srcPort and m_srcPath from urlTried() and rebuilds the log prefix.
    void takeURLTried();
    timeSliceResult state_ResolveServer();
    // Waits for the lookup's answer the way state_ConnectWait waits for the connect.
    timeSliceResult state_AwaitAddress();
    // state_Connect's shared end: the non-blocking connect is started, state_ConnectWait learns how it went.
    timeSliceResult startConnecting();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_AwaitResponse();
    // The wait on the socket for the next response line.
    timeSliceResult waitForLine();

    // ---- relayConnector_response.cpp: the response head
    timeSliceResult state_HeaderLine();
    timeSliceResult state_DetermineProtocol();
    timeSliceResult handOver();
    timeSliceResult redirect();

    // ---- relayConnector_retry.cpp: failures
    // While the wait after a failure lasts: true, with the remaining wait in result.
    bool reconnectWaiting(timeSliceResult &result) const;
    // The wait after the latest failure, in milliseconds: `relayreconnecttime`, or while recovering the
    // current step of the back-off, never more than it.
    long reconnectWaitMs() const;
    // The bookkeeping of a raised error: socket closed, one more failure counted. Returns its text with the
    // prefix in front when it lacks one (the socket layer's texts); empty stays empty.
    uniString::utf8 noteFailure(const std::exception &e);
    bool retryLimitReached(int limit) const;
    // After relayconnectretries: one ERROR line, status 0 so a later start works again, done. role names the
    // source ("relay", "backup") when the failure had no text of its own.
    timeSliceResult giveUp(const uniString::utf8 &text, const char *role);
    // The next attempt after relayreconnecttime, from the configuration as given, its URL reloaded once.
    timeSliceResult retryLater(const uniString::utf8 &text);
    uniString::utf8 prefixed(const uniString::utf8 &text) const;

    bool debugging() const;
    bool traceSharedStates() const { return debugging(); }
    // The send and line steps wait as long as the stream's own source time-out allows.
    int sendInactivityLimit() const;
    int lineInactivityLimit() const;
    unsigned long streamID() const { return m_initialConfig.streamID; }

    // m_socket, m_lastActivity, m_lineBuffer (the request, then each response line), m_state, m_nextState and
    // m_logPrefix live in connectionStates.
    config::streamConfig m_config;        // working copy: urlTried() in it is the URL tried
    config::streamConfig m_initialConfig; // as given: keys the time-outs, goes to the reader
    const char *m_tag;                    // "RELAY" or "BACKUP"
    uniString::utf8 m_srcHost;
    std::string m_srcAddress; // dotted IPv4 address of m_srcHost
    nameResolver::lookupPtr m_lookup; // while state_AwaitAddress waits
    bool m_addressAwaited = false;    // the connect's time-out counts from the lookup's start
    int m_srcPort = 0;
    uniString::utf8 m_srcPath;                            // "/" when the URL has none
    std::map<uniString::utf8, uniString::utf8> m_headers; // lower-cased, trimmed names; trimmed values
    uniString::utf8 m_statusLine;
    uniString::utf8 m_lastHeaderName; // the header a folded line continues; empty before the first
    int m_redirectCount = 0;         // redirects followed in this attempt
    bool m_reconnectPending = false; // set by the first retried failure, never cleared
    int m_retryCount = 0;            // failures so far
    std::chrono::steady_clock::time_point m_reconnectWaitStart; // when the last failure happened
    bool m_recovering = false;                                  // see recoverFromLostUpstream
    long m_backoffSeconds = 0;       // while recovering: the wait after the latest failure
    int m_recoveryFailures = 0;      // while recovering: failures since the loss (or the upstream's answer)
    bool m_lastAttemptAnswered = false; // the latest failed attempt got a status line from the upstream
    bool m_connectPolled = false;    // state_ConnectWait has found the connect pending once
    bool m_redirecting = false;      // the next state_Connect neither checks the status nor logs
    bool m_reloadURL = false;        // a retry: the next state_Initial takes the configured URL again
};
