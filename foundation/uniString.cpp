// Conversions between UTF-8, UTF-16 and UTF-32, XML escaping and the 8-bit
// reduction. The decoders are lax on purpose (no overlong, surrogate or range
// checks): peers send such data and it must round-trip, not be rejected.
#include "foundation/uniString.h"

#include <climits>
#include <cstdint>
#include <utility>

namespace uniString {

namespace {

// Takes the lowest four bits each round and inserts their digit at the front, so 0x1F0 gives
// "1f0". The loop tests at its end so that zero still yields "0".
std::string hexText(unsigned long long v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v);
    return out;
}

// Both numbers are hexadecimal: a stray byte 0x80 at index 16 reads "Bad UTF-8 code (80) at
// position 10".
[[noreturn]] void badUtf8Code(unsigned b, std::size_t pos) {
    throw badUnicodeData("Bad UTF-8 code (" + hexText(b) + ") at position " + hexText(pos));
}

// The position counts 16-bit units, not bytes, and u is the value as read in the byte order in
// force at that point.
[[noreturn]] void badUtf16Code(unsigned u, std::size_t pos) {
    throw badUnicodeData("Bad UTF-16 code (" + hexText(u) + ") at position " + hexText(pos));
}

// Walks UTF-8 bytes, handing each code point to emit. The continuation count
// comes from the lead byte's leading ones, so 0xF8-0xFE are accepted; bits
// shifted past bit 31 are lost. U+FEFF is dropped wherever it stands.
template <typename Emit> void decodeUtf8(const unsigned char *p, std::size_t n, bool lenient, Emit emit) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            emit(static_cast<std::uint32_t>(b));
            ++i;
            continue;
        }
        // 0x80-0xBF can only continue a sequence, and 0xFF has no zero bit to end its run of ones.
        if (b < 0xC0 || b == 0xFF)
            badUtf8Code(b, i);
        int ones = 0;
        // For 0xE2 (binary 11100010) this counts three ones, so two continuation bytes follow and
        // the mask 0x0F leaves 2 as the starting value. The bytes 82 AC then turn it into 0x82 and
        // finally 0x20AC.
        while (b & (0x80u >> ones))
            ++ones;
        const int count = ones - 1;
        std::uint32_t value = b & (0xFFu >> (ones + 1));
        ++i;
        int got = 0;
        for (; got < count && i < n; ++got, ++i) {
            const unsigned c = p[i];
            if ((c & 0xC0) != 0x80)
                badUtf8Code(c, i);
            value = (value << 6) | (c & 0x3F);
        }
        // Only the end of the input leads here, since a wrong continuation byte has already
        // thrown.
        if (got < count) {
            if (!lenient)
                throw badUnicodeData("Bad UTF-8 data. Ending sequence is incomplete");
            // Lenient mode passes on the bits gathered so far, unshifted: a text ending in E2 82
            // yields 0x82 as its last code point.
            if (value != 0xFEFF)
                emit(value);
            return;
        }
        if (value != 0xFEFF)
            emit(value);
    }
}

// A unit's two bytes as they lie in memory, whatever the host's order.
inline void unitBytes(const unsigned short *p, unsigned char b[2]) { std::memcpy(b, p, 2); }

// Reverse of unitBytes: the bytes are placed in memory in the given order, so the unit's numeric
// value depends on the host.
inline unsigned short unitFromBytes(unsigned char first, unsigned char second) {
    const unsigned char b[2] = {first, second};
    unsigned short u;
    std::memcpy(&u, b, 2);
    return u;
}

