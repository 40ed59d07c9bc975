// Storage of the installed page-writer table. Written only on the main thread before the service runs, so
// the workers read it without a lock.
#include "listeners/pageWriterHooks.h"

namespace {
pageWriterHooks &installed() {
    static pageWriterHooks hooks;
    return hooks;
}
} // namespace

pageWriterHooks setPageWriterHooks(const pageWriterHooks &hooks) {
    pageWriterHooks previous = installed();
    installed() = hooks;
    return previous;
}

const pageWriterHooks &installedPageWriterHooks() { return installed(); }
