// The ID3v2 XML writers. Markup comes from the constant texts of id3v2Texts.h; field texts go through the
// shared escaper, which also drops the control bytes XML cannot carry, so the output stays a valid fragment.
#include "codecs/id3v2XML.h"

#include "codecs/id3v2Texts.h"

#include <initializer_list>
#include <utility>

namespace ID3V2 {

namespace {

using attribute = std::pair<const char *, const uniString::utf8 *>;

// <tag name="value"...>content</tag>; an attribute with an empty value is left out. content is already
// escaped.
void element(uniString::utf8 &out, const uniString::utf8 &tag, std::initializer_list<attribute> attributes,
             const uniString::utf8 &content) {
    // Appends to out, so callers can build lists and nested children in one text. The tag goes in
    // unescaped, both here and in the end tag.
    out += openAngle;
    out += tag;
    for (const auto &[name, value] : attributes) {
        // An empty text means the field is absent, so its attribute is dropped; the pointers need
        // to stay valid only during the call.
        if (value->empty())
            continue;
        out += " ";
        out += name;
        out += "=\"";
        out += value->escapeXML();
        out += "\"";
    }
    out += closeAngle;
    // Written untouched so that content may itself be markup, as the children of a popularimeter
    // are. Plain field text must be escaped by the caller first.
    out += content;
    out += endTagOpen;
    out += tag;
    out += closeAngle;
}

// The form for a single value: it takes raw text and escapes it. Passing it finished markup or
// escaped text would escape that again.
uniString::utf8 element(const uniString::utf8 &tag, std::initializer_list<attribute> attributes,
                        const uniString::utf8 &text) {
    uniString::utf8 out;
    element(out, tag, attributes, text.escapeXML());
    return out;
}

// Tag "TXXX", description "mood" and text "calm" give <TXXX id="mood">calm</TXXX>; without a
// description the "id" is left out.
uniString::utf8 described(const uniString::utf8 &tag, const uniString::utf8 &description,
                          const uniString::utf8 &text) {
    return element(tag, {{"id", &description}}, text);
}

uniString::utf8 languageText(const uniString::utf8 &tag, const uniString::utf8 &language,
                             const uniString::utf8 &description, const uniString::utf8 &text) {
    return element(tag, {{"language", &language}, {"id", &description}}, text);
}

} // namespace

// An empty value still gives an element, with nothing between its tags.
uniString::utf8 toXML(const uniString::utf8 &tag, const uniString::utf8 &value) {
    return element(tag, {}, value);
}

// One element per entry under the same tag, in list order. Empty entries are written as well, so
// the number of elements equals the number of entries.
uniString::utf8 toXML(const uniString::utf8 &tag, const std::vector<uniString::utf8> &value) {
    uniString::utf8 out;
    for (const uniString::utf8 &entry : value)
        element(out, tag, {}, entry.escapeXML());
    return out;
}

// "3" of "12" under "TRCK" becomes <TRCK total="12">3</TRCK>.
uniString::utf8 toXML(const uniString::utf8 &tag, const numberTotal_t &value) {
    return element(tag, {{"total", &value.total}}, value.number);
}

uniString::utf8 toXML(const uniString::utf8 &tag, const userText_t &value) {
    // A description alone is enough to write the element, with empty content.
    if (value.description.empty() && value.text.empty())
        return emptyText;
    return described(tag, value.description, value.text);
}

uniString::utf8 toXML(const uniString::utf8 &tag, const userLink_t &value) {
    if (value.description.empty() && value.text.empty())
        return emptyText;
    return described(tag, value.description, value.text);
}

// There is no test for emptiness, so even a record with both fields empty writes a bare element.
uniString::utf8 toXML(const uniString::utf8 &tag, const privateData_t &value) {
    return described(tag, value.description, value.text);
}

uniString::utf8 toXML(const uniString::utf8 &tag, const uniqueFileId_t &value) {
    return described(tag, value.description, value.text);
}

uniString::utf8 toXML(const uniString::utf8 &tag, const comment_t &value) {
    // Only the text counts: a comment with a language and a description but no text writes
    // nothing.
    if (value.text.empty())
        return emptyText;
    return languageText(tag, value.language, value.description, value.text);
}

uniString::utf8 toXML(const uniString::utf8 &tag, const lyrics_t &value) {
    return languageText(tag, value.language, value.description, value.text);
}

// Once any field is set all three children are written, empty ones too: a rating of "128" alone
// gives <email></email><rating>128</rating><counter></counter> inside the tag. A timestamp, by
// contrast, leaves its empty parts out.
uniString::utf8 toXML(const uniString::utf8 &tag, const popularimeter_t &value) {
    if (value.email.empty() && value.rating.empty() && value.counter.empty())
        return emptyText;
    uniString::utf8 children;
    element(children, "email", {}, value.email.escapeXML());
    element(children, "rating", {}, value.rating.escapeXML());
    element(children, "counter", {}, value.counter.escapeXML());
    uniString::utf8 out;
    // The children are finished markup, so this needs the appending form, which does not escape
    // its content.
    element(out, tag, {}, children);
    return out;
}

// The base64 data is the content and the other fields are attributes, in the order mime, id, type,
// which is not the order of the record.
uniString::utf8 toXML(const uniString::utf8 &tag, const picture_t &value) {
    return element(tag, {{"mime", &value.mime}, {"id", &value.description}, {"type", &value.type}},
                   value.data);
}

uniString::utf8 toXML(const uniString::utf8 &tag, const object_t &value) {
    return element(tag, {{"mime", &value.mime}, {"id", &value.description}, {"filename", &value.filename}},
                   value.data);
}

// Parts are tested one by one and a gap does not stop the output: year "2004" and day "06" without
// a month write both children, whereas valueText stops after the year.
uniString::utf8 toXML(const uniString::utf8 &tag, const timestamp_t &value) {
    if (value.year.empty())
        return emptyText;
    // This order is the order of the children in the output.
    const std::pair<const char *, const uniString::utf8 *> parts[] = {
        {"year", &value.year}, {"month", &value.month},   {"day", &value.day},
        {"hour", &value.hour}, {"minute", &value.minute}, {"second", &value.second}};
    uniString::utf8 children;
    for (const auto &[name, field] : parts)
        if (!field->empty())
            element(children, name, {}, field->escapeXML());
    uniString::utf8 out;
    element(out, tag, {}, children);
    return out;
}

// {"17", "Rock"} under "TCON" gives <TCON v1="17">Rock</TCON>. A genre without a reference has no
// "v1", and one without a name has empty content.
uniString::utf8 toXML(const uniString::utf8 &tag, const std::vector<genreEntry> &value) {
    uniString::utf8 out;
    for (const genreEntry &g : value)
        element(out, tag, {{"v1", &g.v1}}, g.text.escapeXML());
    return out;
}

} // namespace ID3V2
