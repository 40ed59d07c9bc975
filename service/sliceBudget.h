// sliceBudget: how much one connection may take from its socket in one time slice before it gives its worker
// back, so a peer that sends without pause holds the worker no longer than its share. A reader counts what
// it took since it last returned to the worker and, once the share is spent, yields with runSoon.
#pragma once

#include "service/runnable.h"

#include <algorithm>
#include <cstddef>

class sliceBudget {
public:
    // Bytes one slice may take from a socket, and the turns (reads, messages cut) it may make.
    static constexpr std::size_t bytesPerSlice = 64 * 1024;
    static constexpr unsigned turnsPerSlice = 64;

    // The share of a reader that feeds a ring of ringSize bytes (0: none yet): at most a quarter of it, so
    // listeners that keep up read each piece before a later one overwrites it.
    static std::size_t shareOfRing(std::size_t ringSize) noexcept {
        return ringSize ? std::clamp<std::size_t>(ringSize / 4, 1, bytesPerSlice) : bytesPerSlice;
    }

    // Counts one turn that took n bytes.
    void take(std::size_t n) noexcept {
        m_taken += n;
        ++m_turns;
    }
    bool spent(std::size_t byteLimit = bytesPerSlice) const noexcept {
        return m_taken >= byteLimit || m_turns >= turnsPerSlice;
    }
    // What the next read may still ask for under byteLimit (at least 1, so a slice always moves).
    std::size_t left(std::size_t byteLimit = bytesPerSlice) const noexcept {
        return m_taken >= byteLimit ? 1 : byteLimit - m_taken;
    }
    // The reader returns to the worker: the next slice has a whole share again.
    void restart() noexcept {
        m_taken = 0;
        m_turns = 0;
    }
    // r (the reader's usual wait) with runSoon: back on the worker's next pass, after the others.
    runnable::timeSliceResult yield(runnable::timeSliceResult r) noexcept {
        restart();
        r.runSoon = true;
        return r;
    }

private:
    std::size_t m_taken = 0;
    unsigned m_turns = 0;
};
