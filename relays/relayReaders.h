// Where a connector's answered connection goes: the ICY stream reader or the framed one, each made by a
// factory that the reader installs. A connector that finds no factory for the head it read cannot feed the
// stream and treats that as a failed attempt. Installed on the main thread before the service runs (tests:
// before the code under test runs); read by every connector after a 200.
#pragma once

#include "config/config.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/runnable.h"

#include <map>

namespace relayReaders {

using headers_t = std::map<uniString::utf8, uniString::utf8>;

// The reader of one answered connection, which owns the socket once made (a factory that throws leaves it to
// the connector, which closes it): the socket, the
// stream's configuration, the upstream's host, address, port and path ("" for "/"), the response headers,
// and what a lost source fed (bits per second, content type; 0 and "" from a relay) with whether a backup
// connector asks.
using factory_t = runnable *(*)(socketOps::tSOCKET s, const config::streamConfig &config,
                                const uniString::utf8 &srcHost, const uniString::utf8 &srcAddress,
                                int srcPort, const uniString::utf8 &srcPath, const headers_t &headers,
                                int expectedBitrate, const uniString::utf8 &expectedContentType,
                                bool isBackup);

struct factories {
    factory_t icyReader = nullptr;    // protocol_relay_quorvane
    factory_t framedReader = nullptr; // protocol_relay_mrdx
};

// Replaces the installed pair and returns the previous one.
factories install(const factories &f);
const factories &installed();

} // namespace relayReaders
