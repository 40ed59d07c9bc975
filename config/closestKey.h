// The known key nearest to a mistyped one, for the parser's invalid-item message. Pure text work.
#pragma once

#include <string>
#include <vector>

// The known key closest to `unknown` by edit distance (insertions, deletions, substitutions and swaps of
// two neighbours each count one), when it is close enough to be a typing slip: at most two edits, and
// fewer than half the key's length. Empty when none is; the first of equally close keys wins.
std::string closestKey(const std::string &unknown, const std::vector<std::string> &known);
