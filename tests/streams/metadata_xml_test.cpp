// XML metadata documents to StreamTitle texts and back, as one table.
#include "streams/metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using uniString::utf8;

// Built before the table below needs it: doc() puts it in front of every expected document.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// Keeps the bytes as they are, so multi-byte characters are compared in their encoded form.
std::string str(const utf8 &s) { return std::string(s.begin(), s.end()); }

// Turns a list into one comparable text: Next and Later give "[Next|Later]", and an empty list
// gives "[]".
std::string joined(const std::vector<utf8> &v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i)
        out += (i ? "|" : "") + str(v[i]);
    return out + "]";
}

// A reader's failure shows as "!" and the first six characters of its text.
std::string guarded(const std::function<std::string()> &f) {
    // Turning exceptions into text lets a row expect a failure in the same way as a result. "[XML]
    // " is exactly six characters long, so a reader's parse error shows as "![XML] " whatever
    // details follow.
    try {
        return f();
    } catch (const std::runtime_error &e) {
        // A message shorter than six characters is returned whole, since substr only throws when
        // the start lies past the end.
        return "!" + std::string(e.what()).substr(0, 6);
    } catch (...) {
        // Any other exception type gets its own text, so it fails the row's comparison instead of
        // passing for a parse error.
        return "!other";
    }
}

std::string v1(const std::string &xml) {
    return guarded([&] { return str(metadata::getV1MetadataFromXML(xml)); });
}
std::string title(const std::string &xml) {
    return guarded([&] { return str(metadata::getTitleFromXML(xml)); });
}
// The fallbacks fb1 and fb2 come back only when the document has no song titles to read or has
// another root. Titles that are present but all filtered out give an empty list instead.
std::string next(const std::string &xml, bool nextOnly) {
    return guarded([&] { return joined(metadata::getNextSongsFromXML(xml, {"fb1", "fb2"}, nextOnly)); });
}
// The default "dflt" stands for a missing element or a wrong root; an element that is present but
// empty gives an empty text, not the default.
std::string element(const std::string &key, const std::string &xml) {
    return guarded([&] { return str(metadata::getElementFromXML(key, xml, "dflt")); });
}
// The pattern splits the title into fields: "%R - %N" turns "A - B" into artist A and name B. A
// title that does not fit, or a pattern that cannot be used, falls back to the file-name stem, so
// "dir/Mine & Yours.ogg" gives "Mine & Yours". Not guarded, so an exception here fails the test
// directly.
std::string toXML(const std::string &t, const std::string &url = "", const std::string &pattern = "%N") {
    return str(metadata::convertV1TitleToXML(t, url, pattern));
}
// The body is inserted as it stands, so rows must write their entities already escaped.
std::string doc(const std::string &body) { return declaration + "<metadata>" + body + "</metadata>"; }

// Seq 1 is left out of the next songs, so the full list is Next and Later. With nextOnly the
// result is empty, because the first title is not seq 2.
const std::string songs123 = "<metadata><extension><title seq=\"1\">Now</title><title seq=\"2\">Next</title>"
                             "<title seq=\"3\">Later</title></extension></metadata>";
// The one order in which nextOnly finds a song: the first title has seq 2, so only Next is
// returned.
const std::string songs23 =
    "<metadata><extension><title seq=\"2\">Next</title><title seq=\"3\">Later</title></extension></metadata>";
// The full list keeps document order and does not sort by seq, giving Later before Next. With
// nextOnly only the first title counts, and its seq 3 gives an empty list even though seq 2
// follows.
const std::string songs32 =
    "<metadata><extension><title seq=\"3\">Later</title><title seq=\"2\">Next</title></extension></metadata>";

// The conversion is held as a function, so it runs inside its own test and not while the table is
// being built.
struct Case {
    const char *what;
    std::function<std::string()> run;
    std::string expected;
};

