// backupPacer: the token bucket behind the backup file's pace. Whole-number arithmetic in thousandths of a
// byte: a rate in bytes per second adds exactly rate thousandths per millisecond.
#include "listeners/backupPacer.h"

#include <algorithm>
#include <time.h>

int64_t backupPacer::nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void backupPacer::start(uint64_t bytesPerSecond, uint64_t burst, int64_t nowMs) {
    m_rate = std::max<uint64_t>(bytesPerSecond, 1);
    m_step = std::max<uint64_t>(m_rate * stepMs, 1000);
    // A start smaller than a step would never let a step through.
    m_capacity = std::max(burst * 1000, m_step);
    m_tokens = m_capacity;
    m_lastMs = nowMs;
    m_open = false;
}

void backupPacer::startFor(streamData &stream, bool framed) {
    const streamData::specialFileData &file = stream.getBackupFile();
    uint64_t rate = bytesPerSecond(file.playbackBitrate(stream.getBitrate()));
    if (framed) {
        streamData::specialFileData::buffer_t raw, messages;
        file.getData(raw, messages);
        if (raw && messages && !raw->empty())
            rate = rate * messages->size() / raw->size();
    }
    start(rate, stream.getBufferSize() / 4, nowMs());
}

void backupPacer::refill(int64_t nowMs) {
    if (nowMs <= m_lastMs)
        return;
    const uint64_t elapsed = static_cast<uint64_t>(nowMs - m_lastMs);
    m_lastMs = nowMs;
    // Past a full bucket's time the bucket is full, whatever the product would be.
    if (elapsed >= (m_capacity - m_tokens) / m_rate + 1) {
        m_tokens = m_capacity;
        return;
    }
    m_tokens = std::min(m_capacity, m_tokens + elapsed * m_rate);
}

size_t backupPacer::allowance(int64_t nowMs) {
    refill(nowMs);
    // A step, once open, is used up whole, even when a metadata point or the file's end cuts its sends.
    if (m_tokens >= m_step)
        m_open = true;
    else if (m_tokens < 1000)
        m_open = false;
    return m_open ? static_cast<size_t>(m_tokens / 1000) : 0;
}

int64_t backupPacer::nextStepInMs(int64_t nowMs) {
    if (allowance(nowMs) != 0)
        return 1;
    return static_cast<int64_t>((m_step - m_tokens + m_rate - 1) / m_rate);
}

void backupPacer::sent(size_t n) {
    const uint64_t used = static_cast<uint64_t>(n) * 1000;
    m_tokens = used >= m_tokens ? 0 : m_tokens - used;
}

runnable::timeSliceResult backupPacer::waitForStep(int64_t nowMs) {
    const int64_t ms = nextStepInMs(nowMs);
    runnable::timeSliceResult r;
    r.timeoutSeconds = static_cast<int>(ms / 1000);
    r.timeoutMicroseconds = static_cast<int>((ms % 1000) * 1000);
    return r;
}
