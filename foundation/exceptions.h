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

// Throws E built from the text's bytes, even when the text is empty.
template <typename E = std::runtime_error> [[noreturn]] void throwEx(const uniString::utf8 &text) {
    throw E(text.toStdString());
}
