// peerText: the strict UTF-8 test and the ISO 8859-1 reading of anything else. The test follows the
// well-formed byte sequences of UTF-8 (RFC 3629), so what passes decodes the same way in every parser.
#include "foundation/peerText.h"

#include <algorithm>
#include <cctype>

using uniString::utf8;

namespace peerText {

namespace {

// The length of the well-formed sequence at p (n bytes left), 0 when there is none.
std::size_t sequenceLength(const unsigned char *p, std::size_t n) {
    const unsigned b = p[0];
    if (b < 0x80)
        return 1;
    std::size_t length;
    unsigned low = 0x80, high = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0; // shorter forms are overlong
        else if (b == 0xED)
            high = 0x9F; // U+D800..U+DFFF are surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0; // a continuation byte, an overlong lead (C0, C1) or a lead past U+10FFFF
    }
    if (n < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

template <typename S> S latin1ToUtf8(const S &bytes) {
    S out;
    out.reserve(bytes.size() * 2);
    for (const auto ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<typename S::value_type>(0xC0 | (b >> 6)));
            out.push_back(static_cast<typename S::value_type>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// The encoding an XML declaration at the start of the document names, lower-cased; empty without one.
std::string declaredEncoding(const utf8 &document) {
    const std::string text = document.substr(0, document.find("?>")).toStdString();
    if (text.rfind("<?xml", 0) != 0)
        return std::string();
    const std::size_t key = text.find("encoding");
    if (key == std::string::npos)
        return std::string();
    std::size_t at = text.find_first_of("\"'", key);
    if (at == std::string::npos)
        return std::string();
    const std::size_t end = text.find(text[at], at + 1);
    if (end == std::string::npos)
        return std::string();
    std::string name = text.substr(at + 1, end - at - 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

} // namespace

bool isValidUtf8(const unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = sequenceLength(p + i, n - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

bool isValidUtf8(const utf8 &text) { return isValidUtf8(text.data(), text.size()); }

utf8 toUtf8(const utf8 &bytes) { return isValidUtf8(bytes) ? bytes : latin1ToUtf8(bytes); }

std::string toUtf8(const std::string &bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    return isValidUtf8(p, bytes.size()) ? bytes : latin1ToUtf8(bytes);
}

utf8 xmlDocumentToUtf8(const utf8 &document) {
    if (isValidUtf8(document))
        return document;
    const std::string encoding = declaredEncoding(document);
    if (!encoding.empty() && encoding != "utf-8" && encoding != "utf8")
        return document;
    return latin1ToUtf8(document);
}

utf8 withoutControlBytes(const utf8 &text) {
    utf8 out;
    out.reserve(text.size());
    for (const unsigned char b : text)
        if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r')
            out.push_back(b);
    return out;
}

} // namespace peerText
