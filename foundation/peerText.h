// peerText: text from a peer (source heads and messages, upstream heads and titles, admin updates, directory
// replies) made valid UTF-8 once, where it enters, so every page, document and log line downstream holds
// valid UTF-8. Pure functions of their arguments; they take no lock and keep nothing.
#pragma once

#include "foundation/uniString.h"

#include <string>

namespace peerText {

// Strict UTF-8: no lone continuation byte, no overlong form, no encoded surrogate, nothing above U+10FFFF,
// no sequence cut short.
bool isValidUtf8(const unsigned char *p, std::size_t n);
bool isValidUtf8(const uniString::utf8 &text);

// The bytes as they are when they are valid UTF-8; otherwise every byte read as ISO 8859-1 (older encoders
// send Latin-1). No code point is ever cut. Control bytes are left to the escapers of each document.
uniString::utf8 toUtf8(const uniString::utf8 &bytes);
std::string toUtf8(const std::string &bytes);

// A whole XML document: as toUtf8, except that a document which is not UTF-8 and declares another encoding
// in its XML declaration is kept as it is, for the parser reads it by that declaration.
uniString::utf8 xmlDocumentToUtf8(const uniString::utf8 &document);

// The text without the control bytes below 0x20 other than TAB, LF and CR.
uniString::utf8 withoutControlBytes(const uniString::utf8 &text);

} // namespace peerText
