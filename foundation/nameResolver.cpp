// The lookup pool: a queue of names, at most poolBound threads that take them, and the answers kept for
// keptSeconds. One mutex guards the queue and the answers; it is never held across a system lookup or a
// continuation, so a resolver that hangs holds one pool thread and nothing else.
#include "foundation/nameResolver.h"

#include "foundation/socketOps.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace nameResolver {

namespace {

using clock_t_ = std::chrono::steady_clock;

constexpr int poolBound = 4;             // threads; a slow resolver holds at most this many
constexpr int keptSeconds = 60;          // how long an answer found is reused
constexpr std::size_t queueBound = 4096; // names waiting; beyond it a lookup fails at once (EAI_AGAIN)

int systemForward(std::string &out, const std::string &host, int port) {
    return socketOps::lookupAddress(out, host, port);
}

int systemReverse(const std::string &address, std::string &name, int &savedErrno) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return EAI_NONAME;
    char host[NI_MAXHOST + 1] = {};
    const int code =
        ::getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof(sa), host, NI_MAXHOST, nullptr, 0, 0);
    savedErrno = errno;
    name = code == 0 ? std::string(host) : std::string();
    return code;
}

struct entry {
    bool reverse = false;
    std::string name; // host or address asked for
    int port = 0;
    bool inFlight = false;
    answer found;
    clock_t_::time_point keptUntil;
    std::vector<continuation> waiters;
};

struct pool {
    std::mutex lock; // guards every field below
    std::condition_variable wake;
    std::deque<std::string> queue; // keys of entries in flight, oldest first
    std::map<std::string, entry> entries;
    std::size_t sweepAt = 1024;
    int threads = 0;
    int idle = 0;
    int handingOver = 0;  // pool threads running continuations now
    bool stopped = false; // stopAnswering: answers are dropped
    std::condition_variable handedOver;
    forwardCall_t forwardCall = &systemForward;
    reverseCall_t reverseCall = &systemReverse;
};

// Never destroyed: pool threads may still be inside a lookup when the process exits.
pool &thePool() {
    static pool *p = new pool;
    return *p;
}

void runAll(std::vector<continuation> &waiters, const answer &a) {
    for (continuation &c : waiters) {
        try {
            c(a);
        } catch (...) {
            // An asker's failure is its own; the other askers still get the answer.
        }
    }
}

// Lock held. Drops answers whose time is over, so a stream of distinct addresses cannot grow the store.
void sweep(pool &p) {
    const clock_t_::time_point now = clock_t_::now();
    for (auto it = p.entries.begin(); it != p.entries.end();) {
        if (!it->second.inFlight && it->second.keptUntil <= now)
            it = p.entries.erase(it);
        else
            ++it;
    }
    p.sweepAt = std::max<std::size_t>(1024, 2 * p.entries.size());
}

void worker() {
    pool &p = thePool();
    std::unique_lock<std::mutex> guard(p.lock);
    for (;;) {
        p.wake.wait(guard, [&p] { return !p.queue.empty(); });
        --p.idle;
        const std::string key = p.queue.front();
        p.queue.pop_front();
        auto it = p.entries.find(key);
        const bool reverse = it->second.reverse;
        const std::string name = it->second.name;
        const int port = it->second.port;
        const forwardCall_t forwardCall = p.forwardCall;
        const reverseCall_t reverseCall = p.reverseCall;
        guard.unlock();

        answer a;
        if (reverse) {
            a.code = reverseCall(name, a.text, a.savedErrno);
        } else {
            a.code = forwardCall(a.text, name, port);
            a.savedErrno = errno;
        }

        guard.lock();
        std::vector<continuation> waiters;
        it = p.entries.find(key);
        if (it != p.entries.end() && it->second.inFlight) {
            waiters.swap(it->second.waiters);
            if (a.code == 0 && !a.text.empty()) {
                it->second.inFlight = false;
                it->second.found = a;
                it->second.keptUntil = clock_t_::now() + std::chrono::seconds(keptSeconds);
            } else {
                p.entries.erase(it); // a failure is asked again next time
            }
        }
        if (p.stopped)
            waiters.clear();
        ++p.handingOver;
        guard.unlock();
        runAll(waiters, a);
        waiters.clear(); // what they hold goes before the process may end
        guard.lock();
        if (--p.handingOver == 0)
            p.handedOver.notify_all();
        ++p.idle;
    }
}

