// Filling ID3v2 values from decoded texts: positional rules, the number/total split, the genre machine and
// the timestamp parser with its messages and the parts a failure leaves stored.
#include "codecs/id3v2StringList.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using ID3V2::fromStringList;
using ID3V2::stringList;
using uniString::utf8;

namespace {

std::string s(const utf8 &t) { return t.toStdString(); }

// Empty pieces before the number are skipped: /12 gives number 12 and never reaches the total.
// 1/2/3 fills both fields and the 3 is ignored. A slash with nothing behind it, as in 3/, leaves
// the total as it was.
TEST(Id3v2StringList, NumberTotalSplitsAtSlashAndKeepsUnreachedTotal) {
    struct Case {
        stringList list;
        std::string number, total;
    } cases[] = {
        {{"3/12"}, "3", "12"}, {{"/12"}, "12", "old"}, {{"3/"}, "3", "old"},
        {{"1/2/3"}, "1", "2"}, {{""}, "old", "old"},   {{}, "old", "old"},
    };
    for (const auto &c : cases) {
        // The old values show which fields were left alone, which a default-built value could not
        // tell from a field set to empty.
        ID3V2::numberTotal_t v{"old", "old"};
        fromStringList(c.list, v);
        EXPECT_EQ(s(v.number), c.number) << c.list.size();
        EXPECT_EQ(s(v.total), c.total);
    }
}

TEST(Id3v2StringList, PositionalRulesFillAsFarAsTheListReaches) {
    // The list has two texts for three fields, so the counter must keep its c.
    ID3V2::popularimeter_t p{"e", "r", "c"};
    fromStringList({"me@example.org", "255"}, p);
    EXPECT_EQ(s(p.email) + "|" + s(p.rating) + "|" + s(p.counter), "me@example.org|255|c");

    ID3V2::comment_t shortList{"eng", "d", "t"};
    fromStringList({"deu", "x"}, shortList); // a language text is all or nothing
    EXPECT_EQ(s(shortList.language) + s(shortList.description) + s(shortList.text), "engdt");
    ID3V2::lyrics_t full;
    // The fourth text has no field to go to and is ignored without an error.
    fromStringList({"deu", "x", "y", "ignored"}, full);
    EXPECT_EQ(s(full.language) + s(full.description) + s(full.text), "deuxy");

    // The list follows the order mime, type, description, data, as in the struct. Three texts
    // leave the data from before in place.
    ID3V2::picture_t pic{"m", "t", "d", "data"};
    fromStringList({"image/png", "3", "cover"}, pic);
    EXPECT_EQ(s(pic.mime) + "|" + s(pic.type) + "|" + s(pic.description) + "|" + s(pic.data),
              "image/png|3|cover|data");
    ID3V2::object_t obj{};
    fromStringList({"a/b", "f.bin", "d", "AA=="}, obj);
    EXPECT_EQ(s(ID3V2::valueText(obj)), "AA==");

    // A single text goes to the description, not the text. Unlike a comment, this value accepts a
    // short list.
    ID3V2::userText_t ut{"d", "t"};
    fromStringList({"only"}, ut);
    EXPECT_EQ(s(ut.description) + s(ut.text), "onlyt");

    // An empty list means different things by type: a single text keeps its value, while a list
    // value is replaced and so becomes empty.
    utf8 text("kept");
    fromStringList({}, text);
    EXPECT_EQ(s(text), "kept");
    stringList list{"x"};
    fromStringList({}, list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(s(ID3V2::valueText(list)), "");
}

using genres = std::vector<std::pair<std::string, std::string>>;

// Reduces the entries to pairs of std::string, so that a whole result can be compared with one
// EXPECT_EQ.
genres flat(const std::vector<ID3V2::genreEntry> &v) {
    genres out;
    for (const auto &g : v)
        out.emplace_back(s(g.v1), s(g.text));
    return out;
}

// Text right after a reference joins its entry, but text before one is an entry of its own:
// (17)Rock(18) gives 17 with Rock, then 18 alone. A doubled parenthesis starts plain text, so
// (17)((Rock) gives 17 with the text (Rock). Inside a reference a second parenthesis is an
// ordinary character, as (1(2) shows. Leading spaces are dropped, trailing ones kept.
TEST(Id3v2StringList, GenreDataReferencesEscapesAndTexts) {
    struct Case {
        stringList list;
        genres expected;
    } cases[] = {
        {{"Rock"}, {{"", "Rock"}}},
        {{"(17)"}, {{"17", ""}}},
        {{"(17)Rock"}, {{"17", "Rock"}}},
        {{"((Rock)"}, {{"", "(Rock)"}}},
        {{"(17)((Rock)"}, {{"17", "(Rock)"}}},
        {{"(RX)"}, {{"RX", ""}}},
        {{"()"}, {}},
        {{"  Rock "}, {{"", "Rock "}}},
        {{"Rock(17)"}, {{"", "Rock"}, {"17", ""}}},
        {{"(17)Rock(18)"}, {{"17", "Rock"}, {"18", ""}}},
        {{"(1(2)"}, {{"1(2", ""}}},
        {{"Rock", "", "Pop"}, {{"", "Rock"}, {"", "Pop"}}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        // Starts with an entry so that each row also proves the old genres are replaced, even by
        // an empty list.
        std::vector<ID3V2::genreEntry> v{{"old", "old"}};
        fromStringList(c.list, v);
        EXPECT_EQ(flat(v), c.expected) << (c.list.empty() ? "" : s(c.list[0]));
    }
}

// The list is handled text by text: Pop is stored before the bad text is met. For Rock( the word
// before the open parenthesis is not stored either, and the message ends with the whole bad text.
TEST(Id3v2StringList, OpenParenthesisThrowsAndKeepsEarlierGenres) {
    for (const char *bad : {"(17", "Rock(", "("}) {
        std::vector<ID3V2::genreEntry> v;
        try {
            fromStringList({"Pop", bad}, v);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), std::string("fromStringList badly formed TCON data ") + bad);
        }
        EXPECT_EQ(flat(v), (genres{{"", "Pop"}})) << bad;
    }
}

TEST(Id3v2StringList, GenreValueTextIsTheFirstReference) {
    // Rock comes first but has an empty v1, so the search goes on to 17. When no entry has one,
    // the result is empty.
    EXPECT_EQ(s(ID3V2::valueText(std::vector<ID3V2::genreEntry>{{"", "Rock"}, {"17", ""}})), "17");
    EXPECT_EQ(s(ID3V2::valueText(std::vector<ID3V2::genreEntry>{{"", "Rock"}})), "");
}

// The separators keep an empty or misplaced part visible when the six are compared as one string.
std::string parts(const ID3V2::timestamp_t &t) {
    return s(t.year) + "|" + s(t.month) + "|" + s(t.day) + "|" + s(t.hour) + "|" + s(t.minute) + "|" +
           s(t.second);
}

// A part is stored only once what follows it is accepted. In 2004-05T the T may not follow a
// month, so the year is stored and 05 is not. Digits are counted but not checked for range: month
// 13 is stored. A short year has one message at the end of the text (04) and another before a
// separator (04-05).
TEST(Id3v2StringList, TimestampPartsMessagesAndPartialResults) {
    struct Case {
        std::string text;
        std::string stored; // the parts after the call, starting from all "o"
        std::string error;  // empty: no throw
    } cases[] = {
        {"2004-05-06T07:08:09", "2004|05|06|07|08|09", ""},
        {"2004", "2004|o|o|o|o|o", ""},
        {"2004-5-6T7:8:9", "2004|5|6|7|8|9", ""},
        {"2004-13", "2004|13|o|o|o|o", ""},
        {"2004-", "2004|o|o|o|o|o", ""},
        {"", "o|o|o|o|o|o", ""},
        {"04", "o|o|o|o|o|o", "Wrong digit count for year"},
        {"04-05", "o|o|o|o|o|o", "Year has the wrong digit count"},
        {"20045", "o|o|o|o|o|o", "Year has too many digits"},
        {"2004-123", "2004|o|o|o|o|o", "Month has too many digits"},
        {"2004-05-123", "2004|05|o|o|o|o", "Day has too many digits"},
        {"2004-05-06T123", "2004|05|06|o|o|o", "Hour has too many digits"},
        {"2004-05-06T07:123", "2004|05|06|07|o|o", "Minute has too many digits"},
        {"2004-05-06T07:08:123", "2004|05|06|07|08|o", "Second has too many digits"},
        {"2004--06", "2004|o|o|o|o|o", "No digits for month"},
        {"2004-05-T07", "2004|05|o|o|o|o", "No digits for day"},
        {"2004-05-06T:08", "2004|05|06|o|o|o", "No digits for hour"},
        {"2004-05-06T07::09", "2004|05|06|07|o|o", "No digits for minute"},
        {"2004x", "o|o|o|o|o|o", "Unexpected character while processing year"},
        {"2004-05T", "2004|o|o|o|o|o", "Unexpected character while processing month"},
        {"2004-05-06 07:08", "2004|05|o|o|o|o", "Unexpected character while processing day"},
        {"2004-05-06T07-", "2004|05|06|o|o|o", "Unexpected character while processing hour"},
        {"2004-05-06T07:08T", "2004|05|06|07|o|o", "Unexpected character while processing minute"},
        {"2004-05-06T07:08:09Z", "2004|05|06|07|08|o", "Unexpected character while processing second"},
    };
    for (const auto &c : cases) {
        ID3V2::timestamp_t t{"o", "o", "o", "o", "o", "o"};
        std::string error;
        try {
            // The second text proves that only the first is read: in the empty row, 2001 must not
            // become the year.
            fromStringList({utf8(c.text), "2001"}, t);
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(parts(t), c.stored) << c.text;
    }
}

// Each part needs the ones before it. With no day the hour 10 is left out and the text is 2004-05;
// with no year nothing is written. The XML writer differs: it skips an empty part and goes on.
TEST(Id3v2StringList, TimestampTextStopsAtTheFirstEmptyPart) {
    struct Case {
        ID3V2::timestamp_t t;
        std::string text;
    } cases[] = {
        {{"2004", "05", "06", "07", "08", "09"}, "2004-05-06T07:08:09"},
        {{"2004", "05", "", "10", "", ""}, "2004-05"},
        {{"", "05", "06", "", "", ""}, ""},
        {{"2004", "", "", "", "", ""}, "2004"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(s(ID3V2::valueText(c.t)), c.text);
}

} // namespace
