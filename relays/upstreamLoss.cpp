// upstreamLoss: the reader's audio clock, the wait before its failure state, and the next connector.
#include "relays/upstreamLoss.h"

#include "relays/protocol_backup.h"
#include "relays/protocol_relay.h"
#include "service/threadedRunner.h"
#include "sources/backupSourceStarter.h"
#include "streams/streamData.h"

#include <algorithm>

void upstreamLoss::audioArrived() noexcept {
    if (!m_audio) {
        m_audio = true;
        m_audioSince = clock::now();
    }
}

runnable::timeSliceResult upstreamLoss::failed() {
    m_failedAt = clock::now();
    m_steadyAtFailure = m_audio && m_failedAt - m_audioSince >= std::chrono::seconds(steadySeconds);
    runnable::timeSliceResult r;
    if (m_steadyAtFailure)
        r.timeoutMicroseconds = 1000; // the failure state runs at the worker's next pass, which comes now
    else
        r.timeoutSeconds = std::max(1, globalConfig().relayReconnectTime());
    return r;
}

bool upstreamLoss::waiting(runnable::timeSliceResult &result) const {
    if (m_steadyAtFailure)
        return false;
    const auto wait = std::chrono::seconds(std::max(0, globalConfig().relayReconnectTime()));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(wait - (clock::now() - m_failedAt));
    if (left.count() <= 0)
        return false;
    result = runnable::timeSliceResult();
    result.timeoutSeconds = static_cast<int>(left.count() / 1000);
    result.timeoutMicroseconds = static_cast<int>(left.count() % 1000) * 1000;
    return true;
}

void startNextConnector(const config::streamConfig &config, bool isBackup, int restoring, int bitsPerSecond,
                        const uniString::utf8 &contentType, bool recovering) {
    relayConnector *next = nullptr;
    if (!isBackup) {
        // The stream was killed (its status went with it) or a stop was asked for while the reader waited:
        // the relay ends here.
        bool notFound = false;
        const int status = streamData::getRelayStatus(config.streamID, notFound);
        if (notFound)
            return;
        if (status == 2) {
            streamData::setRelayStatus(config.streamID, 0);
            return;
        }
    }
    if (isBackup) {
        if (!recovering) {
            startBackupSource(config, bitsPerSecond, contentType);
            return;
        }
        next = new protocol_backup(config, bitsPerSecond, contentType);
    } else {
        next = new protocol_relay(config, restoring);
    }
    if (recovering)
        next->recoverFromLostUpstream();
    runnable *scheduled = next;
    if (!threadedRunner::schedule(scheduled))
        delete scheduled;
}
