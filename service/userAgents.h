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

// The user agent is lower-cased by the caller. True for a web browser (every one names "mozilla" or
// "opera"): the router sends it the status page instead of the stream, and its admin actions need the page's
// action token. Players, encoders, curl and scripts name neither.
bool isBrowserUserAgent(const uniString::utf8 &userAgent);

// True for a loopback peer (127.0.0.0/8) or the address the directory host (`ypaddr`) resolved to when the
// main thread last looked it up (refreshTrustedServicePeer). It never resolves a name itself, so a worker
// attaching a listener never waits on the resolver. peerAddress is a dotted IPv4 address.
bool isTrustedServicePeer(const std::string &peerAddress);

// An official agent that connected from a trusted peer: the only clients allowed past the listener count,
// `maxuser` and the W3C log, and the only ones whose stream message is accepted.
bool isExemptOfficialClient(const uniString::utf8 &userAgent, const std::string &peerAddress);

// Main thread only: starts the look-up of `ypaddr` on the resolver's threads, whose answer is stored for the
// workers to read (start-up and every configuration reload call it). Never waits for the answer.
void refreshTrustedServicePeer();
// Main thread only, from its event loop: resolves again when `ypaddr` changed or the stored result is old
// (an hour; a minute after a failed look-up).
void refreshTrustedServicePeerIfDue();

// The name look-up behind the refresh: host name to dotted IPv4, empty when it does not resolve. Tests
// install their own, which the refresh calls at once; nullptr puts the resolver's pool back. Returns the
// previous one.
using trustedPeerResolver_t = std::string (*)(const std::string &host);
trustedPeerResolver_t setTrustedPeerResolver(trustedPeerResolver_t resolver);
