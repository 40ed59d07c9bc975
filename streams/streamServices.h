// What belongs to streams rather than to the process, opened at start-up and closed at shutdown: the W3C
// access logs, the ban and reserved lists (global and per stream), the relays, the directory client and the
// updater, the end of the sources and the final figures. The service run calls these at fixed points,
// through the stream-service hooks that main.cpp installs. Main thread only.
#pragma once

#include "config/config.h"

namespace streamServices {

// Before the first listening socket: the W3C logs opened, the ban and reserved lists loaded. A file that
// cannot be read or opened is logged by its own list or log; the start goes on.
void openStreamFiles(const config::streamConfigs_t &streams);
// After the listening sockets: a relay per relay stream that has not moved, the directory client, the
// updater.
void startStreamServices();
// The relay of one stream, unless `streammovedurl` is set for it.
void startStreamRelay(const config::streamConfig &record);
// First step of every shutdown, while the workers still run: ends the sources, then gives queued directory
// requests time to go; each wait at most 100 pauses of 100 ms.
void drainStreamServices();
// After the workers are gone: the lists saved (only when this run loaded them) and the W3C logs closed.
void closeStreamFiles();
// After the configuration was cleared: peak listener figures, then the traffic totals.
void logStreamTotals();

} // namespace streamServices
