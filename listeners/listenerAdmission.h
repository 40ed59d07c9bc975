// The attach step both listener protocols share: the stream lookup, the moved-stream check, the reserved-list
// lookup and the listener table's admission. It decides; the protocol answers (its own head, refusal texts
// and replies). The stream reference it takes is the caller's to release.
#pragma once

#include "foundation/uniString.h"
#include "streams/streamData.h"

class clientProtocol;

struct listenerAdmission {
    enum outcome_t {
        notAvailable, // no such stream, or no source connected
        moved,        // the stream has moved to movedURL (checked before admission)
        refused,      // the stream or the server is full
        admitted,     // counted in the listener table unless an exempt tool
    };
    outcome_t outcome = notAvailable;
    // Loopback or the directory host: only then is one of the product's tools let in without a record.
    bool trusted = false;
    bool streamFound = false;
    uniString::utf8 movedURL;    // the stream's streammovedurl value, whatever the outcome
    streamData::streamInfo info; // a copy of the stream's record, except for moved
};

// stream receives the stream's reference (null when there is none); clientType is the listener's type bits.
listenerAdmission admitListener(unsigned long streamID, clientProtocol *listener,
                                const uniString::utf8 &hostName, const uniString::utf8 &address, int port,
                                const uniString::utf8 &userAgent, int clientType, streamData *&stream);
