// The AMF codec: a table of wire fixtures read under both encodings (values or exact failure texts, the old
// values kept on a failure), the model's ordering, ownership and getter rules, the dump, and the bounds on
// nesting and text length.
#include "codecs/amfEncoding.h"
#include "codecs/amfVal.h"
#include "config/config.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Put in front of every failure text. It ends in a space and the decode texts begin with one, so
// those messages have two spaces in a row, while "serialize ..." texts have one.
const utf8 prefix = "[RTMP test] ";

// Taking ints lets a list mix values above 0x7F with character literals without narrowing errors.
// Appending one char at a time keeps embedded zero bytes, which a C string would cut off.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string serialized(const AMFEncoding &e) {
    std::vector<unsigned char> out;
    e.serialize(out, prefix);
    return std::string(out.begin(), out.end());
}

// Decodes into a sequence already holding one value; a failure must leave that value alone.
std::string decodeError(const std::string &wire, int encoding) {
    AMFEncoding e(encoding);
    e.addValue(AMFVal::string("kept"));
    try {
        // A decode that succeeds makes the function return an empty string, which can never equal
        // an expected text because those all begin with the prefix.
        e.decode(wire.data(), static_cast<int>(wire.size()), prefix);
    } catch (const std::runtime_error &ex) {
        EXPECT_EQ(e.values().size(), 1u);
        EXPECT_EQ(e.getValue(0).getString(), utf8("kept"));
        return ex.what();
    }
    return "";
}

