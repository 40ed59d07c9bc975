// The three hand-overs of a sniffed connection to protocols built above service/: the framed source, the ICY
// source and the HTTP front door. The executable installs a factory for each at start-up; this file only
// stores them. A factory builds the handler (which owns the socket from the call on: a handler whose
// construction fails closes it in its own clean-up) and returns it unscheduled; the caller schedules it.
#pragma once

#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "service/microServer.h"
#include "service/runnable.h"

#include <cstddef>
#include <ctime>
#include <string>

namespace handOverHooks {

// protocol_mrdx2Source: the whole first framed message read so far, and when its first byte came (the
// cipher exchange and the login are timed from then).
using mrdx2SourceFactory = runnable *(*)(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                         const uniString::utf8 &address, int peerPort,
                                         const unsigned char *bytes, std::size_t count, time_t firstByte);
// protocol_quorvaneSource: the password line without surrounding white space.
using quorvaneSourceFactory = runnable *(*)(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                            const uniString::utf8 &address, int peerPort, int localPort,
                                            const uniString::utf8 &password);
// protocol_HTTPStyle: the request line without surrounding white space, and when its first byte came (the
// whole request head is timed from then).
using HTTPStyleFactory = runnable *(*)(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                       const uniString::utf8 &address, int peerPort,
                                       const std::string &requestLine, microServer::allowConnect_t flags,
                                       bool isPost, time_t headStarted);

// Null (the default) means the protocol is not served: such connections close quietly.
void setMrdx2SourceFactory(mrdx2SourceFactory f) noexcept;
void setQuorvaneSourceFactory(quorvaneSourceFactory f) noexcept;
void setHTTPStyleFactory(HTTPStyleFactory f) noexcept;

mrdx2SourceFactory getMrdx2SourceFactory() noexcept;
quorvaneSourceFactory getQuorvaneSourceFactory() noexcept;
HTTPStyleFactory getHTTPStyleFactory() noexcept;

} // namespace handOverHooks
