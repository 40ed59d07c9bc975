// Splits a title or file name into ID3v2-keyed values by a small pattern
// language ("%R - %N" and friends). Pure text work: no shared state, no logging.
#pragma once

#include <cstddef>
#include <map>

#include "foundation/uniString.h"

class filenameMetadata {
public:
    class impl;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata &) = delete;
    filenameMetadata &operator=(const filenameMetadata &) = delete;
    // A moved-from object has no implementation; its operations throw std::logic_error.
    filenameMetadata(filenameMetadata &&other) noexcept;
    filenameMetadata &operator=(filenameMetadata &&other) noexcept;

    // Compiles the pattern; throws std::runtime_error on a bad pattern and
    // uniString::badUnicodeData on bad UTF-8.
    void setPattern(const uniString::utf8 &pattern);
    // Matches the text; on success replaces the tokens, on failure throws and
    // leaves them as they were.
    void parse(const uniString::utf8 &text);

    const std::map<uniString::utf8, uniString::utf8> &getTokens() const;
    std::size_t countTokens() const;
    void deleteToken(const uniString::utf8 &key);
    uniString::utf8 &operator[](const uniString::utf8 &key);

private:
    impl *m_impl;
};
