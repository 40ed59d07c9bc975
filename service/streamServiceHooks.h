// The run's calls into subsystems built above service/: the stream services at start-up and shutdown, the
// reserved-list and configuration reloads and the configuration rewrite. The executable installs them
// once, before the service runs; service/ itself links none of those subsystems.
#pragma once

#include "config/config.h"

struct streamServiceHooks {
    // After the password checks, before the first listening socket: W3C logs, ban and reserved lists.
    void (*openStreamFiles)(const config::streamConfigs_t &streams) = nullptr;
    // After the listening sockets: relays, the directory client and the updater.
    void (*startStreamServices)() = nullptr;
    // First step of every shutdown, while the workers still run: sources ended, directory queue drained.
    void (*drainStreamServices)() = nullptr;
    // After the workers are gone: lists saved, W3C logs closed.
    void (*closeStreamFiles)() = nullptr;
    // Just before the shutdown line: peak listener figures and traffic totals.
    void (*logStreamTotals)() = nullptr;
    // SIGWINCH.
    void (*reloadReservedLists)() = nullptr;
    // SIGUSR1 (false) and SIGUSR2 (true); the result says whether anything changed.
    bool (*reloadConfig)(bool force) = nullptr;
    // `configrewrite` at shutdown.
    void (*rewriteConfigurationFile)(bool useDefaults, bool logIt) = nullptr;
    // A reverse lookup of an accepted peer answered (`namelookups`): the listener table names it. Runs on
    // a resolver thread.
    void (*peerNameKnown)(const std::string &address, const std::string &name) = nullptr;
};

// Replaces the installed set and returns the previous one. Main thread, before go() runs.
streamServiceHooks setStreamServiceHooks(const streamServiceHooks &hooks);
const streamServiceHooks &installedStreamServiceHooks();