// A function-local static is built once, on the first call, and lives until the program ends, so
// references to its rows stay valid. Building it calls doc(), which reads the declaration
// constant, so the first call must come after that constant is initialised.
const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"v1 joins artist and title", [] { return v1("<metadata><TPE1>A</TPE1><TIT2>B</TIT2></metadata>"); },
         "StreamTitle='A - B';"},
        {"v1 title alone", [] { return v1("<metadata><TIT2>B</TIT2></metadata>"); }, "StreamTitle='B';"},
        {"v1 artist alone", [] { return v1("<metadata><TPE1>A</TPE1><TIT2></TIT2></metadata>"); },
         "StreamTitle='A';"},
        {"v1 of an empty root", [] { return v1("<metadata/>"); }, "StreamTitle='';"},
        {"v1 url gets http", [] { return v1("<metadata><TIT2>B</TIT2><URL>station/info</URL></metadata>"); },
         "StreamTitle='B';StreamUrl='http://station/info';"},
        {"v1 http url unchanged", [] { return v1("<metadata><URL>http://x.org/</URL></metadata>"); },
         "StreamTitle='';StreamUrl='http://x.org/';"},
        {"v1 https url prefixed too", [] { return v1("<metadata><URL>https://x.org/</URL></metadata>"); },
         "StreamTitle='';StreamUrl='http://https://x.org/';"},
        {"v1 upper-case scheme prefixed", [] { return v1("<metadata><URL>HTTP://x</URL></metadata>"); },
         "StreamTitle='';StreamUrl='http://HTTP://x';"},
        {"v1 keeps quotes and semicolons",
         [] { return v1("<metadata><TIT2>Don't Stop; Go</TIT2></metadata>"); },
         "StreamTitle='Don't Stop; Go';"},
        {"v1 first element counts", [] { return v1("<metadata><TIT2>B</TIT2><TIT2>C</TIT2></metadata>"); },
         "StreamTitle='B';"},
        {"v1 with declaration and entities",
         [] { return v1(doc("<TPE1>Tom &amp; Jerry</TPE1><TIT2> Chase </TIT2>")); },
         "StreamTitle='Tom & Jerry - Chase';"},

        {"wrong root: v1", [] { return v1("<other><TIT2>B</TIT2></other>"); }, "StreamTitle='';"},
        {"wrong root: title", [] { return title("<other><TPE1>A</TPE1><TIT2>B</TIT2></other>"); }, ""},
        {"wrong root: next songs",
         [] { return next("<other><extension><title seq=\"2\">N</title></extension></other>", false); },
         "[fb1|fb2]"},
        {"wrong root: element", [] { return element("DJ", "<other><DJ>x</DJ></other>"); }, "dflt"},

        {"unclosed: v1", [] { return v1("<metadata><TIT2>B</TIT2>"); }, "![XML] "},
        {"unclosed: title", [] { return title("<metadata><TIT2>B</TIT2>"); }, "![XML] "},
        {"unclosed: next songs", [] { return next("<metadata><TIT2>B</TIT2>", true); }, "![XML] "},
        {"unclosed: element", [] { return element("TIT2", "<metadata><TIT2>B</TIT2>"); }, "![XML] "},
        {"empty: v1", [] { return v1(""); }, "![XML] "},
        {"empty: title", [] { return title(""); }, "![XML] "},
        {"empty: next songs", [] { return next("", false); }, "![XML] "},
        {"empty: element", [] { return element("DJ", ""); }, "![XML] "},

        {"title joins", [] { return title("<metadata><TIT2>B</TIT2><TPE1>A</TPE1></metadata>"); }, "A - B"},
        {"title of neither", [] { return title("<metadata><TALB>X</TALB></metadata>"); }, ""},

        {"next songs full", [] { return next(songs123, false); }, "[Next|Later]"},
        {"next songs next-only, first is seq 1", [] { return next(songs123, true); }, "[]"},
        {"next songs next-only", [] { return next(songs23, true); }, "[Next]"},
        {"next songs document order", [] { return next(songs32, false); }, "[Later|Next]"},
        {"next songs next-only, first is seq 3", [] { return next(songs32, true); }, "[]"},
        {"next songs without titles, full", [] { return next("<metadata><TIT2>B</TIT2></metadata>", false); },
         "[fb1|fb2]"},
        {"next songs without titles, next-only", [] { return next("<metadata/>", true); }, "[fb1|fb2]"},
        {"next songs only seq 1",
         [] {
             // A title is present, so the fallbacks are not used, yet seq 1 is not a next song;
             // the outcome is an empty list.
             return next("<metadata><extension><title seq=\"1\">Now</title></extension></metadata>", false);
         },
         "[]"},
        {"next songs odd seq counts as 0",
         [] {
             // An unreadable seq and a missing one both count as 0 and are dropped like seq 1,
             // which leaves only C with seq 4.
             return next("<metadata><extension><title seq=\"x\">A</title><title>B</title>"
                         "<title seq=\"4\">C</title></extension></metadata>",
                         false);
         },
         "[C]"},
        {"next songs from the first extension only",
         [] {
             // B would qualify by its seq 3, but it sits in the second extension element, which is
             // not read.
             return next("<metadata><extension><title seq=\"2\">A</title></extension>"
                         "<extension><title seq=\"3\">B</title></extension></metadata>",
                         false);
         },
         "[A]"},

        {"element present but empty", [] { return element("DJ", "<metadata><DJ></DJ></metadata>"); }, ""},
        {"element missing", [] { return element("DJ", "<metadata><TIT2>B</TIT2></metadata>"); }, "dflt"},
        {"element on a deeper path",
         [] {
             // The key may be a path: each slash steps down one level below the root.
             return element("extension/soon", "<metadata><extension><soon>Up</soon></extension></metadata>");
         },
         "Up"},

        {"to XML escapes", [] { return toXML("Song & Dance"); }, doc("<TIT2>Song &amp; Dance</TIT2>")},
        {"to XML trims", [] { return toXML("  Song  "); }, doc("<TIT2>Song</TIT2>")},
        {"to XML blank title", [] { return toXML("   "); }, doc("")},
        {"to XML blank title with url", [] { return toXML("   ", "x.org/a?b=1&c=2"); },
         doc("<URL>http://x.org/a?b=1&amp;c=2</URL>")},
        {"to XML empty title", [] { return toXML(""); }, doc("<TIT2></TIT2>")},
        {"to XML Latin-1 byte", [] { return toXML("Caf\xE9"); }, doc("<TIT2>Caf\xC3\xA9</TIT2>")},
        {"to XML drops controls of non-UTF-8", [] { return toXML("\x01\xE9\x02"); },
         doc("<TIT2>\xC3\xA9</TIT2>")},
        // Code points below 32 other than TAB, LF and CR never reach a document: XML cannot carry them.
        {"to XML drops controls of valid UTF-8",
         [] {
             // The literal is split because a hex escape takes in every hex digit after it:
             // unsplit, "\x01b" would be one character of value 27, and the b would be lost.
             return toXML("a\x01"
                          "b\tc");
         },
         doc("<TIT2>ab\tc</TIT2>")},
        // A URL or file-name stem of any bytes still makes a readable document.
        {"to XML URL not UTF-8", [] { return toXML("A - B", "ex\xE8\x01.org", "%R - %N"); },
         doc("<TIT2>B</TIT2><TPE1>A</TPE1><URL>http://ex\xC3\xA8.org</URL>")},
        {"to XML drops surrogate halves",
         [] {
             // The bytes ED A0 80 and ED BF BF encode U+D800 and U+DFFF, the first and last
             // surrogates. They must vanish whole, not be reread as Latin-1 letters. The split
             // keeps the b out of the hex escape, which would otherwise be too large for a char.
             return toXML("a\xED\xA0\x80"
                          "b",
                          "u\xED\xBF\xBF");
         },
         doc("<TIT2>ab</TIT2><URL>http://u</URL>")},
        {"to XML stem not UTF-8", [] { return toXML("d/\xFF\x02x.mp3", "", "%R - %N"); },
         doc("<TIT2>\xC3\xBFx</TIT2>")},
        {"to XML keeps valid UTF-8", [] { return toXML("\xE6\x97\xA5 <b>"); },
         doc("<TIT2>\xE6\x97\xA5 &lt;b&gt;</TIT2>")},
        {"to XML keys in byte order", [] { return toXML("A - B", "http://u/", "%R - %N"); },
         doc("<TIT2>B</TIT2><TPE1>A</TPE1><URL>http://u/</URL>")},
        {"to XML file-name stem", [] { return toXML("C:\\Music\\Artist.mp3", "", "%R - %N"); },
         doc("<TIT2>Artist</TIT2>")},
        {"to XML stem on a bad pattern", [] { return toXML("dir/Mine & Yours.ogg", "", "[x"); },
         doc("<TIT2>Mine &amp; Yours</TIT2>")},
        {"to XML stem after a colon", [] { return toXML("disk:Track", "", "%#"); },
         doc("<TIT2>Track</TIT2>")},

        {"cleaned title trims", [] { return str(metadata::getTitleFromPattern("  Song  ")); }, "Song"},
        {"cleaned empty title", [] { return str(metadata::getTitleFromPattern("")); }, ""},
        {"cleaned blank title", [] { return str(metadata::getTitleFromPattern("   ")); }, ""},
        {"cleaned Latin-1 title", [] { return str(metadata::getTitleFromPattern("Caf\xE9 ")); },
         "Caf\xC3\xA9"},
    };
    return table;
}