// Lock held. Starts a thread while more names wait than threads are free to take them, as the bound allows.
void startThreadsIfNeeded(pool &p) {
    // Answers reach statics of their askers (made before this first lookup), so they stop before those
    // statics are destroyed at exit, also in a program that never calls stopAnswering.
    static const bool stopsAtExit = std::atexit(&stopAnswering) == 0;
    (void)stopsAtExit;
    while (p.queue.size() > static_cast<std::size_t>(p.idle) && p.threads < poolBound) {
        try {
            std::thread(worker).detach();
        } catch (const std::system_error &) {
            return; // no thread now: the threads there are take the queue
        }
        ++p.threads;
        ++p.idle;
    }
}

void ask(bool reverse, const std::string &name, int port, continuation then) {
    pool &p = thePool();
    const std::string key = (reverse ? "r " : "f ") + name;
    answer known;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        auto it = p.entries.find(key);
        if (it != p.entries.end() && !it->second.inFlight && it->second.keptUntil <= clock_t_::now()) {
            p.entries.erase(it);
            it = p.entries.end();
        }
        if (it != p.entries.end() && it->second.inFlight) {
            it->second.waiters.push_back(std::move(then));
            return;
        }
        if (it != p.entries.end()) {
            known = it->second.found;
        } else if (p.queue.size() < queueBound) {
            p.queue.push_back(key);
            startThreadsIfNeeded(p);
            if (p.threads > 0) {
                if (p.entries.size() >= p.sweepAt)
                    sweep(p);
                entry &e = p.entries[key];
                e.reverse = reverse;
                e.name = name;
                e.port = port;
                e.inFlight = true;
                e.waiters.push_back(std::move(then));
                p.wake.notify_one();
                return;
            }
            p.queue.pop_back();
            known.code = EAI_AGAIN; // no thread to ask
        } else {
            known.code = EAI_AGAIN; // too many names waiting already
        }
    }
    std::vector<continuation> one{std::move(then)};
    runAll(one, known);
}

// A dotted address needs no resolver; 0.0.0.0/8 is no address to reach a host at, as the lookup has it.
bool numericAnswer(const std::string &host, answer &a) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    a.text = text;
    if (a.text.compare(0, 2, "0.") == 0)
        a.text.clear();
    return true;
}

lookupPtr asLookup(bool reverse, const std::string &name, int port) {
    lookupPtr l = std::make_shared<lookup>();
    ask(reverse, name, port, [l](const answer &a) { l->finish(a); });
    return l;
}

} // namespace

lookup::lookup() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

lookup::~lookup() {
    if (m_fd != -1)
        ::close(m_fd);
}

void lookup::finish(const answer &a) {
    if (ready())
        return;
    m_answer = a;
    m_ready.store(true, std::memory_order_release);
    if (m_fd != -1) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
    }
}

lookupPtr forward(const std::string &host, int port) {
    answer a;
    if (numericAnswer(host, a)) {
        lookupPtr l = std::make_shared<lookup>();
        l->finish(a);
        return l;
    }
    return asLookup(false, host, port);
}

void forward(const std::string &host, int port, continuation then) {
    answer a;
    if (numericAnswer(host, a)) {
        then(a);
        return;
    }
    ask(false, host, port, std::move(then));
}

lookupPtr reverse(const std::string &address) { return asLookup(true, address, 0); }

void reverse(const std::string &address, continuation then) { ask(true, address, 0, std::move(then)); }

bool knownName(const std::string &address, std::string &name) {
    pool &p = thePool();
    std::lock_guard<std::mutex> guard(p.lock);
    const auto it = p.entries.find("r " + address);
    if (it == p.entries.end() || it->second.inFlight || it->second.keptUntil <= clock_t_::now())
        return false;
    name = it->second.found.text;
    return true;
}

void stopAnswering() {
    pool &p = thePool();
    std::unique_lock<std::mutex> guard(p.lock);
    p.stopped = true;
    p.handedOver.wait(guard, [&p] { return p.handingOver == 0; });
}

void setCalls(forwardCall_t forwardCall, reverseCall_t reverseCall) {
    pool &p = thePool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.forwardCall = forwardCall ? forwardCall : &systemForward;
    p.reverseCall = reverseCall ? reverseCall : &systemReverse;
}

void forgetAnswers() {
    pool &p = thePool();
    std::lock_guard<std::mutex> guard(p.lock);
    for (auto it = p.entries.begin(); it != p.entries.end();) {
        if (it->second.inFlight)
            ++it;
        else
            it = p.entries.erase(it);
    }
}

int poolThreads() {
    pool &p = thePool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.threads;
}

} // namespace nameResolver
