// How one line of a configuration file is read and taken apart: pieces of at most 4095 bytes, comments,
// section lines, the separator, the byte-order mark and the "_N" stream suffix. Shared by the parser and the
// in-place edits, so both see the same statements. Pure text work apart from read; never logs.
#pragma once

#include "foundation/uniString.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace configLine {

// One read takes at most this many bytes (a 4096-byte line buffer); the rest of a longer line comes back as
// a line of its own.
constexpr std::size_t maxRead = 4095;
constexpr long long maxStreamIndex = 65535;
// Files on the include stack, the outermost included: a deeper include is skipped.
constexpr std::size_t maxIncludeDepth = 16;

// Up to maxRead bytes, up to and including a line feed. NUL bytes are kept. False at end of file.
bool read(std::FILE *f, uniString::utf8 &line);

// The line without its trailing CR and LF bytes.
uniString::utf8 withoutLineEnd(const uniString::utf8 &line);

enum class lineKind {
    ignored,     // blank, a comment or a section line
    noSeparator, // words without "="
    statement,
};

struct examined {
    lineKind kind = lineKind::ignored;
    std::size_t start = 0;     // first byte after leading blanks and tabs
    std::size_t separator = 0; // position of the separator in the line
    uniString::utf8 keyText;   // the text before the separator, byte-order mark removed
};

// `line` comes without its line end (withoutLineEnd).
examined examine(const uniString::utf8 &line);

struct indexedKey {
    uniString::utf8 key; // trimmed and lower-cased, without its suffix
    bool suffixed = false;
    // 1 without a suffix; else the suffix's leading number, 0 when there is none ("key_", "key_x").
    long long index = 1;
};
indexedKey splitKey(const uniString::utf8 &keyText);

// The value: the text after the separator, trimmed of white space at both ends.
uniString::utf8 valueOf(const uniString::utf8 &line, const examined &e);

// The whole value is a number as the option conversions read it: a sign, digits and, with decimal, a
// fraction. The C library would otherwise take a leading number, or 0, in silence.
bool wholeNumber(const uniString::utf8 &value, bool decimal = false);

// The resolved path of an existing file, else the name as given.
std::string realPath(const uniString::utf8 &name);

} // namespace configLine