// Walks UTF-16 units. A unit whose bytes are FF FE or FE FF sets the order
// from there on, wherever it stands, and is dropped (it still counts toward
// positions).
template <typename Emit>
void decodeUtf16(const unsigned short *p, std::size_t n, bool littleEndian, bool lenient, Emit emit) {
    bool le = littleEndian;
    // Captures le by reference, so a mark met later changes how all following units are read.
    auto read = [&](std::size_t i) -> std::uint32_t {
        unsigned char b[2];
        unitBytes(p + i, b);
        return le ? (b[0] | (b[1] << 8)) : ((b[0] << 8) | b[1]);
    };
    std::size_t i = 0;
    while (i < n) {
        unsigned char b[2];
        unitBytes(p + i, b);
        // Marks are matched on the raw bytes, before any order is applied; comparing values
        // instead would make the result depend on le.
        if (b[0] == 0xFF && b[1] == 0xFE) {
            le = true;
            ++i;
            continue;
        }
        if (b[0] == 0xFE && b[1] == 0xFF) {
            le = false;
            ++i;
            continue;
        }
        const std::uint32_t u = read(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate with nothing after it is dropped in lenient mode, with no partial
            // value as in decodeUtf8.
            if (i + 1 >= n) {
                if (!lenient)
                    throw badUnicodeData("Bad UTF-16 data. Ending sequence is incomplete");
                return;
            }
            // This unit is not tested for being a mark, so a mark between the two halves of a pair
            // is reported as a bad code.
            const std::uint32_t next = read(i + 1);
            if (next < 0xDC00 || next > 0xDFFF)
                badUtf16Code(next, i + 1);
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            emit(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
            i += 2;
            continue;
        }
        // The low half of a proper pair was skipped along with its high half, so one seen here has
        // no partner.
        if (u >= 0xDC00 && u <= 0xDFFF)
            badUtf16Code(u, i);
        emit(u);
        ++i;
    }
}

// Casts to the container's own element type, which lets one encoder fill both utf8 and
// std::string.
template <typename Out> void putByte(Out &out, unsigned v) {
    out.push_back(static_cast<typename Out::value_type>(v & 0xFF));
}

// Control characters other than TAB/LF/CR, the C1 range and the two
// non-characters are not passed on; everything else, surrogates included,
// gets the shortest form, up to seven bytes (lead 0xFE) for values past 31 bits.
template <typename Out> void encodeUtf8(const utf32 &in, bool leadingBOM, Out &out) {
    out.clear();
    // Exact for plain ASCII text; longer forms make the output grow as needed.
    out.reserve(in.size() + (leadingBOM ? 3 : 0));
    if (leadingBOM) {
        putByte(out, 0xEF);
        putByte(out, 0xBB);
        putByte(out, 0xBF);
    }
    // Held in 64 bits because the seven-byte form shifts right by 36, which is undefined for a
    // 32-bit value.
    for (const std::uint64_t c : in) {
        if (c < 0x20) {
            if (c == 0x09 || c == 0x0A || c == 0x0D)
                putByte(out, static_cast<unsigned>(c));
            continue;
        }
        if (c < 0x80) {
            putByte(out, static_cast<unsigned>(c));
            continue;
        }
        // The C1 range leaves a '?' in its place, while the other rejected characters vanish
        // without a trace. 0x7F was already written unchanged above.
        if (c <= 0x9F) {
            putByte(out, '?');
            continue;
        }
        if (c == 0xFFFE || c == 0xFFFF)
            continue;
        int extra;
        unsigned lead;
        if (c < 0x800) {
            extra = 1;
            lead = 0xC0;
        } else if (c < 0x10000) {
            extra = 2;
            lead = 0xE0;
        } else if (c < 0x200000) {
            extra = 3;
            lead = 0xF0;
        } else if (c < 0x4000000) {
            extra = 4;
            lead = 0xF8;
        } else if (c < 0x80000000) {
            extra = 5;
            lead = 0xFC;
        } else {
            extra = 6;
            lead = 0xFE;
        }
        // The range chosen above ensures that the remaining high bits fit beside the lead's marker
        // bits. 0x20AC has two extra bytes: 0xE0 | 2 gives E2, then the loop adds 82 and AC, six
        // bits at a time from the top.
        putByte(out, lead | static_cast<unsigned>(c >> (6 * extra)));
        for (int k = extra - 1; k >= 0; --k)
            putByte(out, 0x80 | static_cast<unsigned>((c >> (6 * k)) & 0x3F));
    }
}

// Makes a single pass and never rescans what it inserted, so the ampersand of a fresh "&lt;" is
// not escaped again.
template <typename S> S escapeWith(const S &in) {
    const auto &table = xmlEscapes<S>();
    S out;
    out.reserve(in.size());
    for (auto c : in) {
        // Control characters other than TAB, LF and CR make no XML 1.0 document, even as references: dropped.
        // So do U+FFFE and U+FFFF as code units (UTF-16 and UTF-32; the UTF-8 caller drops their bytes).
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            continue;
        if constexpr (sizeof(c) > 1) {
            if (c == 0xFFFE || c == 0xFFFF)
                continue;
        }
        auto it = table.find(c);
        if (it == table.end())
            out.push_back(c);
        else
            out += it->second;
    }
    return out;
}

// Widens the ASCII text unit by unit, so one list of references serves all three string types.
template <typename S> std::map<typename S::value_type, S> makeEscapes() {
    auto text = [](const char *s) {
        S r;
        for (; *s; ++s)
            r.push_back(static_cast<typename S::value_type>(*s));
        return r;
    };
    using U = typename S::value_type;
    return {{U('<'), text("&lt;")},
            {U('>'), text("&gt;")},
            {U('&'), text("&amp;")},
            {U('\''), text("&apos;")},
            {U('"'), text("&quot;")}};
}

} // namespace

