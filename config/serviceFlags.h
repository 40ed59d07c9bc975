// Process-wide start-up values that the service frame settles and the
// configuration reads (legacySourcePort is declared with config in config.h).
// Only the service start-up writes them.
#pragma once

#include <atomic>

// True once the daemon start has run (set before the service, never cleared).
extern std::atomic<bool> daemonMode;
