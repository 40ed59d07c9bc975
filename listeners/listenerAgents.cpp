// The listener agent helpers: cleaning, classification and the message sender's text. No state, no locks.
#include "listeners/listenerAgents.h"

#include "foundation/stringUtil.h"
#include "service/userAgents.h"

#include <string>

using uniString::utf8;

namespace {

bool startsWith(const utf8 &text, const char *prefix) {
    const utf8 p(prefix);
    return text.compare(0, p.size(), p) == 0;
}

} // namespace

// The lookup uses the exact lower-case key, so the map must hold lower-cased header names.
utf8 listenerUserAgent(const std::map<utf8, utf8> &headers) {
    const auto it = headers.find(utf8("user-agent"));
    if (it == headers.end())
        return utf8();
    const std::string ansi = it->second.toANSI(false);
    std::string out;
    out.reserve(ansi.size());
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be negative
    // and fail the 0x20 test.
    for (const char c : ansi)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r')
            out += c;
    return utf8(out);
}

// The tests are independent, so bits add up: "lumaplay/5 libvlc/3" gets at least 0x40 and 0x20.
// The framed and httpForm bits are left to the caller.
int listenerClientTypeBits(const utf8 &lowerAgent) {
    int bits = 0;
    if (isRelayUserAgent(lowerAgent))
        bits |= listenerClientType::relay;
    if (startsWith(lowerAgent, "orvikmpeg/"))
        bits |= listenerClientType::orvikPlayer;
    if (startsWith(lowerAgent, "icecast "))
        bits |= listenerClientType::streamServer;
    if (startsWith(lowerAgent, desktopPlayerToken))
        bits |= listenerClientType::desktopPlayer;
    if (startsWith(lowerAgent, "vlc/") || lowerAgent.find(" libvlc/") != utf8::npos)
        bits |= listenerClientType::vlcPlayer;
    return bits;
}

bool isMessageSenderAgent(const utf8 &lowerAgent) {
    return startsWith(lowerAgent, "quorvane-to-veld message sender");
}

bool messageSenderText(const utf8 &agent, utf8 &message) {
    static const char marker[] = "[message:";
    // The position found in the lowered copy is used on agent itself, which keeps the message's
    // letter case; this relies on toLower preserving byte positions.
    const utf8::size_type at = stringUtil::toLower(agent).find(marker);
    if (at == utf8::npos)
        return false;
    message = agent.substr(at + sizeof(marker) - 1);
    // Searching from the end keeps brackets inside the message: "[message:a [b] c]" gives "a [b]
    // c".
    const utf8::size_type close = message.rfind(']');
    if (close != utf8::npos)
        message = message.substr(0, close);
    return true;
}
