// The resources that ship inside the program: the favicon (one 16 x 16 icon of 32 bits per pixel) and the
// two style sheets of the page frame ("v2" light, "v1" dark), each with a gzip copy prepared at build time.
// Constants: any thread reads them without a lock. The bytes come from listeners/resources/ through
// scripts/builtInResources.py.
#pragma once

#include <string_view>

namespace builtInResources {

struct resource {
    std::string_view plain;
    std::string_view gzip;
};

extern const resource favicon;
extern const resource cssV2;
extern const resource cssV1;

// The text a robots request gets when no robotstxtfile is set.
inline constexpr std::string_view robotsText = "User-agent:*\r\nDisallow:/";

} // namespace builtInResources
