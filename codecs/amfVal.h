// One AMF value (AMFVal): its AMF0 and AMF3 markers, the field the marker says carries it, decoding from and
// serializing to the wire, the readable form and typed getters that refuse a wrong type. A value type: it
// owns its two property maps and copies them deeply.
#pragma once

#include "codecs/amfPropertyMap.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <vector>

// The AMF0 type markers (0 to 17); anything else read from the wire is unknown.
enum AMF0Marker_t : std::int32_t {
    AMF0_NUMBER = 0,
    AMF0_BOOLEAN = 1,
    AMF0_STRING = 2,
    AMF0_OBJECT = 3,
    AMF0_MOVIECLIP = 4,
    AMF0_NULL = 5,
    AMF0_UNDEFINED = 6,
    AMF0_REFERENCE = 7,
    AMF0_ECMA_ARRAY = 8,
    AMF0_OBJECT_END = 9,
    AMF0_STRICT_ARRAY = 10,
    AMF0_DATE = 11,
    AMF0_LONG_STRING = 12,
    AMF0_UNSUPPORTED = 13,
    AMF0_RECORDSET = 14,
    AMF0_XML_DOCUMENT = 15,
    AMF0_TYPED_OBJECT = 16,
    AMF0_AVMPLUS_OBJECT = 17,
};

// The AMF3 type markers (0 to 12).
enum AMF3Marker_t : std::int32_t {
    AMF3_UNDEFINED = 0,
    AMF3_NULL = 1,
    AMF3_FALSE = 2,
    AMF3_TRUE = 3,
    AMF3_INTEGER = 4,
    AMF3_DOUBLE = 5,
    AMF3_STRING = 6,
    AMF3_XML_DOCUMENT = 7,
    AMF3_DATE = 8,
    AMF3_ARRAY = 9,
    AMF3_OBJECT = 10,
    AMF3_XML = 11,
    AMF3_BYTE_ARRAY = 12,
};

// Encoding 3 is AMF3; every other number means AMF0.
constexpr int AMF_ENCODING_AMF0 = 0;
constexpr int AMF_ENCODING_AMF3 = 3;

class AMFVal {
public:
    AMFVal() = default;

    // Values of one type each, as callers build messages.
    static AMFVal number(double n);
    static AMFVal boolean(bool b);
    static AMFVal string(const uniString::utf8 &s);
    static AMFVal null();
    static AMFVal object(AMFObject properties);
    static AMFVal ecmaArray(AMFEcmaArray properties);
    static AMFVal amf3Double(double n);
    static AMFVal amf3Integer(int i);

    // Reads one value at cursor; cursor and remaining move past what was read, also on a failure (which
    // leaves the fields already set). depth: objects and ECMA arrays already open around this value.
    void decode(const char *&cursor, int &remaining, int encoding, const uniString::utf8 &logPrefix,
                int depth = 0);
    // Appends the value; on a failure everything appended before it, the marker byte included, stays.
    void serialize(std::vector<unsigned char> &out, int encoding, const uniString::utf8 &logPrefix,
                   int depth = 0) const;
    uniString::utf8 toString(int encoding, const uniString::utf8 &prefix) const;

    AMF0Marker_t amf0Marker() const noexcept { return m_amf0Marker; }
    AMF3Marker_t amf3Marker() const noexcept { return m_amf3Marker; }

    // Each tests the AMF3 marker first, then the AMF0 marker, and throws std::runtime_error on a mismatch.
    const AMFObject &getObject() const;
    AMFObject &getObject();
    const uniString::utf8 &getString() const;
    double getNumber() const;
    bool getBoolean() const;
    int getInteger() const;

private:
    AMF0Marker_t m_amf0Marker = AMF0_NULL;
    AMF3Marker_t m_amf3Marker = AMF3_UNDEFINED;
    std::int32_t m_integer = 0;
    double m_number = 0;
    bool m_boolean = false;
    uniString::utf8 m_string;
    AMFObject m_object;
    AMFEcmaArray m_ecmaArray;

    void decodeAMF0(const char *&cursor, int &remaining, const uniString::utf8 &logPrefix, int depth);
    void serializeAMF0(std::vector<unsigned char> &out, int encoding, const uniString::utf8 &logPrefix,
                       int depth) const;
};
