// One AMF value on the wire and in text: AMF0 number, boolean, string, object, null and ECMA array both ways,
// AMF0 undefined read only, and of AMF3 only the double. Every other marker is refused by name. Nested
// values are always read as AMF0; every length is checked against the bytes left before it is used.
#include "codecs/amfVal.h"

#include "codecs/amfWire.h"
#include "config/config.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

#include <string>
#include <utility>

using uniString::utf8;

namespace {

// The marker is printed as a signed decimal, so a wire byte of 0x80 appears as -128.
utf8 markerFailure(const utf8 &logPrefix, const char *text, int marker) {
    return logPrefix + text + std::to_string(marker);
}

utf8 typeError(const char *wanted, int marker) {
    return utf8("AMFVal type error. Wanted ") + wanted + " but type is " + std::to_string(marker);
}

} // namespace

// Sets the AMF0 marker only. The AMF3 marker stays undefined, so serializing this value as AMF3
// throws.
AMFVal AMFVal::number(double n) {
    AMFVal v;
    v.m_amf0Marker = AMF0_NUMBER;
    v.m_number = n;
    return v;
}

AMFVal AMFVal::boolean(bool b) {
    AMFVal v;
    v.m_amf0Marker = AMF0_BOOLEAN;
    v.m_boolean = b;
    return v;
}

AMFVal AMFVal::string(const utf8 &s) {
    AMFVal v;
    v.m_amf0Marker = AMF0_STRING;
    v.m_string = s;
    return v;
}

// A default-constructed value already carries the AMF0 null marker.
AMFVal AMFVal::null() { return AMFVal(); }

// Taken by value and then moved, so a caller that passes a temporary or moves its map in pays for
// no deep copy.
AMFVal AMFVal::object(AMFObject properties) {
    AMFVal v;
    v.m_amf0Marker = AMF0_OBJECT;
    v.m_object = std::move(properties);
    return v;
}

AMFVal AMFVal::ecmaArray(AMFEcmaArray properties) {
    AMFVal v;
    v.m_amf0Marker = AMF0_ECMA_ARRAY;
    v.m_ecmaArray = std::move(properties);
    return v;
}

// The AMF0 marker stays null, so under AMF0 this value is written as a null and the number is not
// sent.
AMFVal AMFVal::amf3Double(double n) {
    AMFVal v;
    v.m_amf3Marker = AMF3_DOUBLE;
    v.m_number = n;
    return v;
}

// Serves getInteger and toString. Serializing it as AMF3 throws, because only the double has an
// AMF3 wire form here.
AMFVal AMFVal::amf3Integer(int i) {
    AMFVal v;
    v.m_amf3Marker = AMF3_INTEGER;
    v.m_integer = i;
    return v;
}

void AMFVal::decode(const char *&cursor, int &remaining, int encoding, const utf8 &logPrefix, int depth) {
    if (remaining <= 0)
        amfWire::fail(logPrefix, " AMF bitstream is empty");
    // The wire byte is signed: 0x80..0xFF read as -128..-1 and are unknown to both versions.
    const int marker = static_cast<signed char>(*cursor);
    // The marker is consumed before it is judged, so after a refusal the cursor stands just past
    // it.
    ++cursor;
    --remaining;
    if (encoding != AMF_ENCODING_AMF3) {
        // The enum has a fixed underlying type, so it can hold markers it does not name, negative
        // ones included. The AMF3 marker is left as it was, and the getters test that one first;
        // AMFEncoding and the property maps both decode into a new AMFVal.
        m_amf0Marker = static_cast<AMF0Marker_t>(marker);
        decodeAMF0(cursor, remaining, logPrefix, depth);
        return;
    }
    m_amf3Marker = static_cast<AMF3Marker_t>(marker);
    if (marker == AMF3_DOUBLE) {
        if (remaining < 8)
            amfWire::fail(logPrefix, " Insufficient data for AMF3 double marker.");
        m_number = amfWire::takeDouble(cursor, remaining);
    } else if (marker >= AMF3_UNDEFINED && marker <= AMF3_BYTE_ARRAY) {
        // Reached by markers 0 to 12 except 5. Undefined, null, false and true are refused too,
        // although they are complete without further bytes.
        throwEx(markerFailure(logPrefix, " Unsupported AMF3 marker ", marker));
    } else {
        throwEx(markerFailure(logPrefix, " Unknown AMF3 marker ", marker));
    }
}

