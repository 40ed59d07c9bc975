// protocol_relay: pulls one stream's `streamrelayurl` from another server without blocking: resolve, connect,
// send the GET, read the response head, follow redirects, then hand the socket and the headers to a stream
// reader (relays/relayReaders.h). Failures are retried every `relayreconnecttime`, fall over to the stream's
// backup source, or end the relay when its status says stop.
// The steps it shares with the backup connector are relayConnector's (relays/relayConnector.h); its own
// first states in protocol_relay.cpp, the time slice and fail-over in protocol_relay_retry.cpp.
// Runs on one worker; other threads reach it only through the stream's relay status (streamData) and the
// configuration, each behind its own lock.
#pragma once

#include "relays/relayConnector.h"

class protocol_relay : public relayConnector {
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
    // ---- protocol_relay.cpp: the moved-URL check and the status check before each attempt
    timeSliceResult state_Initial() override;
    timeSliceResult state_Connect() override;
    config::streamConfig::urlObj &urlTried() override { return m_config.relayURL; }
    uniString::utf8 userAgentSuffix() const override { return " Relay"; }
    uniString::utf8 urlOptionName() const override { return "streamrelayurl"; }

    // ---- protocol_relay_retry.cpp
    timeSliceResult unusableAnswer(const uniString::utf8 &text) override;
    // The failure rule of an answer that cannot be used: the backup source takes the stream (done), or
    // prefix + text is thrown and retried.
    timeSliceResult failover(timeSliceResult &result, const uniString::utf8 &text);

    bool m_restoring = false;
};
