// protocol_backup: feeds a stream that lost its source (a live source, a relay or a stream reader) from its
// `streambackupurl`, as a twin of protocol_relay: the same connection, request and retry steps, pointed at the
// backup URL. After a failed attempt it alternates with the stream's relay URL, and it ends at once when the
// stream's own source is back. Its time-outs are those of the stream; it leaves the relay status as it is
// until it runs.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "service/runnable.h"

class protocol_backup : public runnable {
public:
    // expectedBitrate (bits per second) and expectedContentType are those of the lost source (0 and "" when
    // the creator has none); the stream reader checks the backup's answer against them.
    protocol_backup(const config::streamConfig &config, int expectedBitrate,
                    const uniString::utf8 &expectedContentType);
    ~protocol_backup() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override;
};

// Makes a protocol_backup for the stream of the record and hands it to the least-loaded worker (deleted when
// no worker takes it). The starter main.cpp installs for the sources (sources/backupSourceStarter.h).
void startBackup(const config::streamConfig &record, int expectedBitrate,
                 const uniString::utf8 &expectedContentType);
