// httpSyntax: the rules of HTTP/1.1 framing that the library's client and server read alike: which bytes
// may stand in a start or field line, what a token and a version are, what a chunk-size line holds, and
// which fields a trailer may carry.
// Pure functions over bytes; the readers turn a false answer into their own failure text.
#pragma once

#include <cstddef>
#include <string>

namespace httpSyntax {

// false when bytes [from, to) of text hold a control byte other than tab (0x00 to 0x1F and 0x7F): in a
// start or field line a bare CR or LF is a line end that only CR LF may give, and a NUL, VT or FF is read
// by some peers as an end or as white space, so a proxy in front of us could see other fields than we do.
bool hasNoControlByte(const std::string &text, std::size_t from, std::size_t to);

// Whether bytes [from, to) of text are a token (a method): one or more of the letters, digits and
// "!#$%&'*+-.^_`|~".
bool isToken(const std::string &text, std::size_t from, std::size_t to);

// Whether bytes [from, to) of text are a field name: tokens joined by single spaces. Relays send
// "Meridax transport type:TCP", so an inner space stays; a blank before the colon does not (peers differ
// on whether it is part of the name), nor one before the name (a folded line).
bool isFieldName(const std::string &text, std::size_t from, std::size_t to);

// Whether version is written as HTTP's own grammar writes one: "HTTP/", a digit, ".", a digit.
bool wellFormedVersion(const std::string &version);

// A chunk-size line without its CR LF, bytes [from, to) of text: hexadecimal digits, then extensions
// (ignored), each blanks, ";", blanks, a token, and optionally blanks, "=", blanks and a token or a
// quoted string. false when malformed; else size is the value, or limit + 1 for any value beyond limit.
bool chunkSize(const std::string &text, std::size_t from, std::size_t to, std::size_t limit,
               std::size_t &size);

// Whether a trailer may carry the field (name in any case). Fields that frame, route, authenticate,
// control or describe the message are the head's alone: a trailer naming one is dropped.
bool trailerFieldAllowed(const std::string &name);

} // namespace httpSyntax
