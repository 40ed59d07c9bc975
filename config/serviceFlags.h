// Process-wide start-up values that the service frame settles and the
// configuration reads (legacySourcePort is declared with config in config.h).
// Only the service start-up writes them.
#pragma once

#include <atomic>

// True once the daemon start has run (set before the service, never cleared).
extern std::atomic<bool> daemonMode;

// The `portbase` value the service started with (8000 by default); set by the start-up before any listening
// socket opens, never by a run-time option change. 0 before that.
extern std::atomic<int> basePort;
