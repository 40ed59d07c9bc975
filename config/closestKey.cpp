// Edit distance between an unknown key and the catalogue's keys; nothing here knows the catalogue itself.
#include "config/closestKey.h"

#include <algorithm>

namespace {

// Optimal string alignment distance: the usual three edits plus a swap of two neighbouring letters.
std::size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::string closestKey(const std::string &unknown, const std::vector<std::string> &known) {
    constexpr std::size_t maxEdits = 2;
    // No known key is this long: this also bounds the work a long garbage line costs.
    if (unknown.empty() || unknown.size() > 64)
        return std::string();
    std::string best;
    std::size_t bestDistance = maxEdits + 1;
    for (const std::string &key : known) {
        const std::size_t lengthGap =
            key.size() > unknown.size() ? key.size() - unknown.size() : unknown.size() - key.size();
        if (lengthGap > maxEdits)
            continue;
        const std::size_t distance = editDistance(unknown, key);
        if (distance < bestDistance && 2 * distance < unknown.size()) {
            best = key;
            bestDistance = distance;
        }
    }
    return best;
}
