// The relay starts: one protocol_relay per call that needs one (a stream with a relay URL whose status is 0
// or absent), handed to the least-loaded worker. A relay no
// worker takes (the service is stopping) is deleted and leaves no relay status behind that would block the
// next start.
#include "relays/startRelay.h"

#include "relays/protocol_relay.h"
#include "service/threadedRunner.h"
#include "streams/streamData.h"

namespace {

void scheduleRelay(const config::streamConfig &config) {
    auto *relay = new protocol_relay(config, 0);
    if (!threadedRunner::schedule(relay)) {
        delete relay;
        streamData::setRelayStatus(config.streamID, 0);
    }
}

} // namespace

void startRelay(const config::streamConfig &config) {
    // A stream without a relay URL has nothing to connect to: no relay, and no status that says one runs.
    if (config.relayURL.url.empty())
        return;
    if (streamData::claimRelayStart(config.streamID))
        scheduleRelay(config);
}

void scheduleStartupRelay(const config::streamConfig &config) { scheduleRelay(config); }
