// The two built-in icons of the setup tools ("/collapse.png", "/expand.png"): 13 by 13 pixel 8-bit RGBA
// PNG images with a pHYs chunk, drawn from a small pixel map and encoded once, on first use.
#pragma once

#include <string>

namespace setupIcons {

// A box with a minus sign.
const std::string &collapsePng();
// A box with a plus sign.
const std::string &expandPng();

} // namespace setupIcons
