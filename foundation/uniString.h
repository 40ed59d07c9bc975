// Text types of the server (UTF-8, UTF-16, UTF-32 code-unit strings) and the
// conversions between them. Decoding is deliberately lax (see uniString.cpp);
// nothing here logs, every conversion failure throws badUnicodeData.
#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <ios>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace uniString {

// Character traits for the unsigned code-unit types. The standard only
// provides traits for the char types, so the strings below bring their own.
template <typename T> struct unitTraits {
    using char_type = T;
    using int_type = long long; // wide enough that eof() is no unit value
    using off_type = std::streamoff;
    using pos_type = std::streampos;
    using state_type = std::mbstate_t;
    using comparison_category = std::strong_ordering;

    static constexpr void assign(char_type &d, const char_type &s) noexcept { d = s; }
    static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
    static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }

    static constexpr int compare(const char_type *a, const char_type *b, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] < b[i])
                return -1;
            if (b[i] < a[i])
                return 1;
        }
        return 0;
    }
    static constexpr std::size_t length(const char_type *s) noexcept {
        std::size_t n = 0;
        while (s[n] != char_type(0))
            ++n;
        return n;
    }
    static constexpr const char_type *find(const char_type *s, std::size_t n, const char_type &c) noexcept {
        for (std::size_t i = 0; i < n; ++i)
            if (s[i] == c)
                return s + i;
        return nullptr;
    }
    static constexpr char_type *move(char_type *d, const char_type *s, std::size_t n) noexcept {
        if (n == 0)
            return d;
        if (std::is_constant_evaluated()) {
            if (d < s)
                for (std::size_t i = 0; i < n; ++i)
                    d[i] = s[i];
            else
                for (std::size_t i = n; i > 0; --i)
                    d[i - 1] = s[i - 1];
            return d;
        }
        std::memmove(d, s, n * sizeof(char_type));
        return d;
    }
    static constexpr char_type *copy(char_type *d, const char_type *s, std::size_t n) noexcept {
        if (n == 0)
            return d;
        if (std::is_constant_evaluated()) {
            for (std::size_t i = 0; i < n; ++i)
                d[i] = s[i];
            return d;
        }
        std::memcpy(d, s, n * sizeof(char_type));
        return d;
    }
    static constexpr char_type *assign(char_type *d, std::size_t n, char_type c) noexcept {
        for (std::size_t i = 0; i < n; ++i)
            d[i] = c;
        return d;
    }
    static constexpr char_type to_char_type(int_type c) noexcept { return static_cast<char_type>(c); }
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<int_type>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type eof() noexcept { return -1; }
    static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

template <typename T> using unitString = std::basic_string<T, unitTraits<T>>;

// Thrown by every strict decoder; what() is the message of the failed conversion.
class badUnicodeData : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class utf8;
class utf16;
class utf32;

// One table per string class: the five characters XML needs escaped.
template <typename S> const std::map<typename S::value_type, S> &xmlEscapes();

// Bytes holding UTF-8 by convention; nothing checks them on construction.
class utf8 : public unitString<unsigned char> {
public:
    using base = unitString<unsigned char>;
    using base::base;
    using base::operator=;
    using base::operator+=;

    utf8() = default;
    utf8(const base &s) : base(s) {}
    utf8(base &&s) noexcept : base(std::move(s)) {}
    utf8(const std::string &s) : base(reinterpret_cast<const unsigned char *>(s.data()), s.size()) {}
    utf8(const char *s) {
        if (s)
            base::assign(reinterpret_cast<const unsigned char *>(s), std::strlen(s));
    }
    utf8(const char *s, size_type n) : base(reinterpret_cast<const unsigned char *>(s), n) {}

    utf8 operator+(const utf8 &s) const;
    utf8 operator+(const std::string &s) const;
    utf8 operator+(const char *s) const;
    utf8 &operator+=(const std::string &s);
    utf8 &operator+=(const char *s);

    // A null pointer compares like an empty string.
    bool operator==(const char *s) const;
    bool operator==(const std::string &s) const;

    utf8 substr(size_type pos = 0, size_type n = npos) const { return utf8(base::substr(pos, n)); }

    // The string operations also take plain char texts, bytes unchanged.
    using base::append;
    using base::compare;
    using base::find;
    using base::find_first_not_of;
    using base::find_first_of;
    using base::find_last_not_of;
    using base::find_last_of;
    using base::insert;
    using base::rfind;
    utf8 &append(const char *s) { return *this += s; }
    utf8 &append(const std::string &s) { return *this += s; }
    utf8 &insert(size_type pos, const char *s) {
        base::insert(pos, utf8(s));
        return *this;
    }
    int compare(const char *s) const { return base::compare(utf8(s)); }
    size_type find(const char *s, size_type pos = 0) const { return base::find(utf8(s), pos); }
    size_type rfind(const char *s, size_type pos = npos) const { return base::rfind(utf8(s), pos); }
    size_type find_first_of(const char *s, size_type pos = 0) const {
        return base::find_first_of(utf8(s), pos);
    }
    size_type find_last_of(const char *s, size_type pos = npos) const {
        return base::find_last_of(utf8(s), pos);
    }
    size_type find_first_not_of(const char *s, size_type pos = 0) const {
        return base::find_first_not_of(utf8(s), pos);
    }
    size_type find_last_not_of(const char *s, size_type pos = npos) const {
        return base::find_last_not_of(utf8(s), pos);
    }

