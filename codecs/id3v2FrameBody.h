// Decoding one ID3v2 frame body into the texts fromStringList takes, under a format of letters the caller
// picks for the kind of frame, and base64 for its binary parts. The body is only read, never past its end.
#pragma once

#include "foundation/uniString.h"

#include <string>
#include <vector>

namespace ID3V2 {

// The letters, each reading from the unread bytes in order:
//   e  one byte: the text encoding from here on (0 Latin-1, 1 UTF-16 with mark, 2 UTF-16 BE, 3 UTF-8)
//   l  three bytes: a language code, or "" unless each is "0" to "z"
//   s  a zero-terminated text in the current encoding        u  a zero-terminated Latin-1 text
//   c  one byte as decimal                                   y  the rest as a big-endian number (last 8
//   bytes) b  the rest as base64, and decoding stops there          +  the letter before it again, until the
//   body ends
// Other characters read nothing. Decoding ends with the format or the body; trailing empty entries are
// dropped. "es+" suits text frames, "eucsb" a picture, "eussb" an object, "ucy" a popularimeter.
//
// Throws std::runtime_error "not enough data" (l) and "unknown encoding N" (s), uniString::badUnicodeData for
// text the strict decoders refuse, and std::logic_error "decodeFrameBody bad format" for a "+" that repeats
// nothing that reads.
std::vector<uniString::utf8> decodeFrameBody(const std::vector<unsigned char> &body, const char *format);

// Appends the base64 of the bytes (unsigned, no line breaks) to out; nothing for a length of 0 or less.
void encodeBase64(const unsigned char *data, int length, std::string &out);

} // namespace ID3V2
