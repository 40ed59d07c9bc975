// The one rule for a link or redirect target taken from a source, an upstream or the directory: it keeps an
// http:// or https:// scheme (any letter case) and otherwise gets "http://" put in front, so no other scheme
// (javascript:, data:) is ever written as a link. Escaping for the page or head is the caller's part.
#pragma once

#include "foundation/uniString.h"

uniString::utf8 linkTarget(const uniString::utf8 &url);
