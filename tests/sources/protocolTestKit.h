// Drives one connection handler the way a worker does (slices, run-again, a poll on its sockets with its
// time-out) and captures log lines, for the protocol tests of sources/ and listeners/. A generous watchdog
// only catches a hang; no result depends on elapsed time.
#pragma once

#include "service/runnable.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace protocolTestKit {

inline std::string plain(const uniString::utf8 &t) { return std::string(t.begin(), t.end()); }

// Owns the handler. A thrown text ends it as the worker would: recorded, then the handler is deleted.
// A handler that reports done is kept until end(), so its state can still be looked at.
class sliceDriver {
public:
    explicit sliceDriver(runnable *r) : m_r(r) {}

    // Runs slices while they ask to run again; false once the handler is done or threw.
    bool step() {
        if (!m_r || done)
            return false;
        try {
            for (int guard = 0; guard < 100000; ++guard) {
                last = m_r->timeSlice();
                if (last.done) {
                    done = true;
                    return false;
                }
                if (!last.runAgainNow)
                    return true;
            }
            throw std::logic_error("handler never stops asking to run again");
        } catch (const std::runtime_error &e) {
            failed = true;
            done = true;
            error = e.what();
            m_r.reset();
            return false;
        }
    }

    // One worker pass: waits on the last result's sockets (or its time-out), then steps.
    bool waitAndStep() {
        std::vector<pollfd> fds;
        for (int fd : last.readSockets)
            fds.push_back({fd, POLLIN, 0});
        for (int fd : last.writeSockets)
            fds.push_back({fd, POLLOUT, 0});
        int ms = 1000; // a slice without a time-out is woken by its sockets; poll again after a second
        if (last.timeoutSeconds > 0 || last.timeoutMicroseconds > 0)
            ms = last.timeoutSeconds * 1000 + (last.timeoutMicroseconds + 999) / 1000;
        if (last.runSoon)
            ms = 0; // it gave its share back with work left: the next pass runs it whatever its sockets say
        ::poll(fds.data(), fds.size(), ms);
        return step();
    }

    // Until done, threw, or the watchdog fires (a failed expectation).
    void runToEnd(int watchdogSeconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
        if (!step())
            return;
        while (waitAndStep())
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "handler still running after the watchdog";
                return;
            }
    }

    // Deletes the handler now (its destructor closes the socket).
    void end() { m_r.reset(); }

    template <typename T> T *as() const { return static_cast<T *>(m_r.get()); }

    runnable::timeSliceResult last;
    bool done = false;
    bool failed = false;
    std::string error;

private:
    std::unique_ptr<runnable> m_r;
};

using logLine = testKit::logLine;

// The shared capture, with lines() as the protocol tests read it: whole entries (of one type, when given).
class logCapture : public testKit::capturedLog {
public:
    std::vector<logLine> lines(const std::string &type = "") { return entries(type); }
};

} // namespace protocolTestKit
