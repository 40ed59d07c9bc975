// The one value model behind both statistics documents: every figure, text and condition of a stream and of
// the server totals, gathered once per request, only of the streams the asker may see. The XML and JSON
// writers only render these fields.
// Each figure is copied under its own owner's guard (listener table, stream registry, configuration), so a
// document is not one atomic snapshot across streams.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"
#include "service/runnable.h"
#include "streams/streamData.h"

#include <ctime>
#include <functional>
#include <vector>

class protocol_HTTPStyle;

namespace pages {

// One member of a stream's figures in document order. The key is the XML element name; JSON writes it in
// lower case.
struct statsField {
    enum kind_t { NUMBER, TEXT, BITRATE }; // BITRATE: a number that the single-stream JSON quotes
    const char *key;
    kind_t kind;
    uniString::utf8 value; // decimal digits for numbers, the raw (unescaped) text otherwise
};
using statsFields = std::vector<statsField>;

struct streamStatsFigures {
    unsigned long sid = 0;
    bool sourceConnected = false;
    statsFields fields; // only the rows whose condition holds
    unsigned listeners = 0;
    unsigned peak = 0;
    unsigned long averageListenTime = 0;
};

struct serverStatsFigures {
    unsigned totalStreams = 0; // listed streams (moved ones left out)
    unsigned activeStreams = 0;
    unsigned long listeners = 0;
    unsigned long peak = 0;
    unsigned long maxListeners = 0;
    unsigned long uniqueListeners = 0;
    unsigned long averageTime = 0;           // time total over the active streams, 0 without one
    std::vector<streamStatsFigures> streams; // ascending id
    unsigned hiddenStreams = 0;              // listed streams the asker may not see, in no figure above
};

// Which streams' statistics the asker may see; an empty filter shows every stream.
using statsShownFilter = std::function<bool(unsigned long sid)>;

// One stream's listener figures (asked with markCounted false) and its snapshot, read in that order, each
// copied under its own owner's lock. A stream that is not live keeps the snapshot's defaults.
struct streamStatsInputs {
    unsigned listeners = 0;
    unsigned peak = 0;
    unsigned unique = 0;
    unsigned hits = 0;
    unsigned long averageListenTime = 0;
    streamData::streamInfo info;
    streamData::extraInfo extra;
};
streamStatsInputs readStreamStatsInputs(unsigned long sid);

// What differs between the documents that show a stream's rows.
struct streamStatsRules {
    uniString::utf8 path;       // STREAMPATH
    unsigned long maxListeners; // MAXLISTENERS
    bool sourceRows;            // STREAMSOURCE and STREAMBACKUP while the source is connected
    bool nameLookups;           // the source as "host (address)" when its name is known
    const char *pxwUnset;       // the PXW text that means "no contact" and leaves the row out
    time_t now;
};
// The stream's rows in document order, only those whose condition holds (VERSION is not among them).
statsFields streamStatsFields(unsigned long sid, const streamStatsInputs &in, const streamStatsRules &rules);

// The stream's path: its configured one, else "/" for stream 1 and "/stream/N/".
uniString::utf8 streamPathOf(unsigned long sid, const config::streamConfigs_t &records);

// The single-stream form for "/stats": path is the stream's public path as the router found it. authenticated
// adds the source rows.
streamStatsFigures gatherStreamStats(unsigned long sid, const uniString::utf8 &path, bool authenticated);
// The all-streams form for "/statistics": live and configured streams, each with its own path. A stream the
// filter hides is left out of the list and of every total.
serverStatsFigures gatherServerStats(bool authenticated, const statsShownFilter &shown = {});
// The all-streams form as this request may see it: each stream by its own hidestats rule, as "/stats?sid=N"
// decides it. False when that leaves no stream to show (or, on a server without a stream, when the global
// rule hides the document): the hidestats answer is then queued on result.
bool gatherShownServerStats(protocol_HTTPStyle &handler, bool authenticated, serverStatsFigures &out,
                            runnable::timeSliceResult &result);

// The VERSION text of both forms: the version and the platform word in parentheses.
uniString::utf8 statsVersionText();

} // namespace pages
