// metadataFragmentRecord: restarting a record and joining its fragments.
#include "sources/metadataFragmentRecord.h"

// Empties a record for reuse and concatenates its slots; joined never looks at present, so a
// missing fragment is silently left out.
void metadataFragmentRecord::reset() {
    for (auto &f : fragments) {
        f.data.clear();
        f.present = false;
    }
    received = 0;
}

std::vector<unsigned char> metadataFragmentRecord::joined() const {
    std::size_t total = 0;
    for (uint16_t i = 0; i < span; ++i)
        total += fragments[i].data.size();
    std::vector<unsigned char> out;
    // The sizes are summed first so the copying allocates once.
    out.reserve(total);
    for (uint16_t i = 0; i < span; ++i)
        out.insert(out.end(), fragments[i].data.begin(), fragments[i].data.end());
    return out;
}
