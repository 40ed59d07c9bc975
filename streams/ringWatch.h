// ringWatch: how a reader of a stream's ring waits for new bytes without a descriptor of its own. A reader
// that found nothing to read calls watch: the next write to that ring raises the worker that runs it (one
// raise per worker, however many of its readers wait), and the worker's next pass slices the reader again.
// Any listener kind uses it: watch from the reader's own time slice, then look at the ring once more
// before waiting. A reader still busy with bytes it has does not watch, and its worker is not raised.
#pragma once

#include "streams/streamData.h"

class ringWatch {
public:
    ringWatch() = default;
    ~ringWatch() { release(); }
    ringWatch(const ringWatch &) = delete;
    ringWatch &operator=(const ringWatch &) = delete;

    // From a time slice, with nothing left to read: the next write raises the calling worker. False off a
    // worker thread, where nothing can be raised: the caller then waits on a timer.
    bool watch(streamData *stream, streamData::ringKind ring);
    // While watching, from a time slice: the calling worker is raised (ringThreshold) once the ring's total
    // reaches total (a reader holding bytes back for a fuller send); the writes before that do not slice the
    // reader. False when it already has, or off a worker.
    bool watchUntil(uint32_t total);
    // Stops watching; the stream must still be held. Safe to call when not watching.
    void release() noexcept;
    bool watching() const noexcept { return m_worker != nullptr; }

private:
    streamData *m_stream = nullptr;
    streamData::ringKind m_ring = streamData::ringKind::v1;
    workerSignal *m_worker = nullptr;
    streamData::ringWatcher_t *m_entry = nullptr;
};
