// Resolution and lookup of list address texts and the list names of log lines. No locks are taken here and
// none may be held by callers: the host-name lookup can take as long as the resolver does.
#include "streams/listAddress.h"

#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"

#include <arpa/inet.h>

namespace listAddress {

resolved resolve(const uniString::utf8 &text) {
    resolved r;
    const std::string t = text.toStdString();
    // The C calls stop at a NUL, so "1.2.3.4\0junk" would pass as an address it is not.
    if (t.empty() || t.find('\0') != std::string::npos)
        return r;
    r.numeric = ::inet_addr(t.c_str());
    if (r.numeric != noAddress)
        return r;
    const std::string looked = lookUpHost(text);
    if (looked.empty())
        return r;
    const uint32_t n = ::inet_addr(looked.c_str());
    if (n == noAddress)
        return r;
    r.numeric = n;
    r.resolvedAddress = looked;
    return r;
}

std::string lookUpHost(const uniString::utf8 &text) {
    return socketOps::hostNameToAddress(text.toStdString(), 0);
}

std::string listName(unsigned long sid) {
    return sid == 0 ? std::string("global") : "sid=" + stringUtil::tos(sid);
}

} // namespace listAddress
