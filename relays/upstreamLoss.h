// upstreamLoss: what a relay or backup stream reader keeps to answer the loss of its upstream. An upstream
// that had been delivering audio for a few seconds and then goes is an outage: the reader's failure state
// runs at once and the next connector backs off from 1 s (relayConnector::recoverFromLostUpstream). One that
// drops a connection sooner waits `relayreconnecttime` first, so an upstream that drops every connection is
// not called again and again. Private to one reader on one worker; startNextConnector reads the relay status
// (under its own lock) and schedules on the workers.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "service/runnable.h"

#include <chrono>

class upstreamLoss {
public:
    // Audio delivered for this long makes a loss an outage.
    static constexpr int steadySeconds = 3;

    // Each arrival of audio; the first starts the clock.
    void audioArrived() noexcept;
    // The reader's error: the failure state waits nothing after a steady upstream, else
    // `relayreconnecttime`. The result asks the worker to come back when the wait is over.
    runnable::timeSliceResult failed();
    // While the wait before the failure state lasts: true, with what is left of it in result.
    bool waiting(runnable::timeSliceResult &result) const;
    // The upstream had been steady when it failed: the next connector backs off from 1 s.
    bool recovering() const noexcept { return m_steadyAtFailure; }

private:
    using clock = std::chrono::steady_clock;
    bool m_audio = false;
    clock::time_point m_audioSince;
    bool m_steadyAtFailure = false;
    clock::time_point m_failedAt;
};

// The connector a reader starts from its failure state: a backup reader's protocol_backup (with the figures
// of the stream it fed, through the installed backup starter unless it is recovering), a relay reader's
// protocol_relay with its restoring flag, unless the stream was killed or asked to stop meanwhile (status
// absent or 2; a 2 becomes 0); recovering makes it back off from 1 s. One no worker takes (the service is
// stopping) is deleted.
void startNextConnector(const config::streamConfig &config, bool isBackup, int restoring, int bitsPerSecond,
                        const uniString::utf8 &contentType, bool recovering);
