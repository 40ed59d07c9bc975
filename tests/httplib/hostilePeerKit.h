// For the tests of peers that send many pieces, each within its own bound and their sum far beyond: the
// process's peak memory, and a chunk-size line of the longest length a line may have.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace hostilePeerKit {

inline long peakResidentKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A line of lineBytes with its CR LF: the size, then an extension filling the rest.
inline std::string longSizeLine(const std::string &size, std::size_t lineBytes) {
    return size + ";" + std::string(lineBytes - size.size() - 1, 'e') + "\r\n";
}

} // namespace hostilePeerKit
