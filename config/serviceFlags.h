// Process-wide values that the service frame settles at start-up and the
// configuration reads: whether this process is the daemon, and the legacy
// (ICY) source port in force. Only the service start-up writes them.
#pragma once

#include <atomic>

// True once the daemon start has run (set before the service, never cleared).
extern std::atomic<bool> daemonMode;

// "portlegacy" when set and not -1, else "portbase" + 1; -1 until the start-up sets it.
extern std::atomic<int> legacySourcePort;
