// The prefixes that open every connection's log lines. "SRC" marks connections not identified yet and
// sources; "DST" marks pages, admin requests, the policy responder and listeners. The port is accepted for
// the callers' convenience and never shown.
#pragma once

#include "foundation/uniString.h"

uniString::utf8 srcAddrLogString(const uniString::utf8 &address, int port);
uniString::utf8 dstAddrLogString(const uniString::utf8 &address, int port);
uniString::utf8 srcStreamAddrLogString(const uniString::utf8 &address, int port, unsigned long streamID);
uniString::utf8 dstStreamAddrLogString(const uniString::utf8 &address, int port, unsigned long streamID);
