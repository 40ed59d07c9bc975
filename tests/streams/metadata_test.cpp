// The metadata record: ownership, order, copies, XML rendering, replay gain.
#include "streams/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using textValue = metadata::metaValue<uniString::utf8>;
using userTextValue = metadata::metaValue<ID3V2::userText_t>;

// Copies the text byte for byte with no conversion, so expectations compare encoded bytes and
// print as ordinary strings.
std::string str(const uniString::utf8 &s) { return std::string(s.begin(), s.end()); }

// Expected right before the root element, with no line break between them.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// Counts live instances, so a test sees every value deleted exactly once.
struct countedValue : metadata::metaValue_base {
    static int live;
    countedValue() { ++live; }
    // Written out because an implicit copy constructor would not count: each clone would then
    // lower live on deletion without having raised it.
    countedValue(const countedValue &) : metadata::metaValue_base() { ++live; }
    // The override means the base destructor is virtual, so deleting through a metaValue_base
    // pointer still lowers the count.
    ~countedValue() override { --live; }
    metaValue_base *clone() const override { return new countedValue(*this); }
    // Compares the type alone: the cast gives null for another kind of value, which turns into
    // false.
    bool equals(const metaValue_base &o) const override { return dynamic_cast<const countedValue *>(&o); }
    uniString::utf8 toXML(const std::string &key) const override { return "<" + key + "/>"; }
    uniString::utf8 toString() const override { return "counted"; }
};
int countedValue::live = 0;

// Returns a bare new object; the record it is added to takes ownership and deletes it.
userTextValue *userText(const char *description, const char *text) {
    return new userTextValue(ID3V2::userText_t{description, text});
}

TEST(MetadataRecord, KeyNamesSortBytewise) {
    EXPECT_EQ(metadata::NAME(), "TIT2");
    EXPECT_EQ(metadata::ARTIST(), "TPE1");
    EXPECT_EQ(metadata::ALBUM(), "TALB");
    EXPECT_EQ(metadata::GENRE(), "TCON");
    EXPECT_EQ(metadata::YEAR(), "TYER");
    EXPECT_EQ(metadata::URL(), "URL");
    // Comparing addresses shows that repeated calls return a reference to one and the same string.
    EXPECT_EQ(&metadata::NAME(), &metadata::NAME());
}

TEST(MetadataRecord, DuplicateKeysKeepOrderAndEraseDeletesAll) {
    // The counter is static and shared by the whole program, so the exact counts below hold only
    // from a zero start.
    ASSERT_EQ(countedValue::live, 0);
    {
        metadata m;
        EXPECT_TRUE(m.nameMissing());
        m.add("TIT2", new textValue("first"));
        m.add("TIT2", new textValue("second"));
        m.add("TPE1", new countedValue);
        // With two values under one key, the one added first is returned.
        EXPECT_EQ(str(m.getString("TIT2")), "first");
        EXPECT_FALSE(m.nameMissing());
        m.erase("TIT2");
        EXPECT_FALSE(m.exists("TIT2"));
        EXPECT_EQ(m.get("TIT2"), nullptr);
        // Erasing a key that was never added must leave the other entries alone.
        m.erase("nothing");
        m.add("TCON", new countedValue);
        // The two live values are those under TPE1 and TCON; the erased text values were never
        // counted.
        EXPECT_EQ(countedValue::live, 2);
        m.erase("TPE1");
        EXPECT_EQ(countedValue::live, 1);
    }
    // The closing brace destroyed the record, which must have deleted the TCON value still in it.
    EXPECT_EQ(countedValue::live, 0);
}

TEST(MetadataRecord, NullEntriesCountButAreNeitherWrittenNorCopied) {
    metadata m;
    m.add("TIT2", nullptr);
    EXPECT_TRUE(m.exists("TIT2"));
    // The name counts as present as soon as its key is, even with a null value.
    EXPECT_FALSE(m.nameMissing());
    // A null entry and an absent key both give nullptr here, so only exists() tells them apart.
    EXPECT_EQ(m.get("TIT2"), nullptr);
    EXPECT_EQ(str(m.getString("TIT2")), "");
    EXPECT_EQ(str(m.toXML()), declaration + "<metadata></metadata>");
    metadata copy(m);
    EXPECT_FALSE(copy.exists("TIT2"));
    EXPECT_EQ(str(metadata::valueToString(nullptr)), "");
    EXPECT_EQ(str(metadata::valueToXML("TIT2", nullptr)), "");
}

