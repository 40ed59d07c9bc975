// Builders of the connection log prefixes; pure text, no state.
#include "service/logPrefix.h"

#include "foundation/stringUtil.h"

using uniString::utf8;

// The closing space belongs to the prefix, since microConnection appends its message directly; an
// empty address still gives "[SRC ] ".
utf8 srcAddrLogString(const utf8 &address, int) { return utf8("[SRC ") + address + utf8("] "); }

utf8 dstAddrLogString(const utf8 &address, int) { return utf8("[DST ") + address + utf8("] "); }

utf8 srcStreamAddrLogString(const utf8 &address, int, unsigned long streamID) {
    return utf8("[SRC ") + address + utf8(" sid=" + stringUtil::tos(streamID) + "] ");
}

// Address "a" with stream 3 gives "[DST a sid=3] "; stream 0 gets no special case.
utf8 dstStreamAddrLogString(const utf8 &address, int, unsigned long streamID) {
    return utf8("[DST ") + address + utf8(" sid=" + stringUtil::tos(streamID) + "] ");
}
