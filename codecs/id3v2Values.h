// Value records carried by ID3v2 frame bodies: plain texts, no behaviour.
// Nothing here parses or renders frames; id3v2StringList.h, id3v2XML.h and id3v2FrameBody.h build on these.
// Field order matters throughout: frame bodies fill fields by position. An empty text means "absent".
#pragma once

#include "foundation/uniString.h"

#include <vector>

namespace ID3V2 {

// A position and an optional total ("TRCK", "TPOS": "3/12").
struct numberTotal_t {
    uniString::utf8 number;
    uniString::utf8 total;
};

// A value with a describing identifier (the "TXXX" user-defined text frame).
struct userText_t {
    uniString::utf8 description;
    uniString::utf8 text;
};

// A user-defined link ("WXXX"): description and address.
struct userLink_t {
    uniString::utf8 description;
    uniString::utf8 text;
};

// Private data ("PRIV"): the owner identifier and base64 of the data.
struct privateData_t {
    uniString::utf8 description;
    uniString::utf8 text;
};

// A unique file identifier ("UFID"): the owner and base64 of the identifier.
struct uniqueFileId_t {
    uniString::utf8 description;
    uniString::utf8 text;
};

// A comment ("COMM"): three-letter language, description, text.
struct comment_t {
    uniString::utf8 language;
    uniString::utf8 description;
    uniString::utf8 text;
};

// Unsynchronised lyrics ("USLT"): three-letter language, description, text.
struct lyrics_t {
    uniString::utf8 language;
    uniString::utf8 description;
    uniString::utf8 text;
};

// "POPM": a user identifier, the rating and the play counter as decimal text (the counter may be absent).
struct popularimeter_t {
    uniString::utf8 email;
    uniString::utf8 rating;
    uniString::utf8 counter;
};

// An attached picture ("APIC"): picture type as decimal text, data as base64.
struct picture_t {
    uniString::utf8 mime;
    uniString::utf8 type;
    uniString::utf8 description;
    uniString::utf8 data;
};

// An encapsulated object ("GEOB"): data as base64.
struct object_t {
    uniString::utf8 mime;
    uniString::utf8 filename;
    uniString::utf8 description;
    uniString::utf8 data;
};

// The parts of a date and time ("TDRC" and the other time frames), each a text of digits.
struct timestamp_t {
    uniString::utf8 year;
    uniString::utf8 month;
    uniString::utf8 day;
    uniString::utf8 hour;
    uniString::utf8 minute;
    uniString::utf8 second;
};

// One genre of a content-type value ("TCON"): v1 is the text between parentheses (normally an ID3v1 genre
// number), text the genre's own name or refinement; either may be empty.
struct genreEntry {
    uniString::utf8 v1;
    uniString::utf8 text;
};

} // namespace ID3V2
