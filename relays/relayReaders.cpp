// Storage of the stream-reader factories; written before the workers run, then only read.
#include "relays/relayReaders.h"

namespace relayReaders {

namespace {
factories current;
}

factories install(const factories &f) {
    const factories previous = current;
    current = f;
    return previous;
}

const factories &installed() { return current; }

} // namespace relayReaders
