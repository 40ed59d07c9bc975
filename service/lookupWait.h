// lookupWait: the slice result of a connection whose host-name lookup runs on the resolver's threads, written
// once for every connector. It waits on the lookup's descriptor (readable once the answer is in) the way a
// connect in progress waits on its socket; it never reads the answer.
#pragma once

#include "foundation/nameResolver.h"
#include "service/runnable.h"

// secondsLeft: what is left of the connection's connect limit, 0 for no limit.
inline runnable::timeSliceResult lookupWait(const nameResolver::lookup &l, long secondsLeft) {
    runnable::timeSliceResult r;
    const int fd = l.descriptor();
    if (fd == -1 && l.ready()) {
        r.runAgainNow = true; // answered meanwhile
        return r;
    }
    if (fd != -1)
        r.readSockets.insert(fd);
    // Without a descriptor to wait on, a look every second.
    r.timeoutSeconds = fd == -1 ? 1 : static_cast<int>(secondsLeft > 0 ? secondsLeft : 0);
    return r;
}
