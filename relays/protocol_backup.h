// protocol_backup: feeds a stream that lost its source (a live source, a relay or a stream reader) from its
// `streambackupurl`, as a twin of protocol_relay: the same connection, request and retry steps
// (relays/relayConnector.h), pointed at the backup URL. After a failure at the source it alternates with the
// stream's relay URL, and it ends at once when the stream's own source is back. It leaves the relay status as
// it is until it runs. Its own states and time slice in protocol_backup.cpp.
// Runs on one worker; other threads reach it only through the stream's relay status (streamData) and the
// configuration, each behind its own lock.
#pragma once

#include "relays/relayConnector.h"

class protocol_backup : public relayConnector {
public:
    // expectedBitrate (bits per second) and expectedContentType are those of the lost source (0 and "" when
    // the creator has none); the stream reader checks the backup's answer against them.
    protocol_backup(const config::streamConfig &config, int expectedBitrate,
                    const uniString::utf8 &expectedContentType);
    ~protocol_backup() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;

private:
    timeSliceResult state_Initial() override;
    timeSliceResult state_Connect() override;
    // The backup URL fields of m_config hold the URL tried, also while it is the relay URL.
    config::streamConfig::urlObj &urlTried() override { return m_config.backupURL; }
    uniString::utf8 userAgentSuffix() const override;
    uniString::utf8 urlOptionName() const override;
    void sourceFailed() override;
    timeSliceResult unusableAnswer(const uniString::utf8 &text) override;
    readerHints hintsForReader() const override;
    // The URL tried names the relay's own stream on the relay's host and port.
    bool sameAsRelaySource() const;

    int m_expectedBitrate = 0;
    uniString::utf8 m_expectedContentType;
    bool m_tryRelaySource = false; // the stream's relay URL is tried instead of its backup URL
    bool m_backupRefused = false;  // the backup URL names the relay's own source: only the relay URL is tried
};

// Makes a protocol_backup for the stream of the record and hands it to the least-loaded worker (deleted when
// no worker takes it). The starter main.cpp installs for the sources (sources/backupSourceStarter.h).
void startBackup(const config::streamConfig &record, int expectedBitrate,
                 const uniString::utf8 &expectedContentType);