    // The same bytes as a std::string / as chars (for system calls and std APIs).
    std::string toStdString() const { return std::string(reinterpret_cast<const char *>(data()), size()); }
    const char *chars() const { return reinterpret_cast<const char *>(c_str()); }

    utf8 escapeXML() const;
    int toInt() const;
    std::string toANSI(bool latin1 = false) const;
    void validate(bool lenient = false) const;
};

utf8 operator+(const char *a, const utf8 &b);
utf8 operator+(const std::string &a, const utf8 &b);
std::ostream &operator<<(std::ostream &o, const utf8 &s);

class utf16 : public unitString<unsigned short> {
public:
    using base = unitString<unsigned short>;
    using base::base;
    using base::operator=;

    utf16() = default;
    utf16(const base &s) : base(s) {}
    utf16(base &&s) noexcept : base(std::move(s)) {}

    utf16 escapeXML() const;
};

// Code points; any 32-bit value may be stored.
class utf32 : public unitString<unsigned int> {
public:
    using base = unitString<unsigned int>;
    using base::base;
    using base::operator=;

    utf32() = default;
    utf32(const base &s) : base(s) {}
    utf32(base &&s) noexcept : base(std::move(s)) {}

    // UTF-8 decoding.
    utf32(const unsigned char *p, std::size_t len, bool lenient = false);
    explicit utf32(const unsigned char *p, bool lenient = false);
    explicit utf32(const char *p, bool lenient = false);
    explicit utf32(const utf8 &s, bool lenient = false);
    explicit utf32(const std::string &s, bool lenient = false);
    // UTF-16 decoding; littleEndian is the order until a byte-order mark says otherwise.
    utf32(const unsigned short *p, std::size_t count, bool littleEndian, bool lenient = false);
    utf32(const unsigned short *p, bool littleEndian, bool lenient = false);
    utf32(const utf16 &s, bool littleEndian, bool lenient = false);

    // Assignments replace the whole content and leave it untouched when they throw.
    void assignFromUtf8(const unsigned char *p, std::size_t len, bool lenient = false);
    void assignFromUtf8(const unsigned char *p, bool lenient = false);
    void assignFromUtf8(const utf8 &s, bool lenient = false);
    void assignFromUtf8(const std::string &s, bool lenient = false);
    void assignFromUtf16(const unsigned short *p, std::size_t count, bool littleEndian, bool lenient = false);
    void assignFromUtf16(const unsigned short *p, bool littleEndian, bool lenient = false);
    void assignFromUtf16(const utf16 &s, bool littleEndian, bool lenient = false);
    void assignFromLatin1(const unsigned char *p, std::size_t len);
    void assignFromLatin1(const char *p);
    void assignFromLatin1(const std::string &s);
    void appendLatin1(const char *p);

    utf8 toUtf8(bool leadingBOM = false) const;
    void toUtf8(utf8 &out, bool leadingBOM = false) const;
    void toUtf8(std::string &out, bool leadingBOM = false) const;
    utf16 toUtf16(bool leadingBOM, bool littleEndian) const;
    void toUtf16(utf16 &out, bool leadingBOM, bool littleEndian) const;

    utf32 escapeXML() const;
};

template <> const std::map<unsigned char, utf8> &xmlEscapes<utf8>();
template <> const std::map<unsigned short, utf16> &xmlEscapes<utf16>();
template <> const std::map<unsigned int, utf32> &xmlEscapes<utf32>();

// Units before the first NUL; 0 for a null pointer.
template <typename T> inline std::size_t strlen(const T *p) {
    if (!p)
        return 0;
    std::size_t n = 0;
    while (p[n] != T(0))
        ++n;
    return n;
}

// As above, but never more than max units.
template <typename T> inline std::size_t strlen(const T *p, unsigned long max) {
    if (!p)
        return 0;
    std::size_t n = 0;
    while (n < max && p[n] != T(0))
        ++n;
    return n;
}

// The UTF-8 of U+FFFE or U+FFFF starts at p (left bytes remain): no XML 1.0 character, like control bytes.
inline bool isXmlNonCharacter(const unsigned char *p, std::size_t left) {
    return left >= 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
}

template <typename T> inline bool is_a_number(T c) { return c >= T('0') && c <= T('9'); }

} // namespace uniString

template <> struct std::hash<uniString::utf8> {
    std::size_t operator()(const uniString::utf8 &s) const noexcept {
        return std::hash<std::string_view>()(std::string_view(s.chars(), s.size()));
    }
};
