// The timestamp parser of fromStringList (YYYY[-MM[-DD[Thh[:mm[:ss]]]]], the form of ID3v2.4 time frames) and
// the timestamp's text. Parts are stored as their terminators arrive, so a throw leaves the earlier parts
// set; values are not range-checked (a tagger's month 13 is passed on as written).
#include "codecs/id3v2StringList.h"

#include "foundation/exceptions.h"

#include <stdexcept>
#include <utility>

namespace ID3V2 {

namespace {

// The values index the table in rule() and are stepped with ++state, so both must keep the same
// order.
enum timestampState : int { inYear = 0, inMonth, inDay, inHour, inMinute, inSecond };

// How one part is read: where it is stored, which byte ends it and what is thrown when it is
// malformed. The member pointer lets a single loop fill all six fields.
struct partRule {
    uniString::utf8 timestamp_t::*field;
    unsigned char terminator; // 0: the last part has none
    const char *tooManyDigits;
    const char *noDigits;
    const char *unexpected;
};

const partRule &rule(int state) {
    // Built on the first call and shared afterwards. The noDigits text of the seconds stays empty
    // because it is thrown only at a terminator, and the seconds have none.
    static const partRule rules[] = {
        {&timestamp_t::year, '-', "Year has too many digits", "Year has the wrong digit count",
         "Unexpected character while processing year"},
        {&timestamp_t::month, '-', "Month has too many digits", "No digits for month",
         "Unexpected character while processing month"},
        {&timestamp_t::day, 'T', "Day has too many digits", "No digits for day",
         "Unexpected character while processing day"},
        {&timestamp_t::hour, ':', "Hour has too many digits", "No digits for hour",
         "Unexpected character while processing hour"},
        {&timestamp_t::minute, ':', "Minute has too many digits", "No digits for minute",
         "Unexpected character while processing minute"},
        {&timestamp_t::second, 0, "Second has too many digits", "",
         "Unexpected character while processing second"},
    };
    // Keeps the index inside the table. The parser does not step past inSecond, since a part
    // without a terminator cannot advance the state.
    if (state < inYear || state > inSecond)
        throwEx(uniString::utf8("fromStringList") + " internal error. Unknown state");
    return rules[state];
}

} // namespace

void fromStringList(const stringList &list, timestamp_t &value) {
    // No text means no time: value keeps what it held and nothing is thrown.
    if (list.empty() || list[0].empty())
        return;
    int state = inYear;
    uniString::utf8 digits;
    for (const unsigned char c : list[0]) {
        const partRule &part = rule(state);
        if (uniString::is_a_number(c)) {
            digits.push_back(c);
            // Tested after the digit is added, so the fifth digit of a year or the third of
            // another part throws. Fewer digits pass for the later parts: "2004-5" stores month
            // "5".
            if (digits.size() > (state == inYear ? 4u : 2u))
                throwEx(part.tooManyDigits);
        } else if (part.terminator != 0 && c == part.terminator) {
            // A year without its four digits is refused before it is stored.
            if (state == inYear ? digits.size() != 4 : digits.empty())
                throwEx(part.noDigits);
            // For "2004-05" the "-" stores year "2004" and moves on to the month; "05" has no
            // terminator and is stored after the loop.
            value.*part.field = digits;
            // The digit limits count one part at a time, so the next part must start from an empty
            // text.
            digits.clear();
            ++state;
        } else {
            // Reached by a separator in the wrong place, as in "2004T07", and by anything after
            // the seconds, such as a zone letter.
            throwEx(part.unexpected);
        }
    }
    // The text ended right after a terminator, as "2004-" does. That is accepted, and the part
    // that never came keeps its old contents.
    if (digits.empty())
        return;
    // Without a terminator the test in the loop never saw this year, so "200" alone is refused
    // here, before it is stored.
    if (state == inYear && digits.size() != 4)
        throwEx("Wrong digit count for year");
    value.*rule(state).field = digits;
}

uniString::utf8 valueText(const timestamp_t &value) {
    uniString::utf8 out;
    // The other parts mean nothing without a year, so they are not looked at.
    if (value.year.empty())
        return out;
    out = value.year;
    const std::pair<const char *, const uniString::utf8 *> rest[] = {{"-", &value.month},
                                                                     {"-", &value.day},
                                                                     {"T", &value.hour},
                                                                     {":", &value.minute},
                                                                     {":", &value.second}};
    // Each separator is written only together with the part after it, so the text never ends in
    // one. Year "2004" with an empty month and day "06" gives "2004", as a later part cannot stand
    // without those before it.
    for (const auto &[separator, field] : rest) {
        if (field->empty())
            break;
        out += separator;
        out += *field;
    }
    return out;
}

} // namespace ID3V2
