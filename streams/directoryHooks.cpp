// Storage of the installed directory hooks. Written on the main thread before any stream exists and only
// read afterwards, so no lock.
#include "streams/directoryHooks.h"

namespace {
directoryHooks &installed() {
    static directoryHooks hooks;
    return hooks;
}
} // namespace

directoryHooks setDirectoryHooks(const directoryHooks &hooks) {
    directoryHooks previous = installed();
    installed() = hooks;
    return previous;
}

const directoryHooks &installedDirectoryHooks() { return installed(); }
