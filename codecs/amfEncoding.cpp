// A whole AMF message: decoded value by value into a scratch vector that replaces the old values only when
// the buffer has been read to its end, serialized in order, and printed as the "INVOKE(" dump.
#include "codecs/amfEncoding.h"

#include "foundation/exceptions.h"

#include <string>
#include <utility>

using uniString::utf8;

void AMFEncoding::decode(const char *data, int size, const utf8 &logPrefix) {
    std::vector<AMFVal> values;
    const char *cursor = data;
    int remaining = size < 0 ? 0 : size;
    while (remaining > 0) {
        values.emplace_back();
        values.back().decode(cursor, remaining, m_encoding, logPrefix);
    }
    m_values = std::move(values);
}

void AMFEncoding::serialize(std::vector<unsigned char> &out, const utf8 &logPrefix) const {
    for (const AMFVal &v : m_values)
        v.serialize(out, m_encoding, logPrefix);
}

AMFVal &AMFEncoding::getValue(unsigned long index) {
    if (index >= m_values.size())
        throwEx("AMFEncoding::getValue(" + std::to_string(index) + ") out of range");
    return m_values[index];
}

utf8 AMFEncoding::toString() const {
    utf8 text = "INVOKE(\n";
    for (const AMFVal &v : m_values)
        text += v.toString(m_encoding, "\t") + "\n";
    text += ")";
    return text;
}
