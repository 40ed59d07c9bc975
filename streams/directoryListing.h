// Where a public stream stands with the directory, as every page and report tells it: one decision from the
// facts of one stream lookup, so the public status page, the Server Summary, the Listeners page and the
// directory status report never disagree about the same stream. Each of them words the outcome its own way.
#pragma once

#include "foundation/uniString.h"

enum class directoryListing {
    notPublic,
    listed,          // the listing is accepted
    emptyAuthhash,   // no credential to list it under
    invalidAuthhash, // a credential of the wrong form
    waiting,         // no verdict yet: no answer, or the last one was a success for another request
    unreachable,     // the directory's last request failed (no connection, no usable reply)
    maintenance,     // the directory answered 505
    refused,         // the directory refused with its own code
};

// From a stream's public flag and authhash and its directory state and last directory code as
// streamData::getStreamInfo gives them. An unreachable directory goes before an empty authhash (which would
// be asked of it), an authhash of the wrong form before the directory. The code decides before a failed
// update's state 2: with 200 the listing is waiting for its re-add. Code 0 (no directory client to ask)
// reads as waiting.
directoryListing directoryListingOf(bool streamPublic, int directoryState, int lastDirectoryCode,
                                    const uniString::utf8 &authhash);
