// A whole AMF message (AMFEncoding): its values in wire order under one encoding, decoded from a buffer,
// serialized back and printed as the "INVOKE(" dump. No state beyond its values; not shared between threads.
#pragma once

#include "codecs/amfVal.h"
#include "foundation/uniString.h"

#include <vector>

class AMFEncoding {
public:
    explicit AMFEncoding(int encoding = AMF_ENCODING_AMF0) : m_encoding(encoding) {}

    // Replaces the values with those of the whole buffer; on a failure the values are unchanged.
    void decode(const char *data, int size, const uniString::utf8 &logPrefix);
    void serialize(std::vector<unsigned char> &out, const uniString::utf8 &logPrefix) const;

    // Lent, not handed over. Throws std::runtime_error past the end.
    AMFVal &getValue(unsigned long index);
    void addValue(const AMFVal &value) { m_values.push_back(value); }
    const std::vector<AMFVal> &values() const noexcept { return m_values; }
    int encoding() const noexcept { return m_encoding; }

    uniString::utf8 toString() const;

private:
    std::vector<AMFVal> m_values;
    int m_encoding;
};