// The local static is built on the first call, so a static initialiser in another file that runs
// earlier still gets a full table.
template <> const std::map<unsigned char, utf8> &xmlEscapes<utf8>() {
    static const std::map<unsigned char, utf8> table = makeEscapes<utf8>();
    return table;
}
template <> const std::map<unsigned short, utf16> &xmlEscapes<utf16>() {
    static const std::map<unsigned short, utf16> table = makeEscapes<utf16>();
    return table;
}
template <> const std::map<unsigned int, utf32> &xmlEscapes<utf32>() {
    static const std::map<unsigned int, utf32> table = makeEscapes<utf32>();
    return table;
}

namespace {
// Build the tables during static initialisation, before any thread exists;
// afterwards they are only read.
[[maybe_unused]] const bool escapesBuilt =
    !xmlEscapes<utf8>().empty() && !xmlEscapes<utf16>().empty() && !xmlEscapes<utf32>().empty();
} // namespace

// ---- utf8 ----

utf8 utf8::operator+(const utf8 &s) const {
    utf8 r(*this);
    r.base::append(s);
    return r;
}

utf8 utf8::operator+(const std::string &s) const {
    utf8 r(*this);
    r += s;
    return r;
}

utf8 utf8::operator+(const char *s) const {
    utf8 r(*this);
    r += s;
    return r;
}

utf8 &utf8::operator+=(const std::string &s) {
    base::append(reinterpret_cast<const unsigned char *>(s.data()), s.size());
    return *this;
}

// A null pointer appends nothing.
utf8 &utf8::operator+=(const char *s) {
    if (s)
        base::append(reinterpret_cast<const unsigned char *>(s), std::strlen(s));
    return *this;
}

// Null compares equal to the empty string. A string holding a zero byte matches no C string,
// because strlen stops at the first zero; the std::string overload compares such bytes too.
bool utf8::operator==(const char *s) const {
    if (!s)
        return empty();
    const std::size_t n = std::strlen(s);
    return n == size() && std::memcmp(data(), s, n) == 0;
}

bool utf8::operator==(const std::string &s) const {
    return s.size() == size() && std::memcmp(data(), s.data(), s.size()) == 0;
}

utf8 operator+(const char *a, const utf8 &b) {
    utf8 r(a);
    r += b;
    return r;
}

utf8 operator+(const std::string &a, const utf8 &b) {
    utf8 r(a);
    r += b;
    return r;
}

// write is unformatted output: zero bytes go through, and the stream's width and fill are not
// applied.
std::ostream &operator<<(std::ostream &o, const utf8 &s) {
    return o.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(s.size()));
}

utf8 utf8::escapeXML() const {
    // U+FFFE and U+FFFF make no XML 1.0 document either: dropped before the per-unit escape.
    utf8 kept;
    kept.reserve(size());
    for (size_type i = 0; i < size(); ++i) {
        // In UTF-8 these characters take three bytes, EF BF BE and EF BF BF; the loop's own
        // increment skips the third.
        if (isXmlNonCharacter(data() + i, size() - i))
            i += 2;
        else
            kept.push_back((*this)[i]);
    }
    return escapeWith(kept);
}

