// icyMetadataText: the value search in one metadata block.
#include "relays/icyMetadataText.h"

#include "foundation/peerText.h"

using uniString::utf8;

namespace icyMetadataText {

namespace {

// The value after the first `key` in text up to the next "';": found (with the rest after the "';"), not
// there, or started without an end.
enum class search { found, absent, unterminated };

search findValue(const utf8 &text, const char *key, utf8 &value, utf8 &rest) {
    const utf8 k(key);
    const utf8::size_type at = text.find(k);
    if (at == utf8::npos)
        return search::absent;
    const utf8::size_type start = at + k.size();
    const utf8::size_type end = text.find(utf8("';"), start);
    if (end == utf8::npos)
        return search::unterminated;
    value = text.substr(start, end - start);
    rest = text.substr(end + 2);
    return search::found;
}

} // namespace

parsed parse(const utf8 &block) {
    parsed p;
    p.afterTitle = block;
    utf8 rest;
    switch (findValue(block, "itle='", p.title, rest)) {
    case search::found:
        p.titleKept = true;
        p.afterTitle = rest;
        break;
    case search::unterminated:
        p.titleUnterminated = true;
        break;
    case search::absent:
        break;
    }
    utf8 ignored;
    switch (findValue(p.afterTitle, "mUrl='", p.url, ignored)) {
    case search::found:
        p.urlKept = true;
        break;
    case search::unterminated:
        p.urlUnterminated = true;
        break;
    case search::absent:
        break;
    }
    // Older upstreams send their titles in Latin-1.
    p.title = peerText::toUtf8(p.title);
    p.url = peerText::toUtf8(p.url);
    return p;
}

} // namespace icyMetadataText
