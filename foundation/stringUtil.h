// Small text helpers: number to text, splitting, trimming, character classes
// and case folding. ASCII-only by design: never <cctype> or a locale, and no
// byte from 0x80 upward (negative chars included) is a space or a letter.
#pragma once

#include "foundation/uniString.h"

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace stringUtil {

// The value as a default output string stream writes it: bools as 1/0,
// doubles with 6 significant digits in the general notation, enumerations
// as their numbers.
template <typename T> std::string tos(const T &value) {
    std::ostringstream o;
    if constexpr (std::is_enum_v<T>)
        o << +static_cast<std::underlying_type_t<T>>(value);
    else
        o << value;
    return o.str();
}

// Lower-case hexadecimal, no prefix, no leading zeros.
template <typename T> std::string tohex(T value) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "tohex takes an integer");
    using I =
        typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    std::ostringstream o;
    o << std::hex << static_cast<unsigned long long>(static_cast<std::make_unsigned_t<I>>(value));
    return o.str();
}

// The pieces between characters for which pred holds; empty pieces dropped.
template <typename T, typename Pred> std::vector<T> tokenizer_if(const T &text, Pred pred) {
    std::vector<T> result;
    T piece;
    for (const auto c : text) {
        if (pred(c)) {
            if (!piece.empty()) {
                result.push_back(piece);
                piece.clear();
            }
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty())
        result.push_back(piece);
    return result;
}

// Removes the leading (front) and trailing (back) runs of characters for
// which pred holds.
template <typename T>
T stripItem(const T &text, bool (*pred)(typename T::value_type), bool front, bool back) {
    if (text.empty())
        return T();
    std::size_t start = 0, end = text.size();
    if (front) {
        while (start < end && pred(text[start]))
            ++start;
        if (start == end)
            return T();
    }
    if (back)
        while (end > start && pred(text[end - 1]))
            --end;
    return T(text.begin() + static_cast<std::ptrdiff_t>(start),
             text.begin() + static_cast<std::ptrdiff_t>(end));
}

template <typename T>
T stripChar(const T &text, bool (*pred)(typename T::value_type), bool front, bool back) {
    return stripItem(text, pred, front, back);
}

// True for 0x09-0x0D and 0x20 only.
template <typename C> constexpr bool safe_is_space(C c) {
    static_assert(std::is_integral_v<C>, "character type expected");
    if constexpr (std::is_signed_v<C>) {
        if (c < 0)
            return false;
    }
    return c == C(0x20) || (c >= C(0x09) && c <= C(0x0D));
}

inline bool myspace(unsigned char c) { return safe_is_space(c); }
inline bool myspace(char c) { return safe_is_space(c); }
inline bool myspace(unsigned int c) { return safe_is_space(c); }

template <typename C> constexpr bool safe_is_alpha(C c) {
    static_assert(std::is_integral_v<C>, "character type expected");
    if constexpr (std::is_signed_v<C>) {
        if (c < 0)
            return false;
    }
    return (c >= C('A') && c <= C('Z')) || (c >= C('a') && c <= C('z'));
}

// 0-15, or -1 for anything but an ASCII hexadecimal digit.
constexpr int hexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

template <typename C> constexpr C safe_to_lower(C c) {
    static_assert(std::is_integral_v<C>, "character type expected");
    if constexpr (std::is_signed_v<C>) {
        if (c < 0)
            return c;
    }
    return (c >= C('A') && c <= C('Z')) ? C(c - C('A') + C('a')) : c;
}

template <typename T> T toLower(const T &text) {
    T out(text);
    for (auto &c : out)
        if (safe_is_alpha(c))
            c = safe_to_lower(c);
    return out;
}

} // namespace stringUtil
