// Storage of the installed stream-service starters. Written only on the main thread before the service
// runs, and read by the main thread alone, so no lock.
#include "streams/streamServiceStarters.h"

namespace {
streamServiceStarters &installed() {
    static streamServiceStarters starters;
    return starters;
}
} // namespace

streamServiceStarters setStreamServiceStarters(const streamServiceStarters &starters) {
    streamServiceStarters previous = installed();
    installed() = starters;
    return previous;
}

const streamServiceStarters &installedStreamServiceStarters() { return installed(); }
