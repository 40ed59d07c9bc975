// Reads a small file whole (styles, policies, player files, setup pages). Callers fall back to built-in
// content on an empty result, so nothing here logs or throws.
#pragma once

#include "foundation/uniString.h"

// The file's bytes as raw data, at most as many as its size said before reading. Empty when the file is
// missing, empty, unreadable or not a regular file's worth of data (a directory reads nothing).
uniString::utf8 loadLocalFile(const uniString::utf8 &path);
