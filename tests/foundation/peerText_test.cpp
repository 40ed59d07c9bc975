// Text from peers made valid UTF-8: valid UTF-8 kept byte for byte, anything else read as ISO 8859-1 as a
// whole; XML documents that declare another encoding left to the parser.
#include "foundation/peerText.h"
#include "testKit/peerTextCases.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

// Beyond the shared table: the edges of the ranges and the whole-value rule.
const testKit::peerTextCase moreCases[] = {
    {"empty", "", ""},
    {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"overlong three-byte form", "\xe0\x80\xaf", "\xc3\xa0\xc2\x80\xc2\xaf"},
    {"just above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
    {"lead byte past F4", "\xf5\xa1\xa2\xa3", "\xc3\xb5\xc2\xa1\xc2\xa2\xc2\xa3"},
    {"cut short before ASCII", "\xe6\xa5x", "\xc3\xa6\xc2\xa5x"},
    // One bad byte makes the whole value Latin-1: the valid pair is read byte by byte too.
    {"mixed", "\xe9 and \xc3\xa9", "\xc3\xa9 and \xc3\x83\xc2\xa9"},
    {"control bytes stay", std::string("a\x01") + "b\tc", std::string("a\x01") + "b\tc"},
};

TEST(PeerText, ValidUtf8IsKeptAndEverythingElseReadAsLatin1) {
    std::vector<testKit::peerTextCase> all = testKit::peerTextCases();
    all.insert(all.end(), std::begin(moreCases), std::end(moreCases));
    for (const testKit::peerTextCase &c : all) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(peerText::toUtf8(c.sent), c.shown);
        EXPECT_EQ(peerText::toUtf8(uniString::utf8(c.sent)).toStdString(), c.shown);
        EXPECT_EQ(peerText::isValidUtf8(uniString::utf8(c.sent)), c.sent == c.shown);
        EXPECT_TRUE(peerText::isValidUtf8(uniString::utf8(c.shown)));
    }
}

TEST(PeerText, XmlDocumentDeclaringAnotherEncodingIsLeftToTheParser) {
    const struct {
        std::string in, out;
    } docs[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xe9</m>",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xe9</m>"},
        {"<?xml version='1.0' encoding='utf-8'?><m>\xe9</m>",
         "<?xml version='1.0' encoding='utf-8'?><m>\xc3\xa9</m>"},
        {"<?xml version=\"1.0\"?><m>\xe9</m>", "<?xml version=\"1.0\"?><m>\xc3\xa9</m>"},
        {"<m>\xe9</m>", "<m>\xc3\xa9</m>"},
        // Valid UTF-8 stays whatever the declaration says.
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xc3\xa9</m>",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xc3\xa9</m>"},
    };
    for (const auto &d : docs)
        EXPECT_EQ(peerText::xmlDocumentToUtf8(uniString::utf8(d.in)).toStdString(), d.out) << d.in;
}

TEST(PeerText, ControlBytesOtherThanTabLineFeedAndReturnAreDropped) {
    EXPECT_EQ(peerText::withoutControlBytes(uniString::utf8(std::string("a\x01\tb\n\r\x1f\x7f"
                                                                        "c",
                                                                        9)))
                  .toStdString(),
              std::string("a\tb\n\r\x7f"
                          "c"));
}

} // namespace