TEST(AMFWire, FixturesDecodeToTheirValuesOrFailWithTheirTexts) {
    struct Case {
        std::string wire;
        int encoding;
        std::string error; // empty: decodes, and check holds
        std::function<void(AMFEncoding &)> check;
    };
    // Numbers are big-endian doubles, so 3F F0 and six zeros is 1.0. Truncated rows stop at
    // different points: 02 00 05 41 42 announces five bytes and has two, while 03 00 02 61 62 ends
    // after the name "ab", leaving no value to read. An ECMA count of 7 with no properties still
    // decodes, so the count does not drive the reading. Marker bytes are printed as signed values,
    // which is why 0xFF appears as -1 and 0x80 as -128.
    const std::vector<Case> cases = {
        {bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), 0, "",
         [](AMFEncoding &e) { EXPECT_EQ(e.getValue(0).getNumber(), 1.0); }},
        {bytes({0x05, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), 3, "",
         [](AMFEncoding &e) {
             EXPECT_EQ(e.getValue(0).getNumber(), 1.0);
             // Marker 5 is a double in AMF3 and null in AMF0. The value keeps the byte it was read
             // with, so asking for the AMF0 meaning gives null although it holds a number.
             EXPECT_EQ(e.getValue(0).amf0Marker(), AMF0_NULL);
         }},
        {bytes({0x01, 0x00}), 0, "", [](AMFEncoding &e) { EXPECT_FALSE(e.getValue(0).getBoolean()); }},
        {bytes({0x01, 0x07}), 0, "", [](AMFEncoding &e) { EXPECT_TRUE(e.getValue(0).getBoolean()); }},
        {bytes({0x02, 0x00, 0x00}), 0, "",
         [](AMFEncoding &e) { EXPECT_EQ(e.getValue(0).getString(), utf8()); }},
        {bytes({0x03, 0x00, 0x00, 0x09}), 0, "",
         [](AMFEncoding &e) { EXPECT_TRUE(e.getValue(0).getObject().properties().empty()); }},
        {bytes({0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x09}), 0, "",
         [](AMFEncoding &e) { EXPECT_EQ(e.getValue(0).amf0Marker(), AMF0_ECMA_ARRAY); }},
        {bytes({0x06}), 0, "", [](AMFEncoding &e) { EXPECT_EQ(e.getValue(0).amf0Marker(), AMF0_UNDEFINED); }},
        {bytes({0x05, 0x05}), 0, "", [](AMFEncoding &e) { EXPECT_EQ(e.values().size(), 2u); }},
        {"", 0, "", [](AMFEncoding &e) { EXPECT_TRUE(e.values().empty()); }},
        {bytes({0x02, 0x00, 0x05, 0x41, 0x42}), 0, " Insufficient data for AMF0 string marker.", nullptr},
        {bytes({0x02, 0x00}), 0, " Insufficient data for AMF0 string marker.", nullptr},
        {bytes({0x00, 0x3F, 0xF0}), 0, " Insufficient data for AMF0 number marker.", nullptr},
        {bytes({0x01}), 0, " Insufficient data for AMF0 boolean marker.", nullptr},
        {bytes({0x05, 0x3F}), 3, " Insufficient data for AMF3 double marker.", nullptr},
        {bytes({0x03, 0x00, 0x00, 0x05}), 0, " AMF0 object has null string keyed property", nullptr},
        {bytes({0x03, 0x00, 0x01, 0x61}), 0, " Insufficient data for AMF0 object marker.", nullptr},
        {bytes({0x03, 0x00, 0x00}), 0, " Insufficient data for AMF0 object marker.", nullptr},
        {bytes({0x03, 0x00, 0x02, 0x61, 0x62}), 0, " AMF bitstream is empty", nullptr},
        {bytes({0x03, 0x00, 0x09, 0x61, 0x62}), 0, " Insufficient data for AMF0 object property key.",
         nullptr},
        {bytes({0x03, 0x00, 0x01, 0x61, 0x05}), 0, " Insufficient data for AMF0 object marker.", nullptr},
        {bytes({0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), 0, " Insufficient data for AMF0 ECMA array type.",
         nullptr},
        {bytes({0x08, 0, 0, 0, 0, 0x00, 0x00, 0x05}), 0,
         " AMF0 ECMA array type has null string keyed property", nullptr},
        {bytes({0x08, 0, 0, 0, 0, 0x00, 0x01, 0x61, 0x05}), 0, " Insufficient data for ECMA array type.",
         nullptr},
        {bytes({0x08, 0, 0, 0, 0, 0x00, 0x01, 0x61}), 0, " Insufficient data for AMF0 ECMA array type.",
         nullptr},
        {bytes({0x08, 0, 0, 0, 0, 0x00, 0x09, 0x61, 0x62}), 0,
         " Insufficient data for AMF0 ECMA array type property key.", nullptr},
        {bytes({0x0A}), 0, " Unsupported AMF0 marker 10", nullptr},
        {bytes({0x04}), 0, " Unsupported AMF0 marker 4", nullptr},
        {bytes({0x11}), 0, " Unsupported AMF0 marker 17", nullptr},
        {bytes({0x12}), 0, " Unknown AMF0 marker 18", nullptr},
        {bytes({0xFF}), 0, " Unknown AMF0 marker -1", nullptr},
        {bytes({0x04}), 3, " Unsupported AMF3 marker 4", nullptr},
        {bytes({0x0D}), 3, " Unknown AMF3 marker 13", nullptr},
        {bytes({0x80}), 3, " Unknown AMF3 marker -128", nullptr},
        {bytes({0x05, 0x02}), 0, " Insufficient data for AMF0 string marker.",
         nullptr}, // a later value fails
    };
    for (const Case &c : cases) {
        // The rows have no names, so the wire bytes and the encoding identify the one that failed.
        SCOPED_TRACE(testing::PrintToString(c.wire) + " encoding " + std::to_string(c.encoding));
        if (c.error.empty()) {
            AMFEncoding e(c.encoding);
            // An unexpected exception ends the whole test here, so check never runs on a sequence
            // that was not decoded.
            ASSERT_NO_THROW(e.decode(c.wire.data(), static_cast<int>(c.wire.size()), prefix));
            c.check(e);
        } else {
            EXPECT_EQ(decodeError(c.wire, c.encoding), prefix.toStdString() + c.error);
        }
    }
}

TEST(AMFWire, ValuesSerializeToTheirExactBytes) {
    AMFEncoding amf0;
    amf0.addValue(AMFVal::number(1.0));
    amf0.addValue(AMFVal::boolean(true));
    amf0.addValue(AMFVal::boolean(false));
    amf0.addValue(AMFVal::string("ab"));
    amf0.addValue(AMFVal::null());
    // In order: marker 00 with eight bytes for 1.0, 01 01 for true, 01 00 for false, 02 with the
    // length 00 02 and "ab", then a bare 05 for null.
    EXPECT_EQ(serialized(amf0), bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x01, 0x00, 0x02, 0x00,
                                       0x02, 0x61, 0x62, 0x05}));

    AMFEncoding amf3(AMF_ENCODING_AMF3);
    // AMF3 doubles need their own factory because the marker differs: 05 here, where number()
    // writes 00.
    amf3.addValue(AMFVal::amf3Double(1.0));
    EXPECT_EQ(serialized(amf3), bytes({0x05, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));

    // The ECMA count is always written as zero, whatever the properties.
    AMFEcmaArray array;
    // The container takes over the pointer when the property is accepted, so the test does not
    // delete it.
    array.addProperty("x", new AMFVal(AMFVal::null()));
    array.addProperty("y", new AMFVal(AMFVal::null()));
    AMFEncoding withArray;
    withArray.addValue(AMFVal::ecmaArray(array));
    // After marker 08 and four count bytes come two properties, each a length of 1, the name and
    // the null marker 05. An empty name and 09 close the array.
    EXPECT_EQ(serialized(withArray),
              bytes({0x08, 0, 0, 0, 0, 0x00, 0x01, 'x', 0x05, 0x00, 0x01, 'y', 0x05, 0x00, 0x00, 0x09}));
}

