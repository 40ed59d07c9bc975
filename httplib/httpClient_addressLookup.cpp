// The replaceable look-up of the blocking client calls.
#include "httplib/httpClient_addressLookup.h"

#include "foundation/socketOps.h"

#include <atomic>

namespace httpClient_addressLookup {

namespace {
std::atomic<lookup_t> current{&socketOps::lookupAddress};
}

void setLookup(lookup_t lookup) { current = lookup ? lookup : &socketOps::lookupAddress; }

lookup_t getLookup() { return current.load(); }

} // namespace httpClient_addressLookup
