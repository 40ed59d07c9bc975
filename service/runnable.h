// runnable: the base of every connection handler that a worker time-slices, and the
// report of one slice. A runnable never blocks: it says what it waits for and returns.
#pragma once

#include "foundation/uniString.h"
#include "service/socketSet.h"

class runnable {
public:
    // What one slice asks of its worker. A fresh value asks for nothing: no sockets,
    // not done, no wake-up time, no immediate second call.
    struct timeSliceResult {
        socketSet readSockets;
        socketSet writeSockets;
        bool done = false;
        // Wake-up time; a value that is not positive asks for none.
        int timeoutSeconds = 0;
        int timeoutMicroseconds = 0;
        // Call again in the same pass, before the worker waits.
        bool runAgainNow = false;
        // Call again in the worker's next pass, after the others ready now had their turn; that pass's
        // wait does not block. What a slice asks besides (sockets, a time-out) still applies.
        bool runSoon = false;
    };

    virtual timeSliceResult timeSlice() = 0;
    // The class name, shown in the worker's debug lines.
    virtual uniString::utf8 name() const = 0;
    virtual ~runnable();
};
