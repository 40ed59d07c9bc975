// The calls by which the stream services start what lives above streams/: one relay per relay stream, the
// directory client and the updater, and the directory client's queue size at shutdown. main.cpp installs
// them once those folders exist; until then none is made and the queue reads as empty.
#pragma once

#include "config/config.h"

struct streamServiceStarters {
    // Makes the stream's relay (the start-up kind) and hands it to a worker; one that no worker takes is
    // deleted by the starter.
    void (*scheduleRelay)(const config::streamConfig &record) = nullptr;
    // Make the one directory client / update-information holder of this run and hand it to a worker.
    void (*scheduleDirectoryClient)() = nullptr;
    void (*scheduleUpdater)() = nullptr;
    // Directory requests still queued; 0 when there is no client.
    int (*directoryRequestQueueSize)() = nullptr;
};

// Replaces the installed set and returns the previous one. Main thread, before the service runs.
streamServiceStarters setStreamServiceStarters(const streamServiceStarters &starters);
const streamServiceStarters &installedStreamServiceStarters();
