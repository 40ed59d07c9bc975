// The XML form of ID3v2 values: one writer per value type, under an element name the caller gives. The tag is
// written as given (a constant of the caller); every field text is escaped. No white space is added. Never
// fails.
//
// Which values write nothing: the text list and genre list when empty, the popularimeter when all three
// fields are empty, the timestamp when its year is empty; of the described values userText_t and userLink_t
// when description and text are both empty (privateData_t and uniqueFileId_t always write); of the language
// texts comment_t when its text is empty (lyrics_t always writes). Every other value always writes its
// element.
#pragma once

#include "codecs/id3v2Values.h"

#include <vector>

namespace ID3V2 {

uniString::utf8 toXML(const uniString::utf8 &tag, const uniString::utf8 &value);
uniString::utf8 toXML(const uniString::utf8 &tag, const std::vector<uniString::utf8> &value);
uniString::utf8 toXML(const uniString::utf8 &tag, const numberTotal_t &value); // attribute "total"
uniString::utf8 toXML(const uniString::utf8 &tag, const userText_t &value);    // attribute "id"
uniString::utf8 toXML(const uniString::utf8 &tag, const userLink_t &value);
uniString::utf8 toXML(const uniString::utf8 &tag, const privateData_t &value);
uniString::utf8 toXML(const uniString::utf8 &tag, const uniqueFileId_t &value);
uniString::utf8 toXML(const uniString::utf8 &tag, const comment_t &value); // attributes "language", "id"
uniString::utf8 toXML(const uniString::utf8 &tag, const lyrics_t &value);
uniString::utf8 toXML(const uniString::utf8 &tag,
                      const popularimeter_t &value); // "email", "rating", "counter"
uniString::utf8 toXML(const uniString::utf8 &tag,
                      const picture_t &value); // "mime", "id", "type"; base64 content
uniString::utf8 toXML(const uniString::utf8 &tag, const object_t &value);    // "mime", "id", "filename"
uniString::utf8 toXML(const uniString::utf8 &tag, const timestamp_t &value); // children, empty parts skipped
uniString::utf8 toXML(const uniString::utf8 &tag,
                      const std::vector<genreEntry> &value); // one element each, "v1"

} // namespace ID3V2
