// listenerOptions: re-reading a listener's per-pass options after a configuration change.
#include "listeners/listenerOptions.h"

#include "config/config.h"

void listenerOptions::refresh(unsigned long streamID) {
    const config &cfg = globalConfig();
    // Taken before the values: if the generation moves while they are being read, the older number
    // is stored and the next refresh reads them all again.
    const uint64_t current = cfg.generation();
    if (current == generation)
        return;
    listenerTimeMinutes = cfg.effective_stream_listenerTime(streamID);
    inactivityTime = cfg.stream_autoDumpSourceTime(streamID);
    v1Debug = cfg.quorvane1ClientDebug();
    v2Debug = cfg.quorvane2ClientDebug();
    w3cEnable = cfg.w3cEnable();
    generation = current;
}