TEST(AMFWire, AFailedSerializeKeepsWhatWasAppendedWithTheMarkerByte) {
    AMFEncoding e;
    // Null followed by undefined. Undefined can be decoded but not serialized, so the failure
    // comes on the second value, after the first was written.
    const std::string wire = bytes({0x05, 0x06});
    e.decode(wire.data(), 2, prefix);
    std::vector<unsigned char> out;
    try {
        e.serialize(out, prefix);
        FAIL() << "undefined serialized";
    } catch (const std::runtime_error &ex) {
        EXPECT_EQ(std::string(ex.what()), prefix.toStdString() + "serialize unsupported type 6");
    }
    // Output is not rolled back: 05 is the finished null and 06 the marker written before its type
    // was refused. A caller that catches the exception is left holding a partial buffer.
    EXPECT_EQ(out, (std::vector<unsigned char>{0x05, 0x06}));

    AMFEncoding amf3(AMF_ENCODING_AMF3);
    amf3.addValue(AMFVal::amf3Integer(7));
    out.clear();
    EXPECT_THROW(amf3.serialize(out, prefix), std::runtime_error);
    // The same holds for AMF3, where the integer marker 04 is already out when the type is
    // refused.
    EXPECT_EQ(out, (std::vector<unsigned char>{0x04}));
}

TEST(AMFWire, ACursorMovesPastWhatAFailedDecodeConsumed) {
    const std::string wire = bytes({0x03, 0x00, 0x01, 0x61, 0x00, 0x3F});
    const char *cursor = wire.data();
    int remaining = static_cast<int>(wire.size());
    AMFVal v;
    // The cursor and the remaining count are passed by reference and advance as bytes are read, so
    // they show how far a failed decode came.
    EXPECT_THROW(v.decode(cursor, remaining, 0, prefix), std::runtime_error);
    EXPECT_EQ(remaining, 1); // marker, name and the number's marker read; the short double not
    EXPECT_EQ(cursor, wire.data() + 5);
    // The type is set as soon as the marker is read, but a property joins the object only once its
    // value is complete. That leaves an empty object after the failure.
    EXPECT_EQ(v.amf0Marker(), AMF0_OBJECT);
    EXPECT_TRUE(v.getObject().properties().empty());
}

TEST(AMFModel, PropertiesAreKeptInByteOrderAndARepeatedNameKeepsTheLaterValue) {
    AMFObject o;
    o.addProperty("b", new AMFVal(AMFVal::number(2)));
    o.addProperty("a", new AMFVal(AMFVal::number(1)));
    o.addProperty("ab", new AMFVal(AMFVal::number(3)));
    o.addProperty("\xC3\xA9", new AMFVal(AMFVal::number(4))); // above every ASCII name
    AMFEncoding e;
    e.addValue(AMFVal::object(o));
    // The names were added as b, a, ab and é but come out as a, ab, b and é: a shorter name sorts
    // before a longer one it begins, and bytes compare as unsigned. With signed chars 0xC3 would
    // be negative and é would come first. The values 1, 3, 2 and 4 appear as 3F F0, 40 08, 40 00
    // and 40 10.
    EXPECT_EQ(serialized(e),
              bytes({0x03, 0x00, 0x01, 'a',  0x00, 0x3F, 0xF0, 0, 0, 0,    0,    0,    0,    0x00,
                     0x02, 'a',  'b',  0x00, 0x40, 0x08, 0,    0, 0, 0,    0,    0,    0x00, 0x01,
                     'b',  0x00, 0x40, 0x00, 0,    0,    0,    0, 0, 0,    0x00, 0x02, 0xC3, 0xA9,
                     0x00, 0x40, 0x10, 0,    0,    0,    0,    0, 0, 0x00, 0x00, 0x09}));
    EXPECT_EQ(e.toString(),
              utf8("INVOKE(\n\t{\n\t\ta: \t\t1\n\t\tab: \t\t3\n\t\tb: \t\t2\n\t\t\xC3\xA9: \t\t4\n\t}\n)"));

    // The name x comes twice, first false and then true. Decoding lets the later value replace the
    // earlier one, unlike addProperty, which throws on a name already present.
    const std::string twice =
        bytes({0x03, 0x00, 0x01, 'x', 0x01, 0x00, 0x00, 0x01, 'x', 0x01, 0x01, 0x00, 0x00, 0x09});
    AMFEncoding d;
    d.decode(twice.data(), static_cast<int>(twice.size()), prefix);
    const AMFObject &read = d.getValue(0).getObject();
    ASSERT_EQ(read.properties().size(), 1u);
    EXPECT_TRUE(read.getProperty("x")->getBoolean());
    EXPECT_EQ(read.getProperty("y"), nullptr);
}