// Skips leading white space, takes one optional sign and stops at the first non-digit, so " -12ab"
// gives -12. Text without digits gives 0, and no error is reported.
int utf8::toInt() const {
    std::size_t i = 0;
    const std::size_t n = size();
    const unsigned char *p = data();
    while (i < n && (p[i] == ' ' || (p[i] >= 0x09 && p[i] <= 0x0D)))
        ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
        negative = p[i] == '-';
        ++i;
    }
    // Saturate instead of overflowing: out-of-range text gives the nearest int.
    long long v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        v = v * 10 + (p[i] - '0');
        // The cap is one above INT_MAX so that the magnitude of INT_MIN is still reachable for
        // negative text. It also keeps v small enough that the next multiplication by ten cannot
        // overflow.
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-v);
    // Without a minus sign the extra step above INT_MAX has to be cut off again.
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Writes one byte per code point. With latin1 the low eight bits are kept, so U+00E9 becomes E9
// but U+20AC becomes AC; without it everything from 0x80 up becomes '?'.
std::string utf8::toANSI(bool latin1) const {
    std::string out;
    try {
        // Decoded strictly, so even a sequence cut off at the end selects the byte-wise path
        // below. The bytes 63 61 66 E9 fail here and come back unchanged with latin1, or as "caf?"
        // without.
        utf32 decoded(*this, false);
        out.reserve(decoded.size());
        for (auto c : decoded)
            out.push_back(latin1 ? static_cast<char>(c & 0xFF) : (c < 0x80 ? static_cast<char>(c) : '?'));
        return out;
    } catch (const badUnicodeData &) {
        out.clear();
    }
    // Not UTF-8 after all: treat the bytes as 8-bit text.
    out.reserve(size());
    for (unsigned char b : *this)
        out.push_back(latin1 || b < 0x80 ? static_cast<char>(b) : '?');
    return out;
}

// Runs the full decoder and throws the results away; bad data shows as a badUnicodeData exception.
// lenient excuses only a sequence cut off at the end, not a wrong byte.
void utf8::validate(bool lenient) const {
    decodeUtf8(data(), size(), lenient, [](std::uint32_t) {});
}

// ---- utf16 ----

utf16 utf16::escapeXML() const { return escapeWith(*this); }

// ---- utf32 ----

utf32::utf32(const unsigned char *p, std::size_t len, bool lenient) { assignFromUtf8(p, len, lenient); }
// The constructors leave all work to the assign functions, so a decoding error leaves no object
// behind.
utf32::utf32(const unsigned char *p, bool lenient) { assignFromUtf8(p, lenient); }
utf32::utf32(const char *p, bool lenient) {
    assignFromUtf8(reinterpret_cast<const unsigned char *>(p), lenient);
}
utf32::utf32(const utf8 &s, bool lenient) { assignFromUtf8(s, lenient); }
utf32::utf32(const std::string &s, bool lenient) { assignFromUtf8(s, lenient); }
utf32::utf32(const unsigned short *p, std::size_t count, bool littleEndian, bool lenient) {
    assignFromUtf16(p, count, littleEndian, lenient);
}
utf32::utf32(const unsigned short *p, bool littleEndian, bool lenient) {
    assignFromUtf16(p, littleEndian, lenient);
}
utf32::utf32(const utf16 &s, bool littleEndian, bool lenient) { assignFromUtf16(s, littleEndian, lenient); }

void utf32::assignFromUtf8(const unsigned char *p, std::size_t len, bool lenient) {
    // Decode into a temporary so a throw leaves this string as it was.
    base result;
    if (p)
        decodeUtf8(p, len, lenient, [&](std::uint32_t c) { result.push_back(c); });
    // Reached only after a complete decode. A null p gets here with an empty result, so it clears
    // the string whatever len says.
    base::swap(result);
}

void utf32::assignFromUtf8(const unsigned char *p, bool lenient) {
    assignFromUtf8(p, uniString::strlen(p), lenient);
}

void utf32::assignFromUtf8(const utf8 &s, bool lenient) { assignFromUtf8(s.data(), s.size(), lenient); }

