// The directory status report of mode "ypstatus": which streams it covers (every live and every configured
// stream, once each), where each stands with the directory and why, and its XML and JSON documents.
// Gathering takes each structure's own lock per lookup and none from one stream to the next; the rest is
// text.
#pragma once

#include "foundation/uniString.h"
#include "streams/streamData.h"

#include <vector>

namespace ypStatusReport {

// Where a stream stands, in the order the rules are tried.
enum class outcome {
    moved,
    noSource,
    notPublic,
    listed, // carries the directory's station id
    emptyAuthhash,
    invalidAuthhash,
    waiting,
    directoryNotFound,
    directoryMaintenance,
    error, // carries the directory client's last response code
};

struct streamStatus {
    unsigned long sid = 0;
    outcome status = outcome::noSource;
    int number = 0; // the station id for listed, the code for error; unused otherwise
};

// The live stream IDs (one snapshot) joined with every configured ID but 0, ascending, each once.
std::vector<unsigned long> streamSet();

// The first rule that holds, from the stream's facts as one lookup gave them.
outcome decide(bool moved, const streamData::streamInfo &info, const streamData::extraInfo &extra);

// One stream looked up and decided: its information first, always, then its moved option and, when listed,
// its station id. Without a directory client the last code reads 200, so such a stream waits.
streamStatus lookup(unsigned long sid);

// streamSet(), each looked up in turn: a stream that ends meanwhile reads as no source.
std::vector<streamStatus> gather();

// "MOVED", "NOSOURCE", ... and "moved", "nosource", ...
const char *xmlStatusText(outcome o);
const char *jsonStatusWord(outcome o);

// One line, no white space between elements.
uniString::utf8 xmlDocument(const std::vector<streamStatus> &streams);
// {"streams":[...]}, or {} without streams; wrapped as callback(...) when callback is not empty. The caller
// has checked the callback name.
uniString::utf8 jsonDocument(const std::vector<streamStatus> &streams, const uniString::utf8 &callback);

} // namespace ypStatusReport
