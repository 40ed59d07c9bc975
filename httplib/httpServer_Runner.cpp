// httpServer_Runner: the server thread's passes, the stop with its drain, and the list changes other
// threads make. Which descriptors are ready is never looked at: every listener is sliced on every pass.
#include "httplib/httpServer_Runner.h"

#include "foundation/stringUtil.h"
#include "httplib/phaseClock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

const int longestWaitMs = 1000;
const char wakeByte = 0x13;

const char *const addSignature =
    "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char *const removeSignature =
    "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> "
    ">)";
const char *const removeEndpointSignature =
    "void httpServer_Runner::removeListener(const socketOps::endpoint&)";

void writeByte(int fd) {
    ssize_t n;
    do
        n = ::write(fd, &wakeByte, 1);
    while (n < 0 && errno == EINTR);
}

std::string describe(const socketOps::endpoint &e) { return e.address + ":" + stringUtil::tos(e.port); }

} // namespace

bool listenerHasEndpoint(const httpServer_Runner::listenerRef &listener,
                         const socketOps::endpoint &endpoint) {
    return listener->endpoint.address == endpoint.address && listener->endpoint.port == endpoint.port;
}

httpServer_Runner::httpServer_Runner(int &limit) : drainLimit(limit) {
    if (::pipe2(donePipe, O_CLOEXEC) != 0) {
        donePipe[0] = donePipe[1] = -1;
        throw std::runtime_error(std::string("httpServer_Runner") + " error creating 'done' pipe");
    }
    if (::pipe2(unlockPipe, O_CLOEXEC) != 0) {
        unlockPipe[0] = unlockPipe[1] = -1;
        closePipes();
        throw std::runtime_error(std::string("httpServer_Runner") + " error creating 'unlock' pipe");
    }
    try {
        start();
    } catch (...) {
        closePipes(); // the destructor does not run for a constructor that throws
        throw;
    }
}

httpServer_Runner::~httpServer_Runner() {
    writeByte(donePipe[1]);
    {
        KTQ_namespace::mutexLocker l(stopLock);
        stopRequested = true;
    }
    join();
    closePipes();
    listeners.clear(); // a listener nobody else holds closes its socket and its connections'
}

void httpServer_Runner::closePipes() noexcept {
    for (int *fd : {&donePipe[0], &donePipe[1], &unlockPipe[0], &unlockPipe[1]}) {
        if (*fd != -1) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// ---- list changes ---------------------------------------------------------------------------------

template <typename Change> void httpServer_Runner::changeListeners(Change change) {
    // The runner thread holds listenersLock through every callback: it would wait for itself.
    if (started && pthread_equal(pthread_self(), m_thread))
        throw std::logic_error(
            "httpServer_Runner - The listener list cannot be changed from the runner's own thread");
    writeByte(unlockPipe[1]); // ends the runner's wait, or its next one
    KTQ_namespace::mutexLocker gate(gateLock);
    KTQ_namespace::mutexLocker list(listenersLock);
    char byte;
    ssize_t n;
    do
        n = ::read(unlockPipe[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    change(); // the lockers release the list, then the gate, also when it throws
}

bool httpServer_Runner::listenerExists(const socketOps::endpoint &endpoint) const {
    for (const auto &l : listeners)
        if (listenerHasEndpoint(l, endpoint))
            return true;
    return false;
}

void httpServer_Runner::addListener(listenerRef listener) {
    changeListeners([&] {
        if (listenerExists(listener->endpoint))
            throw std::logic_error(std::string(addSignature) + " - " + " Listener for " +
                                   describe(listener->endpoint) + " already exists");
        // A malformed entry would otherwise fail only when a peer reaches it, one accept at a time.
        listener->checkAddressLists();
        listener->resetSocket();
        listeners.push_back(listener);
    });
}

httpServer_Runner::listenerRef
httpServer_Runner::createListener(const socketOps::endpoint &endpoint,
                                  const httpServer_SocketListener::addressList &white,
                                  const httpServer_SocketListener::addressList &black) {
    listenerRef listener(new listener_t(&httpServer_SocketListener::startState, endpoint, white, black));
    addListener(listener);
    return listener;
}

void httpServer_Runner::removeListener(listenerRef listener) {
    changeListeners([&] {
        const auto it = std::find(listeners.begin(), listeners.end(), listener);
        if (it == listeners.end())
            throw std::logic_error(std::string(removeSignature) + " - " + " Listener for " +
                                   describe(listener->endpoint) + " does not exist");
        (*it)->closeSocket();
        listeners.erase(it);
    });
}

void httpServer_Runner::removeListener(const socketOps::endpoint &endpoint) {
    changeListeners([&] {
        const auto it = std::find_if(listeners.begin(), listeners.end(),
                                     [&](const listenerRef &l) { return listenerHasEndpoint(l, endpoint); });
        if (it == listeners.end())
            throw std::logic_error(std::string(removeEndpointSignature) + " - " + " Listener for " +
                                   describe(endpoint) + " does not exist");
        (*it)->closeSocket();
        listeners.erase(it);
    });
}

// ---- the thread -----------------------------------------------------------------------------------

// Called with listenersLock held.
void httpServer_Runner::pass(int waitMs, bool draining) {
    // While draining, the done byte would keep its pipe readable: the wait is bounded by the time left.
    std::vector<int> readSockets;
    if (!draining)
        readSockets.push_back(donePipe[0]);
    readSockets.push_back(unlockPipe[0]);
    std::vector<int> writeSockets;
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        trigger t;
        do
            t = listeners[i]->dispatch(httpServer_SocketListener::RUN_MESSAGE);
        while (t.runAgain && !t.done);
        if (t.done) {
            finished.push_back(i);
            continue;
        }
        readSockets.insert(readSockets.end(), t.readSockets.begin(), t.readSockets.end());
        writeSockets.insert(writeSockets.end(), t.writeSockets.begin(), t.writeSockets.end());
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(*it));
    if (draining && listeners.empty())
        return; // nothing left to wait for: the drain is over

    std::vector<pollfd> fds;
    fds.reserve(readSockets.size() + writeSockets.size());
    for (int fd : readSockets)
        fds.push_back({fd, POLLIN | POLLPRI, 0});
    for (int fd : writeSockets)
        fds.push_back({fd, POLLOUT | POLLPRI, 0});
    (void)::poll(fds.data(), fds.size(), waitMs); // whatever woke it, the next pass slices everyone
}

int httpServer_Runner::run() {
    for (;;) {
        {
            KTQ_namespace::mutexLocker l(stopLock);
            if (stopRequested)
                break;
        }
        {
            KTQ_namespace::mutexLocker list(listenersLock);
            pass(longestWaitMs, false);
        }
        gateLock.lock(); // a caller that woke us changes the list now
        gateLock.unlock();
    }

    // Stop: one STOP_MESSAGE to each listener, then passes until none is left or the drain time is over.
    {
        KTQ_namespace::mutexLocker list(listenersLock);
        for (auto &l : listeners)
            (void)l->dispatch(httpServer_SocketListener::STOP_MESSAGE);
    }
    const uint32_t limitMs = static_cast<uint32_t>(std::max(drainLimit, 0)) / 1000;
    uint32_t start = nowMilliseconds();
    for (;;) {
        const uint32_t now = nowMilliseconds();
        if (now < start)
            start = now;
        const uint32_t elapsed = now - start;
        if (elapsed >= limitMs)
            return 0;
        KTQ_namespace::mutexLocker list(listenersLock);
        pass(static_cast<int>(std::min<uint32_t>(limitMs - elapsed, longestWaitMs)), true);
        if (listeners.empty())
            return 0;
    }
}
