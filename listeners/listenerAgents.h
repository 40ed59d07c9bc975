// What both listener protocols read from a request's User-Agent: the agent as kept and logged, the client
// type bits handed to the listener table, and the text a message sender carries. Pure text work: an agent
// is only described here; whether it is trusted is decided by the peer's address (service/userAgents.h).
#pragma once

#include "foundation/uniString.h"

#include <map>

// Client type bits a listener reports to the listener table (stats::clientData_t::type).
namespace listenerClientType {
inline constexpr int framed = 0x01;        // the framed (v2) listener
inline constexpr int httpForm = 0x02;      // asked for the HTTP form ("icy=http")
inline constexpr int relay = 0x04;         // another server relaying the stream
inline constexpr int orvikPlayer = 0x08;   // agent begins "orvikmpeg/"
inline constexpr int streamServer = 0x10;  // agent begins "icecast "
inline constexpr int vlcPlayer = 0x20;     // agent begins "vlc/" or holds " libvlc/"
inline constexpr int desktopPlayer = 0x40; // agent begins with desktopPlayerToken
} // namespace listenerClientType

// The product token (lower case, with its "/") of the further desktop player that gets bit 0x40.
inline constexpr const char *desktopPlayerToken = "lumaplay/";

// The request's "user-agent" header (empty when absent) as a listener keeps it: every character outside
// ASCII becomes "?", and control bytes other than tab, line feed and carriage return are dropped. The
// letter case stays as received.
uniString::utf8 listenerUserAgent(const std::map<uniString::utf8, uniString::utf8> &headers);

// Bits 0x04, 0x08, 0x10, 0x20 and 0x40 for a lower-cased agent.
int listenerClientTypeBits(const uniString::utf8 &lowerAgent);

// True for the message sender's agent (lower-cased), whether or not it carries a message.
bool isMessageSenderAgent(const uniString::utf8 &lowerAgent);

// The message a sender's agent carries after "[message:" (found case-insensitively), cut before the last
// "]" when there is one; false when the agent has no "[message:".
bool messageSenderText(const uniString::utf8 &agent, uniString::utf8 &message);
