// Shared by the fuzz targets: a connected socket pair whose far end plays the peer, a driver that runs a
// connection the way a worker does until it ends, a private scratch folder and small input helpers. Nothing
// here carries anything from one input to the next.
#pragma once

#include "service/runnable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzKit {

// A connected local stream pair, both ends non-blocking. The handler takes near; the driver plays far.
class peerPair {
public:
    peerPair();
    ~peerPair();
    peerPair(const peerPair &) = delete;
    peerPair &operator=(const peerPair &) = delete;

    // Hands the near end over; the pair no longer closes it.
    int takeNear();
    int far() const { return m_far; }

private:
    int m_near = -1;
    int m_far = -1;
};

// How a connection ended.
struct outcome {
    bool threw = false;
    std::string error;    // the thrown text (empty for a silent end)
    std::string received; // what the peer got, at most 1 MiB
};

// Runs first (owned) and every handler it hands the socket to through handOver, until the last one reports
// done or throws. The peer's bytes are written as the socket takes them, then its sending side is shut, so
// every read ends in data or end-of-file; whatever the handlers send is read. Waits as a worker waits (on
// the sockets and time-out of the last slice), so a handler that never ends shows as a hang.
outcome runConnection(runnable *first, peerPair &pair, std::string_view peerBytes);

// The handler the socket goes to next, run by runConnection in place of a worker.
void handOver(runnable *next);

// Wraps one of the sniffer's hand-over factories as the executable installs them: what the real factory
// builds goes to handOver, and the sniffer gets null, so it schedules nothing itself.
//     using capture = fuzzKit::capturing<handOverHooks::HTTPStyleFactory>;
//     capture::real = handOverHooks::getHTTPStyleFactory();
//     handOverHooks::setHTTPStyleFactory(&capture::hook);
template <typename Factory> struct capturing;
template <typename... Args> struct capturing<runnable *(*)(Args...)> {
    static inline runnable *(*real)(Args...) = nullptr;
    static runnable *hook(Args... args) {
        handOver(real(args...));
        return nullptr;
    }
};

// A file in the process's own scratch folder (made on first use, removed at exit), written whole.
std::string writeScratchFile(const std::string &name, std::string_view bytes);

// Loads a configuration text into globalConfig() as the server does with its file.
void loadConfig(const std::string &text);

// "include" in any case becomes "inclxde", an unknown key: the line still goes through the parser, but no
// run reads a file the input names.
void disableIncludes(std::string &text);

// The input cut at each separator byte into at most count fields (the last keeps the rest).
std::vector<std::string> fields(const uint8_t *data, std::size_t size, std::size_t count,
                                char separator = '\x1e');

// The end of a run that may not leave state behind: aborts (a finding) with the text when ok is false.
void require(bool ok, const char *text);

} // namespace fuzzKit
