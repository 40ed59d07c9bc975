// The exception helpers every subsystem throws through: throwEx and
// tagged_error. A text thrown here already carries its own log tag; an empty
// text is how a connection handler ends a connection without a log line.
#pragma once

#include "foundation/uniString.h"

#include <stdexcept>
#include <string>

// A complete log line (tag included) that the catcher logs as an error.
class tagged_error : public std::runtime_error {
public:
    explicit tagged_error(const std::string &msg) : std::runtime_error(msg) {}
};

// A refusal of what a peer sent, with the literal its text starts with after the prefix: a handler whose peer
// has not logged in limits these across connections by that kind. Elsewhere it is logged like any other.
class peerRefusal : public std::runtime_error {
public:
    peerRefusal(const std::string &text, const char *kind) : std::runtime_error(text), m_kind(kind) {}
    const char *kind() const noexcept { return m_kind; }

private:
    const char *m_kind;
};

// Throws peerRefusal with prefix + kind + rest.
[[noreturn]] inline void throwRefusal(const uniString::utf8 &prefix, const char *kind,
                                      const uniString::utf8 &rest = uniString::utf8()) {
    throw peerRefusal((prefix + kind + rest).toStdString(), kind);
}

// Throws E built from the text's bytes, even when the text is empty.
template <typename E = std::runtime_error> [[noreturn]] void throwEx(const uniString::utf8 &text) {
    throw E(text.toStdString());
}
