// The ICY header rules shared by the ICY source and the ICY relay reader.
#include "sources/icyHeaderRules.h"

using uniString::utf8;

namespace icyHeaderRules {

utf8 normalContentType(const utf8 &type) {
    if (type.empty() || type == "mp3" || type == "audio/mp3")
        return utf8("audio/mpeg");
    if (type == "audio/aac")
        return utf8("audio/aacp");
    return type;
}

utf8 contentType(const headers_t &headers) {
    const auto it = headers.find(utf8("content-type"));
    return normalContentType(it == headers.end() ? utf8() : it->second);
}

int64_t bitrateKbps(const headers_t &headers) {
    const auto it = headers.find(utf8("icy-br"));
    if (it == headers.end())
        return 0;
    const int64_t kbps = it->second.toInt();
    return kbps < 0 ? 0 : (kbps > 2147483 ? 2147483 : kbps);
}

} // namespace icyHeaderRules