TEST(MetadataRecord, CopiesAreDeepAndSelfAssignmentIsHarmless) {
    metadata source;
    source.add("URL", new textValue("http://x/"));
    source.add("TIT2", new textValue("Song"));
    metadata copy;
    // An entry the source lacks: it must be gone after the assignment, which replaces the contents
    // and does not merge them.
    copy.add("TALB", new textValue("gone"));
    copy = source;
    // Clearing the source deletes its values, so a copy that shared pointers would now read freed
    // memory.
    source.clear();
    EXPECT_FALSE(source.exists("TIT2"));
    EXPECT_FALSE(copy.exists("TALB"));
    EXPECT_EQ(str(copy.getString("TIT2")), "Song");
    EXPECT_EQ(str(copy.getString("URL")), "http://x/");

    // With source and target the same object, clearing the target before reading the source would
    // lose every entry.
    metadata &alias = copy;
    copy = alias;
    copy.copyFrom(alias);
    EXPECT_EQ(str(copy.getString("TIT2")), "Song");
    EXPECT_TRUE(copy.get("TIT2")->equals(textValue("Song")));
    EXPECT_FALSE(copy.get("TIT2")->equals(textValue("Other")));
}

TEST(MetadataRecord, ToXMLWritesEntriesInKeyOrderWithoutWhiteSpace) {
    metadata m;
    EXPECT_EQ(declaration.size(), 39u);
    EXPECT_EQ(str(m.toXML()), declaration + "<metadata></metadata>");
    // Added in the reverse of key order, so the sorted output cannot come from the order of
    // insertion.
    m.add("URL", new textValue("http://a/?b=1&c=2"));
    m.add("TPE1", new textValue("Artist"));
    m.add("TIT2", new textValue("Song <1>"));
    m.add("TXXX", userText("replaygain_track_gain", "-6.20 dB"));
    EXPECT_EQ(str(m.toXML()), declaration + "<metadata><TIT2>Song &lt;1&gt;</TIT2><TPE1>Artist</TPE1>"
                                            "<TXXX description=\"replaygain_track_gain\">-6.20 dB</TXXX>"
                                            "<URL>http://a/?b=1&amp;c=2</URL></metadata>");
}

TEST(MetadataRecord, ReplayGainFromTrackGainUserTextsOnly) {
    struct Case {
        const char *description;
        const char *text;
        bool found;
        double gain;
    };
    // The description matches in all lower or all upper case, not in mixed case. A matching entry
    // without a number, such as "n/a", still counts as found and gives 0.0.
    const Case cases[] = {
        {"replaygain_track_gain", "-6.20 dB", true, -6.2}, {"REPLAYGAIN_TRACK_GAIN", "+1.5 dB", true, 1.5},
        {"replaygain_track_gain", "n/a", true, 0.0},       {"ReplayGain_Track_Gain", "-3 dB", false, 99.0},
        {"replaygain_album_gain", "-3 dB", false, 99.0},
    };
    for (const Case &c : cases) {
        metadata m;
        m.add("TXXX", userText(c.description, c.text));
        // A marker no case has as its gain: still finding 99.0 afterwards shows that a failed
        // search leaves the argument untouched.
        double gain = 99.0;
        EXPECT_EQ(m.getReplayGain(gain), c.found) << c.description;
        EXPECT_DOUBLE_EQ(gain, c.gain) << c.description;
        EXPECT_EQ(m.hasReplayGain(), c.found);
    }

    // Other kinds of value and null entries are passed over; the first qualifying one wins.
    metadata m;
    // The first three entries fail in turn for a null value, a plain text value and the wrong key.
    // Of the two that qualify, -1 dB was added first and wins over -2 dB.
    m.add("TXXX", nullptr);
    m.add("TXXX", new textValue("replaygain_track_gain"));
    m.add("TIT2", userText("replaygain_track_gain", "-9 dB"));
    m.add("TXXX", userText("replaygain_track_gain", "-1 dB"));
    m.add("TXXX", userText("replaygain_track_gain", "-2 dB"));
    double gain = 0.0;
    ASSERT_TRUE(m.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -1.0);
}

} // namespace
