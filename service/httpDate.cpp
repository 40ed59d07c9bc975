// HTTP date formatting and scanning. The day and month names are fixed English tables so the result never
// depends on the C locale; the conversions use the thread-safe forms.
#include "service/httpDate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The order matters: readName stores the index, and struct tm counts weekdays from Sunday as 0 and
// months from January as 0.
const char *const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtol in base 10; null when no digit was read. The value is clamped to int.
const char *readNumber(const char *in, int &out) {
    char *end = nullptr;
    errno = 0;
    // Skips leading white space, then takes an optional sign and as many digits as follow, so no
    // field width is enforced.
    long v = std::strtol(in, &end, 10);
    if (end == in)
        return nullptr;
    if (v > 2147483647L)
        v = 2147483647L;
    if (v < -2147483647L - 1)
        v = -2147483647L - 1;
    out = static_cast<int>(v);
    return end;
}

const char *readName(const char *in, const char *const *names, int count, int &out) {
    for (int i = 0; i < count; ++i) {
        size_t len = std::strlen(names[i]);
        // Case counts, and only the three letters are compared: "Sunday" matches "Sun" and leaves
        // "day" for the rest of the format to reject.
        if (std::strncmp(in, names[i], len) == 0) {
            out = i;
            return in + len;
        }
    }
    return nullptr;
}

} // namespace

uniString::utf8 formatHTTPDate(time_t t) {
    // Zero asks for the current time. parseHTTPDate returns 0 for a failure, so passing that on
    // formats now, not the epoch.
    if (t == 0)
        t = ::time(nullptr);
    struct tm record {};
    if (!::gmtime_r(&t, &record))
        return uniString::utf8();
    char buffer[1024];
    size_t n = ::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &record);
    return uniString::utf8(buffer, n);
}

// Walks format and text side by side and returns the first unread character, so text left over is
// no failure. Fields are stored as they match: after a null return the record may be partly
// filled.
const char *scanDateText(const char *in, const char *format, struct tm *record) {
    if (!in || !format || !record)
        return nullptr;
    const char *f = format;
    while (*f) {
        if (isSpace(*f)) {
            // A blank in the format takes a run of white space of any length, even none, so
            // "Sun,06" passes for "%a, %d".
            while (isSpace(*in))
                ++in;
            ++f;
            continue;
        }
        if (*f != '%') {
            if (*in != *f)
                return nullptr;
            ++in;
            ++f;
            continue;
        }
        ++f; // past '%'
        if (*f == '\0') {
            // A lone '%' at the end of the format matches a literal '%'.
            if (*in != '%')
                return nullptr;
            return in + 1;
        }
        if (*f == 'E' || *f == 'O') {
            ++f;
            if (*f == '\0')
                return nullptr;
        }
        switch (*f) {
        case 'Y': {
            int year = 0;
            if (!(in = readNumber(in, year)))
                return nullptr;
            // struct tm counts years from 1900: 1994 is stored as 94.
            record->tm_year = year - 1900;
            break;
        }
        case 'd':
            if (!(in = readNumber(in, record->tm_mday)))
                return nullptr;
            break;
        case 'H':
            if (!(in = readNumber(in, record->tm_hour)))
                return nullptr;
            break;
        case 'M':
            if (!(in = readNumber(in, record->tm_min)))
                return nullptr;
            break;
        case 'S':
            if (!(in = readNumber(in, record->tm_sec)))
                return nullptr;
            break;
        case 'a':
            if (!(in = readName(in, dayNames, 7, record->tm_wday)))
                return nullptr;
            break;
        case 'b':
            if (!(in = readName(in, monthNames, 12, record->tm_mon)))
                return nullptr;
            break;
        case '%':
            if (*in != '%')
                return nullptr;
            ++in;
            break;
        default:
            return nullptr; // a conversion this scanner does not know
        }
        ++f;
    }
    return in;
}

time_t parseHTTPDate(const uniString::utf8 &text) {
    std::string ansi = text.toANSI(false);
    struct tm record {};
    // The format stops at the seconds, so a trailing "GMT" or other text stays unread.
    if (!scanDateText(ansi.c_str(), "%a, %d %b %Y %H:%M:%S", &record))
        return 0;
    // Takes the fields as UTC whatever the local zone, ignores the weekday and carries excess
    // over: minute 75 becomes an hour and 15 minutes.
    time_t t = ::timegm(&record);
    // Maps timegm's failure value to the 0 that a failed scan returns, so callers test one value.
    return t == static_cast<time_t>(-1) ? 0 : t;
}
