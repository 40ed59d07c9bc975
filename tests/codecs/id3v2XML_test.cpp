// The ID3v2 XML writers: exact text for each value type, the empty-result rules, and every output read back
// by the XML parser inside a wrapper root, giving the field texts again.
#include "codecs/id3v2XML.h"

#include "foundation/ktqxml.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Gives the comparison and the failure message a plain std::string.
std::string xml(const utf8 &t) { return t.toStdString(); }

// Every element under the wrapper, depth first, as name[attr=value,...]:text.
void flatten(ktqxml::node *n, std::string &out) {
    // Visits the children only, so the wrapper root itself never appears in the result.
    for (ktqxml::node *c : n->children) {
        out += c->name + "[";
        for (const auto &[name, value] : c->attributes)
            out += name + "=" + value + ",";
        out += "]:" + c->text + ";";
        // Recursing after the element's own entry puts a parent before its children: POPM[]:;
        // comes first, then email, rating and counter.
        flatten(c, out);
    }
}

// A writer can give several elements side by side, or none, but an XML document needs exactly one
// root, hence the r element around the fragment.
std::string readBack(const utf8 &fragment) {
    // The parser returns a raw pointer that the caller must free; unique_ptr does so when the
    // function ends.
    std::unique_ptr<ktqxml::node> root(ktqxml::node::parse("<r>" + fragment.toStdString() + "</r>"));
    std::string out;
    flatten(root.get(), out);
    return out;
}

// The exact text pins the escapes and the order of attributes; the read-back proves that a parser
// gets the field values again. In the picture row the attributes come as mime, id, type, although
// the struct holds the type before the description.
TEST(Id3v2XML, EachTypeWritesItsElementAndReadsBack) {
    const utf8 tag("X");
    // The control bytes row splits its literal in two because a hex escape takes every hex digit
    // that follows: 1f and then b would be read as one number.
    struct Case {
        const char *name;
        // Written while the table is built, so an exception from a toXML call ends the test before
        // the first row is checked.
        utf8 written;
        std::string text;   // exact
        std::string parsed; // flattened read-back
    } cases[] = {
        {"text", ID3V2::toXML("TIT2", utf8("a<b")), "<TIT2>a&lt;b</TIT2>", "TIT2[]:a<b;"},
        {"empty text", ID3V2::toXML("TIT2", utf8()), "<TIT2></TIT2>", "TIT2[]:;"},
        {"text list", ID3V2::toXML(tag, std::vector<utf8>{"a", "b&c"}), "<X>a</X><X>b&amp;c</X>",
         "X[]:a;X[]:b&c;"},
        {"number and total", ID3V2::toXML("TRCK", ID3V2::numberTotal_t{"3", "12"}),
         "<TRCK total=\"12\">3</TRCK>", "TRCK[total=12,]:3;"},
        {"number only", ID3V2::toXML("TRCK", ID3V2::numberTotal_t{"3", ""}), "<TRCK>3</TRCK>", "TRCK[]:3;"},
        {"user text", ID3V2::toXML(tag, ID3V2::userText_t{"a\"b", "v'"}), "<X id=\"a&quot;b\">v&apos;</X>",
         "X[id=a\"b,]:v';"},
        {"user link", ID3V2::toXML(tag, ID3V2::userLink_t{"", "http://example.org/?a=1&b=2"}),
         "<X>http://example.org/?a=1&amp;b=2</X>", "X[]:http://example.org/?a=1&b=2;"},
        {"private data empty", ID3V2::toXML(tag, ID3V2::privateData_t{}), "<X></X>", "X[]:;"},
        {"file id", ID3V2::toXML(tag, ID3V2::uniqueFileId_t{"owner", "QQ=="}), "<X id=\"owner\">QQ==</X>",
         "X[id=owner,]:QQ==;"},
        {"comment", ID3V2::toXML(tag, ID3V2::comment_t{"eng", "d", "t"}),
         "<X language=\"eng\" id=\"d\">t</X>", "X[language=eng,id=d,]:t;"},
        {"lyrics empty", ID3V2::toXML(tag, ID3V2::lyrics_t{}), "<X></X>", "X[]:;"},
        {"lyrics no language", ID3V2::toXML(tag, ID3V2::lyrics_t{"", "d", "la"}), "<X id=\"d\">la</X>",
         "X[id=d,]:la;"},
        {"popularimeter rating only", ID3V2::toXML("POPM", ID3V2::popularimeter_t{"", "255", ""}),
         "<POPM><email></email><rating>255</rating><counter></counter></POPM>",
         "POPM[]:;email[]:;rating[]:255;counter[]:;"},
        {"picture", ID3V2::toXML("APIC", ID3V2::picture_t{"image/png", "3", "cover", "iVA="}),
         "<APIC mime=\"image/png\" id=\"cover\" type=\"3\">iVA=</APIC>",
         "APIC[mime=image/png,id=cover,type=3,]:iVA=;"},
        {"picture empty", ID3V2::toXML("APIC", ID3V2::picture_t{}), "<APIC></APIC>", "APIC[]:;"},
        {"object", ID3V2::toXML("GEOB", ID3V2::object_t{"a/b", "f<1>.bin", "", "AA=="}),
         "<GEOB mime=\"a/b\" filename=\"f&lt;1&gt;.bin\">AA==</GEOB>",
         "GEOB[mime=a/b,filename=f<1>.bin,]:AA==;"},
        {"timestamp skips empty parts",
         ID3V2::toXML("TDRC", ID3V2::timestamp_t{"2004", "", "06", "", "", "09"}),
         "<TDRC><year>2004</year><day>06</day><second>09</second></TDRC>",
         "TDRC[]:;year[]:2004;day[]:06;second[]:09;"},
        {"genres", ID3V2::toXML("TCON", std::vector<ID3V2::genreEntry>{{"17", "Rock"}, {"", "Pop"}}),
         "<TCON v1=\"17\">Rock</TCON><TCON>Pop</TCON>", "TCON[v1=17,]:Rock;TCON[]:Pop;"},
        {"control bytes dropped",
         ID3V2::toXML(tag, utf8("a\x01\x1f"
                                "b\tc")),
         "<X>ab\tc</X>", "X[]:ab\tc;"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xml(c.written), c.text) << c.name;
        // Needs well-formed output as well as the right values, since the fragment goes through
        // the real parser.
        EXPECT_EQ(readBack(c.written), c.parsed) << c.name;
    }
}

