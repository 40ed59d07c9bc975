// metadataReassemblyLimits: the slot and byte counts of one connection's metadata reassembly, and the choice
// of the oldest slots to give up. Only counts: the slots and their bytes stay with the caller.
#include "sources/metadataReassemblyLimits.h"

#include <algorithm>

// Keeps a byte total beside a list of slots in opening order, oldest at the front. admit gives up
// slots from there until a fragment fits, then counts it. The caller must erase the dropped keys
// and report restarts and closings, or the total drifts.
metadataReassemblyLimits::metadataReassemblyLimits(std::size_t slotLimit, std::size_t byteLimit)
    : m_slotLimit(slotLimit), m_byteLimit(byteLimit) {}

metadataReassemblyLimits::admission metadataReassemblyLimits::admit(uint32_t key, std::size_t bytes) {
    admission result;
    const bool opening =
        std::none_of(m_slots.begin(), m_slots.end(), [key](const slot &s) { return s.key == key; });
    // With 64 slots open at the default limit, a new key makes 65, so one must go.
    std::size_t slots = m_slots.size() + (opening ? 1 : 0);
    auto over = [&] { return slots > m_slotLimit || m_bytes + bytes > m_byteLimit; };

    for (auto it = m_slots.begin(); over() && it != m_slots.end();) {
        if (it->key == key) {
            ++it;
            continue;
        }
        result.dropped.push_back(it->key);
        m_bytes -= it->bytes;
        --slots;
        it = m_slots.erase(it);
    }
    // Slots dropped above stay dropped on a refusal too: 5 MiB against a 4 MiB limit empties every
    // other slot and still fails.
    result.fits = !over();
    if ((!result.dropped.empty() || !result.fits) && !m_overflowed) {
        m_overflowed = true;
        result.firstOverflow = true;
    }
    if (!result.fits)
        return result;

    if (opening)
        m_slots.push_back({key, bytes});
    else
        std::find_if(m_slots.begin(), m_slots.end(), [key](const slot &s) { return s.key == key; })->bytes +=
            bytes;
    m_bytes += bytes;
    return result;
}

// The slot keeps its place in the list, so restarting does not make it younger.
void metadataReassemblyLimits::restarted(uint32_t key) {
    for (slot &s : m_slots)
        if (s.key == key) {
            m_bytes -= s.bytes;
            s.bytes = 0;
        }
}

void metadataReassemblyLimits::closed(uint32_t key) {
    const auto it =
        std::find_if(m_slots.begin(), m_slots.end(), [key](const slot &s) { return s.key == key; });
    if (it == m_slots.end())
        return;
    m_bytes -= it->bytes;
    m_slots.erase(it);
}

// m_overflowed stays set, so firstOverflow is not reported again afterwards.
void metadataReassemblyLimits::clear() {
    m_slots.clear();
    m_bytes = 0;
}
