// Small runnables and waits shared by the worker tests. Waits poll a condition with a
// generous watchdog that only catches a hang; no result depends on elapsed time.
#pragma once

#include "service/runnable.h"
#include "service/threadedRunner.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace runnerTestKit {

inline bool eventually(const std::function<bool()> &cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A runnable whose slices are a function, and which counts its own deletion.
class scripted : public runnable {
public:
    using slice = std::function<timeSliceResult(int call)>;
    scripted(std::atomic<int> &deleted, slice s) : m_deleted(deleted), m_slice(std::move(s)) {}
    ~scripted() override {
        if (onDelete)
            onDelete();
        ++m_deleted;
    }
    timeSliceResult timeSlice() override { return m_slice(calls++); }
    uniString::utf8 name() const override { return uniString::utf8("scripted"); }

    std::atomic<int> calls{0};
    std::function<void()> onDelete;

private:
    std::atomic<int> &m_deleted;
    slice m_slice;
};

inline runnable::timeSliceResult idleOn(int fd) {
    runnable::timeSliceResult r;
    r.readSockets.insert(fd);
    return r;
}

inline runnable::timeSliceResult finished() {
    runnable::timeSliceResult r;
    r.done = true;
    return r;
}

// Stops, joins and deletes a runner the way the service does at shutdown.
inline void shutDown(threadedRunner *t) {
    t->stop(true);
    t->join();
    delete t;
}

} // namespace runnerTestKit