TEST(AMFModel, CopiesAreDeepAndAssignmentReplaces) {
    AMFObject original;
    original.addProperty("k", new AMFVal(AMFVal::string("v")));
    AMFObject copy(original);
    // Different pointers prove that the copy owns its own values. Shared ones would be freed
    // twice, or change behind the other object's back.
    EXPECT_NE(copy.getProperty("k"), original.getProperty("k"));
    EXPECT_EQ(copy.getProperty("k")->getString(), utf8("v"));

    AMFObject other;
    other.addProperty("z", new AMFVal(AMFVal::null()));
    other = original;
    // Assignment drops what the target held before and does not merge: z is gone.
    EXPECT_EQ(other.getProperty("z"), nullptr);
    EXPECT_EQ(other.getProperty("k")->getString(), utf8("v"));
    // Emptying the source must not reach the assigned object, which the next check reads again.
    original.clear();
    EXPECT_EQ(other.getProperty("k")->getString(), utf8("v"));
}

TEST(AMFModel, GettersAndAddPropertyRefuseWithTheirOwnTexts) {
    // Returns the exception's text, or "no throw" so that a missing exception shows as a plain
    // mismatch. Other exception types are not caught and fail the test.
    auto text = [](const std::function<void()> &f) -> std::string {
        try {
            f();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "no throw";
    };
    const AMFVal n = AMFVal::number(5);
    const AMFVal s = AMFVal::string("x");
    // The number in these texts is the marker of the value held, 0 for a number and 2 for a
    // string.
    EXPECT_EQ(text([&] { n.getObject(); }), "AMFVal type error. Wanted object but type is 0");
    EXPECT_EQ(text([&] { n.getString(); }), "AMFVal type error. Wanted string but type is 0");
    EXPECT_EQ(text([&] { s.getNumber(); }), "AMFVal type error. Wanted number but type is 2");
    EXPECT_EQ(text([&] { s.getBoolean(); }), "AMFVal type error. Wanted boolean but type is 2");
    EXPECT_EQ(text([&] { n.getInteger(); }), "AMFVal type error. Wanted integer but type is 0");
    EXPECT_EQ(AMFVal::amf3Integer(-4).getInteger(), -4);

    AMFObject o;
    o.addProperty("x", new AMFVal());
    AMFVal *spare = new AMFVal();
    EXPECT_EQ(text([&] { o.addProperty("x", spare); }), "addProperty property x already exists");
    // The name is checked before the pointer: a null value for the existing x reports the
    // duplicate, and only the new name y gets as far as the null check.
    EXPECT_EQ(text([&] { o.addProperty("x", nullptr); }), "addProperty property x already exists");
    EXPECT_EQ(text([&] { o.addProperty("y", nullptr); }), "addProperty value is null.");
    // A refused value stays with the caller, so the test has to free it.
    delete spare;

    AMFEncoding empty;
    // A null pointer is accepted when the length is 0 and gives an empty sequence, in which even
    // index 0 is out of range.
    empty.decode(nullptr, 0, prefix);
    EXPECT_EQ(text([&] { empty.getValue(0); }), "AMFEncoding::getValue(0) out of range");
}

TEST(AMFModel, TheInvokeDumpPrintsSevenLines) {
    AMFObject props;
    props.addProperty("app", new AMFVal(AMFVal::string("live")));
    AMFEncoding e;
    e.addValue(AMFVal::string("connect"));
    e.addValue(AMFVal::number(1));
    e.addValue(AMFVal::object(props));
    e.addValue(AMFVal::null());
    // Null prints as an empty line with no tab, which explains the two line breaks in a row before
    // the closing parenthesis.
    EXPECT_EQ(e.toString(), utf8("INVOKE(\n\tconnect\n\t1\n\t{\n\t\tapp: \t\tlive\n\t}\n\n)"));
    EXPECT_EQ(AMFVal::boolean(false).toString(0, ">"), utf8(">false"));
    EXPECT_EQ(AMFVal::number(0.5).toString(0, ""), utf8("0.5"));
    EXPECT_EQ(AMFVal::number(1).toString(3, ""), utf8()); // the AMF3 marker is undefined
    // The first argument selects the encoding whose marker is used and the second is put in front
    // of the text, so 12 becomes "-12" without being negative.
    EXPECT_EQ(AMFVal::amf3Integer(12).toString(3, "-"), utf8("-12"));
}

TEST(AMFModel, AnUndefinedValueLogsOnlyWithTheDebugOption) {
    testKit::capturedLog log;
    const std::string wire = bytes({0x06});
    for (const bool debug : {false, true}) {
        globalConfig().setOption("rtmpclientdebug", debug ? "1" : "0");
        AMFEncoding e;
        e.decode(wire.data(), 1, prefix);
    }
    // The option lives in the process-wide configuration, so it is switched off again for the
    // tests that follow.
    globalConfig().setOption("rtmpclientdebug", "0");
    const auto lines = log.entries("DEBUG");
    // Two decodes and one entry: the pass with the option off logged nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, prefix.toStdString() + "Warning -  Undefined AMF0 marker 6");
}

// Writes depth - 1 openings, each an object whose property "o" holds the next, then an empty
// innermost object, then depth - 1 end markers. Depth 2 gives 03 00 01 6F, 03 00 00 09, 00 00 09.
std::string nestedObjects(int depth) {
    std::string wire;
    for (int i = 1; i < depth; ++i)
        wire += bytes({0x03, 0x00, 0x01, 'o'});
    wire += bytes({0x03, 0x00, 0x00, 0x09});
    for (int i = 1; i < depth; ++i)
        wire += bytes({0x00, 0x00, 0x09});
    return wire;
}

TEST(AMFBounds, NestingStopsAtSixtyFourContainers) {
    const std::string ok = nestedObjects(64);
    AMFEncoding e;
    e.decode(ok.data(), static_cast<int>(ok.size()), prefix);
    // Exactly 64 containers pass in both directions, and the bytes come back unchanged.
    EXPECT_EQ(serialized(e), ok);

    const std::string deep = nestedObjects(70);
    EXPECT_EQ(decodeError(deep, 0), prefix.toStdString() + " AMF nesting too deep");

    // Decoding refuses such depth, so the value is built by hand. It starts as one container and
    // the loop wraps it 64 times, making 65, one past the limit. Building is not limited; only
    // serialize throws.
    AMFVal chain = AMFVal::object(AMFObject());
    for (int i = 1; i < 65; ++i) {
        AMFObject o;
        o.addProperty("o", new AMFVal(chain));
        chain = AMFVal::object(o);
    }
    AMFEncoding built;
    built.addValue(chain);
    std::vector<unsigned char> out;
    try {
        built.serialize(out, prefix);
        FAIL() << "a 65-deep value serialized";
    } catch (const std::runtime_error &ex) {
        EXPECT_EQ(std::string(ex.what()), prefix.toStdString() + " AMF nesting too deep");
    }
}

TEST(AMFBounds, TextsPastTheSixteenBitLengthAreRefusedBeforeTheirLength) {
    const utf8 longest(std::string(65535, 'a'));
    AMFEncoding e;
    e.addValue(AMFVal::string(longest));
    const std::string wire = serialized(e);
    // 65535 characters, the most a 16-bit length can express, plus the marker and two length
    // bytes.
    ASSERT_EQ(wire.size(), 65538u);
    AMFEncoding back;
    back.decode(wire.data(), static_cast<int>(wire.size()), prefix);
    EXPECT_EQ(back.getValue(0).getString(), longest);

    // One character more is tried both as a property name and as a string value, since both are
    // written with a 16-bit length that would otherwise wrap to 0.
    for (const bool asName : {false, true}) {
        const utf8 tooLong(std::string(65536, 'a'));
        AMFEncoding refused;
        if (asName) {
            AMFObject o;
            o.addProperty(tooLong, new AMFVal());
            refused.addValue(AMFVal::object(o));
        } else {
            refused.addValue(AMFVal::string(tooLong));
        }
        std::vector<unsigned char> out;
        try {
            refused.serialize(out, prefix);
            FAIL() << "a 65536-byte text serialized";
        } catch (const std::runtime_error &ex) {
            EXPECT_EQ(std::string(ex.what()), prefix.toStdString() + "serialize string too long 65536");
        }
        // The check comes before the length is written, so nothing follows the object or string
        // marker.
        EXPECT_EQ(out.size(), 1u); // the marker byte only
    }
}

} // namespace
