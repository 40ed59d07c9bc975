// The texts of the Server Summary page: one block per stream (a stream with a source, a relay stream without
// its source, a configured stream without a source), the directory status, the rows of the side column, the
// totals bar, the Management Options box and the page script. Pure text from the facts the page gathered;
// nothing here takes a lock or reads an option.
#pragma once

#include "foundation/uniString.h"
#include "streams/streamData.h"

namespace serverSummaryBlocks {

// What the block of a stream with a connected source shows, read by the page before it builds the text.
struct sourceFacts {
    unsigned long sid = 0;
    streamData::streamInfo info;
    streamData::extraInfo extra;
    unsigned listeners = 0;
    unsigned unique = 0;
    unsigned peak = 0;
    unsigned long maxUser = 32; // the global maxuser
    bool streamLive = false;    // the stream object was still there for the artwork and the message
    bool hasStreamArtwork = false;
    bool hasPlayingArtwork = false;
    int stationId = 0;             // the directory's station id of the listing
    uniString::utf8 directoryHost; // ypaddr
    uniString::utf8 tokenQuery;    // "&tk=" and the page's action token, for the action links
};

// The directory status of a stream (the text inside "Status: <b>...</b>"). listedAlone: a listed stream
// shows "Public" without its directory id (relay blocks).
uniString::utf8 statusText(bool streamPublic, int directoryState, const uniString::utf8 &authhash,
                           int lastDirectoryCode, int stationId, const uniString::utf8 &directoryHost,
                           bool listedAlone);

// The authhash for the alert of an invalid one: inside a single-quoted script string inside a double-quoted
// attribute, so ' and \ get a backslash and & < > " become entities.
uniString::utf8 alertText(const uniString::utf8 &authhash);

uniString::utf8 sourceBlock(const sourceFacts &facts);

// The moved text with its link (movedURL not empty): moved is set then, and the block ends after it.
uniString::utf8 relayBlock(unsigned long sid, const uniString::utf8 &relayURL,
                           const uniString::utf8 &movedURL, int relayStatus, const uniString::utf8 &status,
                           const uniString::utf8 &tokenQuery, bool &moved);
uniString::utf8 configuredBlock(unsigned long sid, const uniString::utf8 &movedURL, bool &moved);

// The rows of the side column without a block: the wait after a reload, no sources (with the setup notice).
uniString::utf8 waitingRow();
uniString::utf8 noSourcesRow(bool setupNotice);
// What stands between two blocks.
uniString::utf8 blockSeparator();

uniString::utf8 totalsBar(int availableStreams, unsigned long listeners, unsigned long peak, int unique);
// Ends with the opening of the side column's cell; requireStreamConfigs adds the Information rows. The
// action links carry tokenQuery.
uniString::utf8 managementBox(bool requireStreamConfigs, const uniString::utf8 &tokenQuery);
// The page's own script element: the countdown when refreshing, then the bare server uptime script.
uniString::utf8 pageScript(bool refreshing, const uniString::utf8 &bareUptimeScript);

} // namespace serverSummaryBlocks
