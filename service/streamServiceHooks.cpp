// Storage of the installed stream-service hooks. Written only on the main thread before the service runs,
// so readers need no lock.
#include "service/streamServiceHooks.h"

namespace {
streamServiceHooks &installed() {
    static streamServiceHooks hooks;
    return hooks;
}
} // namespace

streamServiceHooks setStreamServiceHooks(const streamServiceHooks &hooks) {
    streamServiceHooks previous = installed();
    installed() = hooks;
    return previous;
}

const streamServiceHooks &installedStreamServiceHooks() { return installed(); }
