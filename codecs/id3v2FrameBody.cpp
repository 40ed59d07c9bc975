// The ID3v2 frame-body decoder and base64 for binary parts. Every letter reads at most the unread bytes; a
// text without its terminator still counts one (so the unread count may go below zero, which ends decoding).
#include "codecs/id3v2FrameBody.h"

#include "foundation/base64.h"
#include "foundation/exceptions.h"
#include "foundation/stringUtil.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace ID3V2 {

namespace {

bool readsBytes(char letter) {
    switch (letter) {
    case 'e':
    case 'l':
    case 's':
    case 'u':
    case 'c':
    case 'y':
    case 'b':
        return true;
    default:
        return false;
    }
}

// The letter a "+" at position i repeats. A "+" with nothing before it, or repeating a letter that reads
// nothing, would never end: the format is the caller's fault.
std::size_t repeatedLetter(const char *format, std::size_t i) {
    while (i > 0 && (format[i - 1] == '+' || format[i - 1] == ' '))
        --i;
    if (i == 0 || !readsBytes(format[i - 1]))
        throwEx<std::logic_error>("decodeFrameBody bad format");
    return i - 1;
}

// The lax UTF-8 decoder passes surrogate halves and values past U+10FFFF; no XML (and no player) takes them.
uniString::utf8 toText(const uniString::utf32 &decoded) {
    uniString::utf32 kept;
    kept.reserve(decoded.size());
    for (const unsigned int c : decoded)
        if ((c < 0xD800 || c > 0xDFFF) && c <= 0x10FFFF)
            kept.push_back(c);
    return kept.toUtf8(false);
}

class frameBodyDecoder {
public:
    explicit frameBodyDecoder(const std::vector<unsigned char> &body)
        : m_body(body), m_unread(static_cast<long long>(body.size())) {}

    bool done() const { return m_unread <= 0 || m_stopped; }

    void carryOut(char letter) {
        switch (letter) {
        case 'e':
            m_encoding = next();
            return;
        case 'c':
            m_out.push_back(stringUtil::tos<int>(next()));
            return;
        case 'l':
            language();
            return;
        case 's':
            text(m_encoding);
            return;
        case 'u':
            text(0);
            return;
        case 'y':
            number();
            return;
        case 'b': {
            std::string encoded;
            encodeBase64(here(), static_cast<int>(m_unread), encoded);
            m_out.push_back(uniString::utf8(encoded));
            m_unread = 0;
            m_stopped = true;
            return;
        }
        default:
            return;
        }
    }

    std::vector<uniString::utf8> result() {
        while (!m_out.empty() && m_out.back().empty())
            m_out.pop_back();
        return std::move(m_out);
    }

private:
    // Only called while bytes are unread, so the position lies inside the body.
    const unsigned char *here() const {
        return m_body.data() + (m_body.size() - static_cast<std::size_t>(m_unread));
    }

    int next() {
        const int byte = *here();
        --m_unread;
        return byte;
    }

    void language() {
        if (m_unread < 3)
            throwEx("not enough data");
        const unsigned char *p = here();
        bool code = true;
        for (int i = 0; i < 3; ++i)
            code = code && p[i] >= 0x30 && p[i] <= 0x7A;
        m_out.push_back(code ? uniString::utf8(p, 3) : uniString::utf8());
        m_unread -= 3;
    }

    void text(int encoding) {
        const unsigned char *p = here();
        uniString::utf32 decoded;
        if (encoding == 0 || encoding == 3) {
            const std::size_t n = uniString::strlen(p, static_cast<unsigned long>(m_unread));
            if (encoding == 0)
                decoded.assignFromLatin1(p, n);
            else
                decoded = uniString::utf32(p, n, false);
            m_unread -= static_cast<long long>(n) + 1;
        } else if (encoding == 1 || encoding == 2) {
            const std::size_t units = static_cast<std::size_t>(m_unread / 2);
            std::size_t n = 0;
            while (n < units && (p[2 * n] != 0 || p[2 * n + 1] != 0))
                ++n;
            // Copied into units, never read through a cast: the body has no alignment to offer.
            std::vector<unsigned short> text(n);
            if (n > 0)
                std::memcpy(text.data(), p, 2 * n);
            decoded = uniString::utf32(text.data(), n, encoding == 1, false);
            m_unread -= 2 * static_cast<long long>(n) + 2;
        } else {
            throwEx("unknown encoding " + stringUtil::tos<int>(encoding));
        }
        m_out.push_back(toText(decoded));
    }

    void number() {
        std::uint64_t value = 0;
        const unsigned char *p = here();
        for (long long i = 0; i < m_unread; ++i)
            value = value * 256 + p[i];
        m_out.push_back(stringUtil::tos<unsigned long long>(value));
        m_unread = 0;
    }

    const std::vector<unsigned char> &m_body;
    long long m_unread;
    int m_encoding = 0;
    bool m_stopped = false;
    std::vector<uniString::utf8> m_out;
};

} // namespace

std::vector<uniString::utf8> decodeFrameBody(const std::vector<unsigned char> &body, const char *format) {
    if (!format)
        return {};
    for (std::size_t i = 0; format[i]; ++i)
        if (format[i] == '+')
            repeatedLetter(format, i);
    if (!format[0] || body.empty())
        return {};
    frameBodyDecoder decoder(body);
    for (std::size_t i = 0; format[i] && !decoder.done();) {
        if (format[i] == '+') {
            decoder.carryOut(format[repeatedLetter(format, i)]);
            continue;
        }
        decoder.carryOut(format[i]);
        ++i;
    }
    return decoder.result();
}

void encodeBase64(const unsigned char *data, int length, std::string &out) {
    if (!data || length <= 0)
        return;
    out += base64::encode(data, data + length).toStdString();
}

} // namespace ID3V2
