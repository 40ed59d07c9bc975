// Filling ID3v2 value records from the decoded texts of a frame body (fromStringList), and the one text that
// stands for each value (valueText). Pure functions: no state, no locks. The genre and timestamp parsers live
// in id3v2StringList_genres.cpp and id3v2StringList_timestamp.cpp, the positional copies in
// id3v2StringList.cpp.
#pragma once

#include "codecs/id3v2Values.h"

#include <vector>

namespace ID3V2 {

using stringList = std::vector<uniString::utf8>;

// Fields are filled by position; a field the list does not reach keeps its old contents. Only the genre list
// is emptied first. The genre and timestamp overloads throw std::runtime_error on malformed input.
void fromStringList(const stringList &list, uniString::utf8 &value);
void fromStringList(const stringList &list, stringList &value);
void fromStringList(const stringList &list, numberTotal_t &value); // entry 0 split at "/"
void fromStringList(const stringList &list, userText_t &value);    // progressive
void fromStringList(const stringList &list, userLink_t &value);
void fromStringList(const stringList &list, privateData_t &value);
void fromStringList(const stringList &list, uniqueFileId_t &value);
void fromStringList(const stringList &list, comment_t &value);       // all three fields or none
void fromStringList(const stringList &list, lyrics_t &value);        // all three fields or none
void fromStringList(const stringList &list, popularimeter_t &value); // progressive: the counter may be absent
void fromStringList(const stringList &list, picture_t &value);       // progressive
void fromStringList(const stringList &list, object_t &value);        // progressive
void fromStringList(const stringList &list, timestamp_t &value);     // entry 0, YYYY[-MM[-DD[Thh[:mm[:ss]]]]]
void fromStringList(const stringList &list, std::vector<genreEntry> &value); // every entry, "(17)Rock(18)"

uniString::utf8 valueText(const uniString::utf8 &value);
uniString::utf8 valueText(const stringList &value);    // entry 0
uniString::utf8 valueText(const numberTotal_t &value); // number
uniString::utf8 valueText(const userText_t &value);    // text, for every described and language type
uniString::utf8 valueText(const userLink_t &value);
uniString::utf8 valueText(const privateData_t &value);
uniString::utf8 valueText(const uniqueFileId_t &value);
uniString::utf8 valueText(const comment_t &value);
uniString::utf8 valueText(const lyrics_t &value);
uniString::utf8 valueText(const popularimeter_t &value); // rating
uniString::utf8 valueText(const picture_t &value);       // data
uniString::utf8 valueText(const object_t &value);        // data
uniString::utf8
valueText(const timestamp_t &value); // "2004-05-06T07:08:09", stopping at the first empty part
uniString::utf8 valueText(const std::vector<genreEntry> &value); // the first non-empty v1

} // namespace ID3V2
