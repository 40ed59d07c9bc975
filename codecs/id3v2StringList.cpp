// The positional members of fromStringList and valueText: entries copied into fields in order, and the
// number/total split. The parsers with real grammar are in id3v2StringList_genres.cpp and _timestamp.cpp.
#include "codecs/id3v2StringList.h"

#include "foundation/stringUtil.h"

#include <cstddef>
#include <initializer_list>

namespace ID3V2 {

namespace {

// Entry i goes to field i as far as the list reaches.
void progressive(const stringList &list, std::initializer_list<uniString::utf8 *> fields) {
    std::size_t i = 0;
    for (uniString::utf8 *field : fields) {
        if (i >= list.size())
            return;
        *field = list[i++];
    }
}

// A language text with a missing field is no language text: it changes nothing.
template <typename T> void allOrNothing(const stringList &list, T &value) {
    // The size is checked before the first assignment, so value never holds a mix of old and new
    // fields. decodeFrameBody drops trailing empty entries, so a comment whose text is empty comes
    // in with two entries or fewer and is passed over here. Entries past the third are ignored.
    if (list.size() < 3)
        return;
    value.language = list[0];
    value.description = list[1];
    value.text = list[2];
}

} // namespace

// Takes entry 0 alone; a frame with several texts keeps them only through the stringList overload
// below.
void fromStringList(const stringList &list, uniString::utf8 &value) {
    if (!list.empty())
        value = list[0];
}

// Replaces the whole list, so an empty list empties value too, where the other overloads in this
// file leave it as it was.
void fromStringList(const stringList &list, stringList &value) { value = list; }

void fromStringList(const stringList &list, numberTotal_t &value) {
    if (list.empty())
        return;
    // "3/12" gives number "3" and total "12". A plain "3" sets the number and leaves total as it
    // was, and a third piece, as in "3/12/5", is ignored.
    const auto pieces = stringUtil::tokenizer_if(list[0], [](unsigned char c) { return c == '/'; });
    if (pieces.size() > 0)
        value.number = pieces[0];
    if (pieces.size() > 1)
        value.total = pieces[1];
}

// The identifier comes first in the list: a single entry sets the description and leaves the text
// alone. The three overloads below follow the same order.
void fromStringList(const stringList &list, userText_t &value) {
    progressive(list, {&value.description, &value.text});
}
void fromStringList(const stringList &list, userLink_t &value) {
    progressive(list, {&value.description, &value.text});
}
void fromStringList(const stringList &list, privateData_t &value) {
    progressive(list, {&value.description, &value.text});
}
void fromStringList(const stringList &list, uniqueFileId_t &value) {
    progressive(list, {&value.description, &value.text});
}

void fromStringList(const stringList &list, comment_t &value) { allOrNothing(list, value); }
void fromStringList(const stringList &list, lyrics_t &value) { allOrNothing(list, value); }

// A list of two entries sets email and rating and leaves the counter untouched.
void fromStringList(const stringList &list, popularimeter_t &value) {
    progressive(list, {&value.email, &value.rating, &value.counter});
}

// The order matches what "eucsb" reads: "u" the mime type, "c" the picture type, "s" the
// description, "b" the data.
void fromStringList(const stringList &list, picture_t &value) {
    progressive(list, {&value.mime, &value.type, &value.description, &value.data});
}
// Follows "eussb", with the file name ahead of the description; swapping the two here would swap
// them in the output, as both are plain texts.
void fromStringList(const stringList &list, object_t &value) {
    progressive(list, {&value.mime, &value.filename, &value.description, &value.data});
}

uniString::utf8 valueText(const uniString::utf8 &value) { return value; }
uniString::utf8 valueText(const stringList &value) { return value.empty() ? uniString::utf8() : value[0]; }
uniString::utf8 valueText(const numberTotal_t &value) { return value.number; }
uniString::utf8 valueText(const userText_t &value) { return value.text; }
uniString::utf8 valueText(const userLink_t &value) { return value.text; }
uniString::utf8 valueText(const privateData_t &value) { return value.text; }
uniString::utf8 valueText(const uniqueFileId_t &value) { return value.text; }
uniString::utf8 valueText(const comment_t &value) { return value.text; }
uniString::utf8 valueText(const lyrics_t &value) { return value.text; }
uniString::utf8 valueText(const popularimeter_t &value) { return value.rating; }
uniString::utf8 valueText(const picture_t &value) { return value.data; }
uniString::utf8 valueText(const object_t &value) { return value.data; }

// Genres that have only a name are passed over: "Rock(17)" parses to {"", "Rock"} and {"17", ""},
// and the result is "17". A list without references gives an empty text.
uniString::utf8 valueText(const std::vector<genreEntry> &value) {
    for (const genreEntry &g : value)
        if (!g.v1.empty())
            return g.v1;
    return uniString::utf8();
}

} // namespace ID3V2