void AMFVal::decodeAMF0(const char *&cursor, int &remaining, const utf8 &logPrefix, int depth) {
    // Held as a plain int because the range test in the default case must also deal with values
    // outside the enum.
    const int marker = m_amf0Marker;
    switch (marker) {
    case AMF0_NUMBER:
        // takeDouble does not check the length itself, so this test must come first.
        if (remaining < 8)
            amfWire::fail(logPrefix, " Insufficient data for AMF0 number marker.");
        m_number = amfWire::takeDouble(cursor, remaining);
        return;
    case AMF0_BOOLEAN:
        if (remaining < 1)
            amfWire::fail(logPrefix, " Insufficient data for AMF0 boolean marker.");
        // Any non-zero byte reads as true, but serialize writes true as 1, so such a byte may not
        // come back unchanged.
        m_boolean = *cursor != 0;
        ++cursor;
        --remaining;
        return;
    case AMF0_STRING: {
        if (remaining < 2)
            amfWire::fail(logPrefix, " Insufficient data for AMF0 string marker.");
        // The length is big-endian: 01 02 means 258 bytes. Taking it leaves remaining at zero or
        // more, so the unsigned comparison below holds.
        const unsigned length = amfWire::takeLength16(cursor, remaining);
        if (static_cast<unsigned>(remaining) < length)
            amfWire::fail(logPrefix, " Insufficient data for AMF0 string marker.");
        m_string.assign(reinterpret_cast<const unsigned char *>(cursor), length);
        cursor += length;
        remaining -= static_cast<int>(length);
        return;
    }
    case AMF0_OBJECT:
    case AMF0_ECMA_ARRAY:
        // The outermost container arrives with depth 0 and the 64th nested one with 63; a 65th
        // arrives with 64 and is refused. Each level adds one here, and the property map passes
        // the number on unchanged.
        if (depth >= amfWire::maxNesting)
            amfWire::fail(logPrefix, " AMF nesting too deep");
        if (marker == AMF0_OBJECT)
            m_object.decode(cursor, remaining, AMF_ENCODING_AMF0, logPrefix, depth + 1);
        else
            m_ecmaArray.decode(cursor, remaining, AMF_ENCODING_AMF0, logPrefix, depth + 1);
        return;
    case AMF0_NULL:
        return;
    // Accepted without further bytes, and logged only when RTMP client debugging is on. The marker
    // stays undefined, which serialize refuses.
    case AMF0_UNDEFINED:
        if (globalConfig().RTMPClientDebug())
            logDebug(logPrefix + "Warning -  Undefined AMF0 marker " + std::to_string(marker));
        return;
    default:
        // Within the range, this catches 4, 7 and 9 to 17. A 9 where a value should start is
        // therefore unsupported, not an end of list.
        if (marker >= AMF0_NUMBER && marker <= AMF0_AVMPLUS_OBJECT)
            throwEx(markerFailure(logPrefix, " Unsupported AMF0 marker ", marker));
        throwEx(markerFailure(logPrefix, " Unknown AMF0 marker ", marker));
    }
}

void AMFVal::serialize(std::vector<unsigned char> &out, int encoding, const utf8 &logPrefix,
                       int depth) const {
    if (encoding == AMF_ENCODING_AMF3) {
        // The double 1.0 becomes 05 3F F0 and six zero bytes, nine in all.
        out.push_back(static_cast<unsigned char>(m_amf3Marker));
        if (m_amf3Marker != AMF3_DOUBLE)
            throwEx(markerFailure(logPrefix, "serialize unsupported type ", m_amf3Marker));
        amfWire::putDouble(out, m_number);
        return;
    }
    out.push_back(static_cast<unsigned char>(m_amf0Marker));
    serializeAMF0(out, encoding, logPrefix, depth);
}

