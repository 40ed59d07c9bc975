// The public "Stream Status" page of one stream ("/index.html?sid=N"): up with its figures and station
// fields, down, or moved. Built afresh on every request; only hidestats "all" hides it.
#pragma once

#include "foundation/uniString.h"
#include "service/runnable.h"
#include "streams/streamData.h"

class protocol_HTTPStyle;

namespace pages {

// The "Server is currently up and ..." ending for a stream's directory situation.
uniString::utf8 serverStatusText(bool streamPublic, int directoryState, int lastDirectoryCode,
                                 const uniString::utf8 &authhash);

// The listener figures the page shows, read once per request.
struct statusFigures {
    unsigned listeners = 0;
    unsigned peak = 0;
    unsigned unique = 0;
    unsigned long averageListenTime = 0; // seconds
};

// The table of a stream whose source is connected, from its "<br>" to its "</table>".
uniString::utf8 streamUpTable(unsigned long sid, const streamData::streamInfo &info,
                              const streamData::extraInfo &extra, const statusFigures &figures);

void sendStreamStatusPage(protocol_HTTPStyle &handler, unsigned long sid, runnable::timeSliceResult &result);

} // namespace pages
