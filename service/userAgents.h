// Recognising other servers and the product's own service tools by their user agent, and the peer test that
// decides whether such a tool may be exempted. A user agent alone grants nothing: the listener table, the W3C
// log and the message sender exempt an official agent only through isExemptOfficialClient.
#pragma once

#include "foundation/uniString.h"

#include <string>

// The user agent is lower-cased by the caller. True for another server relaying the stream.
bool isRelayUserAgent(const uniString::utf8 &userAgent);

// The user agent is lower-cased by the caller. True for the metadata puller, the directory tester and the
// message sender.
bool isOfficialUserAgent(const uniString::utf8 &userAgent);

// True for a loopback peer (127.0.0.0/8) or the address the directory host (`ypaddr`) resolves to. The name
// is resolved outside every lock and cached per `ypaddr` value, so at most one look-up runs per change (or
// per minute while the look-up fails). peerAddress is a dotted IPv4 address. Reads `ypaddr` through the
// configuration getter: never call it while holding the configuration mutex.
bool isTrustedServicePeer(const std::string &peerAddress);

// An official agent that connected from a trusted peer: the only clients allowed past the listener count,
// `maxuser` and the W3C log, and the only ones whose stream message is accepted.
bool isExemptOfficialClient(const uniString::utf8 &userAgent, const std::string &peerAddress);

// Resolves `ypaddr` again now (start-up and configuration reload call it, so workers seldom resolve).
void refreshTrustedServicePeer();