// The parameter is an index into the table and not the row itself, because a row holds a function
// that could not be printed usefully as a test parameter.
class MetadataConversions : public ::testing::TestWithParam<size_t> {};

TEST_P(MetadataConversions, GiveTheExpectedText) {
    const Case &c = cases()[GetParam()];
    // The test's own name only carries the index, so the row's description is printed to identify
    // a failure.
    EXPECT_EQ(c.run(), c.expected) << c.what;
}

// Range leaves out its end, so the indices run from 0 to size - 1 and new rows are picked up
// without a change here. The prefix makes the suite "Table/MetadataConversions", which keeps it
// apart from the plain test below that uses the same suite name without the fixture.
INSTANTIATE_TEST_SUITE_P(Table, MetadataConversions, ::testing::Range<size_t>(0, cases().size()));

// The document that the record writes reads back through the same readers.
TEST(MetadataConversions, RecordDocumentReadsBack) {
    metadata m;
    // The ampersand checks both directions: the record writes it as an entity and the reader turns
    // it back into a plain character.
    m.add(metadata::ARTIST(), new metadata::metaValue<utf8>("A & B"));
    m.add(metadata::NAME(), new metadata::metaValue<utf8>("Song"));
    m.add(metadata::URL(), new metadata::metaValue<utf8>("x.org"));
    EXPECT_EQ(str(metadata::getV1MetadataFromXML(m.toXML())),
              "StreamTitle='A & B - Song';StreamUrl='http://x.org';");
}

} // namespace
