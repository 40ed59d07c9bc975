// How bytes a peer sent are shown in a log line: every byte below 0x20 and DEL becomes '?', so a request,
// header or login text can neither forge a line nor send terminal escapes. Bytes from 0x80 on (UTF-8) stay.
#pragma once

#include "foundation/uniString.h"

#include <string>
#include <string_view>

std::string logSafeText(std::string_view text);
inline std::string logSafeText(const std::string &text) { return logSafeText(std::string_view(text)); }
inline std::string logSafeText(const char *text) { return logSafeText(std::string_view(text)); }
uniString::utf8 logSafeText(const uniString::utf8 &text);