// Whether an empty value leaves an empty element or nothing at all depends on its type, so a new
// type needs a decision and a line in one of these two tests.
TEST(Id3v2XML, EmptyValuesWriteNothingWhereTheirRuleSaysSo) {
    const utf8 tag("X");
    EXPECT_EQ(xml(ID3V2::toXML(tag, std::vector<utf8>{})), "");
    EXPECT_EQ(xml(ID3V2::toXML(tag, std::vector<ID3V2::genreEntry>{})), "");
    EXPECT_EQ(xml(ID3V2::toXML(tag, ID3V2::userText_t{})), "");
    EXPECT_EQ(xml(ID3V2::toXML(tag, ID3V2::userLink_t{})), "");
    // The text decides: without it the language and description are not written either. Lyrics
    // differ, and leave an empty element when all fields are empty.
    EXPECT_EQ(xml(ID3V2::toXML(tag, ID3V2::comment_t{"eng", "d", ""})), "");
    // Nothing is written when all three fields are empty, but a rating alone brings all three
    // child elements.
    EXPECT_EQ(xml(ID3V2::toXML(tag, ID3V2::popularimeter_t{})), "");
    // The year decides for the whole timestamp. With a year, later parts are written even across
    // gaps; without one, month and day are dropped.
    EXPECT_EQ(xml(ID3V2::toXML(tag, ID3V2::timestamp_t{"", "05", "06", "", "", ""})), "");
    // A number and total, like a file id, keep their empty element.
    EXPECT_EQ(xml(ID3V2::toXML(tag, ID3V2::numberTotal_t{})), "<X></X>");
    EXPECT_EQ(xml(ID3V2::toXML(tag, ID3V2::uniqueFileId_t{})), "<X></X>");
}

} // namespace
