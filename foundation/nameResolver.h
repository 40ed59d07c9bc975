// nameResolver: host-name and reverse lookups on a small pool of threads of its own, so that no worker, no
// accept path and no start-up step ever waits for a resolver that is slow or down. Answers are kept up to
// 60 s and a lookup already under way is shared. It never calls an asker back with a lock of its own held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace nameResolver {

// What a lookup found, with the result codes of the system calls so callers keep their failure texts.
struct answer {
    int code = 0;       // getaddrinfo/getnameinfo result: 0 found
    int savedErrno = 0; // errno of the call, for EAI_SYSTEM
    std::string text;   // forward: the dotted IPv4 address; reverse: the host name; empty when none
};

// One lookup as its asker waits for it, like a connect in progress: ready() never blocks, and descriptor()
// becomes readable once the answer is in. Any thread may finish it; only its asker reads it.
class lookup {
public:
    lookup();
    ~lookup();
    lookup(const lookup &) = delete;
    lookup &operator=(const lookup &) = delete;

    bool ready() const noexcept { return m_ready.load(std::memory_order_acquire); }
    // Only once ready().
    const answer &result() const noexcept { return m_answer; }
    // -1 once ready (nothing to wait for).
    int descriptor() const noexcept { return ready() ? -1 : m_fd; }
    void finish(const answer &a);

private:
    answer m_answer;
    std::atomic<bool> m_ready{false};
    int m_fd = -1;
};
using lookupPtr = std::shared_ptr<lookup>;

using continuation = std::function<void(const answer &)>;

// The IPv4 address of a host name (a dotted address answers at once).
lookupPtr forward(const std::string &host, int port);
// then runs once: at once on the calling thread when the answer is known, else on a pool thread.
void forward(const std::string &host, int port, continuation then);
// The host name of a dotted IPv4 address.
lookupPtr reverse(const std::string &address);
void reverse(const std::string &address, continuation then);
// A reverse answer that is kept; never starts a lookup.
bool knownName(const std::string &address, std::string &name);

// At the end of the process, before its objects go: no continuation runs from then on (one running now is
// waited for). Lookups still under way finish unheard.
void stopAnswering();

// ---- for tests: the system calls behind the pool, and the store of answers.
typedef int (*forwardCall_t)(std::string &out, const std::string &host, int port);
typedef int (*reverseCall_t)(const std::string &address, std::string &name, int &savedErrno);
void setCalls(forwardCall_t forwardCall, reverseCall_t reverseCall); // null restores the system's
void forgetAnswers();
// The threads the pool has started (never more than its bound).
int poolThreads();

} // namespace nameResolver
