// The text work on an upstream's response head that the relay and backup connectors share: header lines into
// a map, the status line's code, the reader the head asks for, and the index-page redirect test. Pure
// functions of their arguments: they keep nothing, take no lock and touch no socket; failures throw the
// connector's texts behind its log prefix, with the peer's bytes masked.
#pragma once

#include "foundation/uniString.h"

#include <map>

namespace relayResponseHead {

using headers_t = std::map<uniString::utf8, uniString::utf8>;

// Before every line of the head, the blank one included: once the map holds `limit` names, throws
// prefix + "Max HTTP header lines exceeded".
void checkHeaderCount(const headers_t &headers, unsigned long limit, const uniString::utf8 &logPrefix);

// Takes one line as read (its CR LF included). The first non-blank line becomes the status line, every later
// one a header "name: value" (name lower-cased, both trimmed, the value as valid UTF-8; a repeated name
// keeps its last value). A line that begins with a blank continues the header above it (lastName, kept
// between calls; empty before the first header), joined by one space, as long as the joined value stays
// within maxLine bytes (else prefix + "Protocol header line is too large - exceeds " + maxLine + " bytes").
// False for the blank line that ends the head. A header line without ":" or with an empty name, or a folded
// first header, throws prefix + "Connection rejected. Bad HTTP header string [" + line + "]".
bool takeLine(const uniString::utf8 &line, uniString::utf8 &statusLine, headers_t &headers,
              uniString::utf8 &lastName, unsigned long maxLine, const uniString::utf8 &logPrefix);

// The code of a status line of at least three blank-separated parts (a word that is no number reads as 0).
// Throws prefix + "Empty greeting response" for none and prefix + "Badly formed response line [" + line +
// "]".
int statusCode(const uniString::utf8 &statusLine, const uniString::utf8 &logPrefix);

// The failure text of a code that is neither 200 nor a redirect.
uniString::utf8 failureText(int code, const uniString::utf8 &statusLine);

// A framed answer: content-type exactly "misc/meridax" and a server naming "Meridax/2.1" (both as sent).
bool isFramed(const headers_t &headers);

// The "location" value with every control byte and DEL dropped, so it can neither end up in a request line
// nor split one; empty when there is none.
uniString::utf8 location(const headers_t &headers);

// The upstream answered a stream path that lacks its trailing "/" with its status page: the location names
// "/index.html?sid=N" and the path "/stream/N" (same N) and does not end in "/".
bool isIndexPageRedirect(const uniString::utf8 &location, const uniString::utf8 &relayPath);

} // namespace relayResponseHead
