// The host-name look-up of the blocking client calls, replaceable so tests never ask a real resolver.
// The default is socketOps::lookupAddress (IPv4, getaddrinfo). Set it before any call runs.
#pragma once

#include <string>

namespace httpClient_addressLookup {

// 0 with the dotted address in address when found; anything else (or an empty address) when not.
typedef int (*lookup_t)(std::string &address, const std::string &host, int port);

void setLookup(lookup_t lookup); // null restores the default
lookup_t getLookup();

} // namespace httpClient_addressLookup