void utf32::assignFromUtf8(const std::string &s, bool lenient) {
    assignFromUtf8(reinterpret_cast<const unsigned char *>(s.data()), s.size(), lenient);
}

// littleEndian is only the starting order, since a mark in the data overrides it. As with UTF-8,
// the result is swapped in last, so a throw changes nothing, and a null p clears the string.
void utf32::assignFromUtf16(const unsigned short *p, std::size_t count, bool littleEndian, bool lenient) {
    base result;
    if (p)
        decodeUtf16(p, count, littleEndian, lenient, [&](std::uint32_t c) { result.push_back(c); });
    base::swap(result);
}

void utf32::assignFromUtf16(const unsigned short *p, bool littleEndian, bool lenient) {
    assignFromUtf16(p, uniString::strlen(p, ULONG_MAX), littleEndian, lenient);
}

void utf32::assignFromUtf16(const utf16 &s, bool littleEndian, bool lenient) {
    assignFromUtf16(s.data(), s.size(), littleEndian, lenient);
}

// Each Latin-1 byte value is its code point, so nothing needs decoding and no byte is rejected.
void utf32::assignFromLatin1(const unsigned char *p, std::size_t len) {
    base result;
    result.reserve(len);
    // The test of p makes a null pointer give an empty string even with a nonzero len.
    for (std::size_t i = 0; p && i < len; ++i)
        result.push_back(p[i]);
    base::swap(result);
}

void utf32::assignFromLatin1(const char *p) {
    assignFromLatin1(reinterpret_cast<const unsigned char *>(p), uniString::strlen(p));
}

void utf32::assignFromLatin1(const std::string &s) {
    assignFromLatin1(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

void utf32::appendLatin1(const char *p) {
    // The cast stops sign extension: where char is signed, byte E9 would otherwise be stored as
    // 0xFFFFFFE9.
    for (std::size_t i = 0, n = uniString::strlen(p); i < n; ++i)
        push_back(static_cast<unsigned char>(p[i]));
}

utf8 utf32::toUtf8(bool leadingBOM) const {
    utf8 out;
    encodeUtf8(*this, leadingBOM, out);
    return out;
}

// Replaces what out held. Control characters may be dropped or changed on the way, so decoding the
// result need not give back the same string.
void utf32::toUtf8(utf8 &out, bool leadingBOM) const { encodeUtf8(*this, leadingBOM, out); }

void utf32::toUtf8(std::string &out, bool leadingBOM) const { encodeUtf8(*this, leadingBOM, out); }

utf16 utf32::toUtf16(bool leadingBOM, bool littleEndian) const {
    utf16 out;
    toUtf16(out, leadingBOM, littleEndian);
    return out;
}

void utf32::toUtf16(utf16 &out, bool leadingBOM, bool littleEndian) const {
    out.clear();
    // Lays the two bytes out in the requested order, not the host's: 0x20AC is stored as AC 20
    // when littleEndian and as 20 AC otherwise. Code that reads the units as numbers must allow
    // for that.
    auto put = [&](std::uint32_t u) {
        const unsigned char hi = (u >> 8) & 0xFF, lo = u & 0xFF;
        out.push_back(littleEndian ? unitFromBytes(lo, hi) : unitFromBytes(hi, lo));
    };
    // The mark goes through put like any other unit, so it comes out as FF FE or FE FF, the byte
    // pairs by which decodeUtf16 sets its order.
    if (leadingBOM)
        put(0xFEFF);
    // Nothing is filtered here, unlike in encodeUtf8: control characters, U+FFFE and lone
    // surrogates are written as they are.
    for (const std::uint32_t c : *this) {
        if (c <= 0xFFFF) {
            put(c);
            continue;
        }
        // Bits of d above bit 19 are lost, so values past U+10FFFF wrap.
        const std::uint32_t d = c - 0x10000;
        // For 0x1F600, d is 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
        // give DE00.
        put(0xD800 | ((d >> 10) & 0x3FF));
        put(0xDC00 | (d & 0x3FF));
    }
}

// Needs no separate pass for U+FFFE and U+FFFF as utf8 does, because each is a single unit that
// escapeWith drops itself.
utf32 utf32::escapeXML() const { return escapeWith(*this); }

} // namespace uniString
