// escapeJSON, the JSONP callback check, durationString, codecLabel, localTimeOfDay and urlLink. The JSON table is built during static
// initialisation, before any thread starts, and only read afterwards.
#include "service/textHelpers.h"

#include "foundation/ktqxml.h"
#include "foundation/linkTarget.h"
#include "foundation/stringUtil.h"

#include <cstdio>
#include <map>

namespace {

const std::map<unsigned char, const char *> jsonEscapes = {
    {'\\', "\\\\"}, {'/', "\\/"},  {'"', "\\\""}, {'\b', "\\b"},
    {'\f', "\\f"},  {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
};

// Writes one "count unit " part of durationString. The trailing space separates it from the next
// part, and the caller strips the last one.
void appendPart(uniString::utf8 &out, long long count, const char *unit) {
    if (count == 0)
        return;
    out += stringUtil::tos(count);
    out += " ";
    out += unit;
    if (count != 1)
        out += "s";
    out += " ";
}

} // namespace

uniString::utf8 escapeJSON(const uniString::utf8 &text) {
    uniString::utf8 out;
    out.reserve(text.size());
    // The byte must be unsigned: as a signed char, a UTF-8 byte from 0x80 up would be negative and
    // fall into the control-byte branch.
    for (unsigned char c : text) {
        auto it = jsonEscapes.find(c);
        if (it != jsonEscapes.end()) {
            out += it->second;
        } else if (c < 0x20) {
            // A raw control byte makes the document invalid JSON.
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(static_cast<unsigned char>(hex[c >> 4]));
            out.push_back(static_cast<unsigned char>(hex[c & 0xF]));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool isValidJsonpCallback(const uniString::utf8 &name) {
    if (name.empty() || name.size() > maxJsonpCallbackLength)
        return false;
    for (unsigned char c : name) {
        // Explicit ASCII ranges keep the answer independent of the process locale, which isalnum
        // would follow.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '$' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

uniString::utf8 codecLabel(const uniString::utf8 &contentType) {
    if (contentType.empty())
        return "unknown";
    // An unlisted type is returned in this escaped form, so a caller that puts it into markup must
    // not escape it again.
    const uniString::utf8 type = ktqxml::escapeXML(contentType.toStdString());
    if (type == "audio/mpeg")
        return "MP3";
    if (type == "audio/aacp")
        return "HE-AAC";
    if (type == "audio/ogg" || type == "application/ogg")
        return "OGG Vorbis";
    if (type == "video/wrz")
        return "WRZ";
    return type;
}

std::string localTimeOfDay(time_t when) {
    struct tm local {};
    // localtime_r fills the caller's own struct, whereas localtime shares one static buffer
    // between threads.
    localtime_r(&when, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

uniString::utf8 durationString(time_t seconds) {
    // Each figure is a running total, and the parts below subtract the next larger unit. For 90061
    // seconds: 1501 minutes, 25 hours, 1 day, 0 years, giving "1 day 1 hour 1 minute 1 second".
    const long long s = static_cast<long long>(seconds);
    const long long minutes = s / 60;
    const long long hours = minutes / 60;
    const long long days = hours / 24;
    const long long years = days / 365;

    uniString::utf8 out;
    appendPart(out, years, "year");
    appendPart(out, days - 365 * years, "day");
    appendPart(out, hours - 24 * days, "hour");
    appendPart(out, minutes - 60 * hours, "minute");
    appendPart(out, s - 60 * minutes, "second");
    return stringUtil::stripChar(out, &stringUtil::myspace, true, true);
}

uniString::utf8 urlLink(const uniString::utf8 &url, bool escapeQuotes) {
    const uniString::utf8 e = url.escapeXML();
    // linkTarget gets the raw address and its result is escaped afterwards; the visible text stays
    // as given, without any added scheme.
    const uniString::utf8 href = linkTarget(url).escapeXML();
    // Written before each of the four attribute quotes, giving target=\"_blank\" when set and
    // plain quotes otherwise.
    const char *q = escapeQuotes ? "\\" : "";

    uniString::utf8 out;
    out += "<a target=";
    out += q;
    out += "\"_blank";
    out += q;
    out += "\" href=";
    out += q;
    out += "\"";
    out += href;
    out += q;
    out += "\">";
    out += e;
    out += "</a>";
    return out;
}
