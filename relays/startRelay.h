// Starting a stream's relay from outside a worker: at service start-up (every stream with a relay URL and
// no moved URL) and on a configuration reload or an administrator's relay start, which go by the stream's
// relay status so that a running relay is never doubled.
#pragma once

#include "config/config.h"

// By the relay status: none or 0 makes a relay and hands it to a worker; 2 ("stop requested") becomes 1 and
// the running relay carries on; 1 does nothing.
void startRelay(const config::streamConfig &config);

// The start-up's relay: made unconditionally and handed to a worker.
void scheduleStartupRelay(const config::streamConfig &config);