void AMFVal::serializeAMF0(std::vector<unsigned char> &out, int encoding, const utf8 &logPrefix,
                           int depth) const {
    switch (m_amf0Marker) {
    case AMF0_NUMBER:
        amfWire::putDouble(out, m_number);
        return;
    case AMF0_BOOLEAN:
        out.push_back(m_boolean ? 1 : 0);
        return;
    case AMF0_STRING:
        amfWire::putText(out, m_string, logPrefix);
        return;
    case AMF0_OBJECT:
    case AMF0_ECMA_ARRAY:
        // The same limit as in decodeAMF0, needed here because callers can also build nested
        // values themselves.
        if (depth >= amfWire::maxNesting)
            amfWire::fail(logPrefix, " AMF nesting too deep");
        // The encoding is not AMF3 at this point, so nested values take the AMF0 branch of
        // serialize as well.
        if (m_amf0Marker == AMF0_OBJECT)
            m_object.serialize(out, encoding, logPrefix, depth + 1);
        else
            m_ecmaArray.serialize(out, encoding, logPrefix, depth + 1);
        return;
    case AMF0_NULL:
        return;
    // Undefined ends up here, as do the markers that decode refuses.
    default:
        throwEx(markerFailure(logPrefix, "serialize unsupported type ", m_amf0Marker));
    }
}

utf8 AMFVal::toString(int encoding, const utf8 &prefix) const {
    if (encoding == AMF_ENCODING_AMF3) {
        if (m_amf3Marker == AMF3_INTEGER)
            return prefix + std::to_string(m_integer);
        if (m_amf3Marker == AMF3_DOUBLE)
            return prefix + stringUtil::tos<double>(m_number);
        return utf8();
    }
    switch (m_amf0Marker) {
    case AMF0_NUMBER:
        return prefix + stringUtil::tos<double>(m_number);
    case AMF0_BOOLEAN:
        return prefix + (m_boolean ? "true" : "false");
    case AMF0_STRING:
        return prefix + m_string;
    case AMF0_OBJECT:
        return m_object.toString(encoding, prefix);
    case AMF0_ECMA_ARRAY:
        return m_ecmaArray.toString(encoding, prefix);
    // Null and undefined print as nothing, without even the prefix, so a null property shows only
    // its name and colon.
    default:
        return utf8();
    }
}

const AMFObject &AMFVal::getObject() const {
    if (m_amf3Marker == AMF3_OBJECT || m_amf0Marker == AMF0_OBJECT)
        return m_object;
    // The message gives the AMF0 marker: asking a number for its object reports type 0.
    throwEx(typeError("object", m_amf0Marker));
}

// as_const selects the const overload; without it this function would call itself forever. Casting
// const away is sound because this object is not const here.
AMFObject &AMFVal::getObject() { return const_cast<AMFObject &>(std::as_const(*this).getObject()); }

const utf8 &AMFVal::getString() const {
    if (m_amf3Marker == AMF3_STRING || m_amf0Marker == AMF0_STRING)
        return m_string;
    throwEx(typeError("string", m_amf0Marker));
}

double AMFVal::getNumber() const {
    // Both versions keep their double in the same field.
    if (m_amf3Marker == AMF3_DOUBLE || m_amf0Marker == AMF0_NUMBER)
        return m_number;
    throwEx(typeError("number", m_amf0Marker));
}

bool AMFVal::getBoolean() const {
    // In AMF3 the marker itself is the boolean, so m_boolean is read only for AMF0.
    if (m_amf3Marker == AMF3_TRUE)
        return true;
    if (m_amf3Marker == AMF3_FALSE)
        return false;
    if (m_amf0Marker == AMF0_BOOLEAN)
        return m_boolean;
    throwEx(typeError("boolean", m_amf0Marker));
}

int AMFVal::getInteger() const {
    // AMF0 has no integer type, and a number is not converted: a value made by number(5) throws
    // here. The message therefore gives the AMF3 marker.
    if (m_amf3Marker == AMF3_INTEGER)
        return m_integer;
    throwEx(typeError("integer", m_amf3Marker));
}
