// httpServer_Runner: the embedded server's one thread. Each pass slices every listener (and through it
// every connection), then waits (poll) on what they name and on its two pipes, at most a second so that
// retries and idle limits act without outside traffic. Destroying it stops the thread after a bounded drain.
// Lock order: a byte into unlockPipe, gateLock, listenersLock, then the listeners' own leaf locks and the
// reference counts. The runner thread holds listenersLock for a whole pass, its wait included; callers that
// change the list write the byte first so the wait ends. stopLock is taken alone.
#pragma once

#include "foundation/Tthread.h"
#include "foundation/ktqMutex.h"
#include "foundation/socketOps.h"
#include "httplib/httpServer_SocketListener.h"
#include "httplib/refCountedTimeSlicer.h"
#include "httplib/refPtr.h"
#include "httplib/trigger.h"

#include <vector>

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> listener_t;
    typedef refPtr<listener_t> listenerRef;

    // drainLimit: microseconds the thread goes on serving after the stop (a negative value counts as 0).
    explicit httpServer_Runner(int &drainLimit);
    ~httpServer_Runner() override;

    // Creates the listener's socket and adds it. Throws std::logic_error for an endpoint already served,
    // std::runtime_error for a malformed white or black list entry or a socket that cannot be made; then
    // nothing is added.
    void addListener(listenerRef listener);
    listenerRef createListener(const socketOps::endpoint &endpoint,
                               const httpServer_SocketListener::addressList &white,
                               const httpServer_SocketListener::addressList &black);
    // Closes the listener's socket and drops the runner's reference; its connections stay open until the
    // listener itself goes. Throws std::logic_error when it is not there.
    // None of the three list changes may be called from a callback or socket handler (the runner's own
    // thread): they throw std::logic_error there instead of waiting for themselves.
    void removeListener(listenerRef listener);
    void removeListener(const socketOps::endpoint &endpoint);

protected:
    int run() override;

private:
    bool listenerExists(const socketOps::endpoint &endpoint) const;
    // The caller's side of a list change: wake the runner, hold the gate and the list, take the byte back.
    template <typename Change> void changeListeners(Change change);
    // Slices every listener, drops the finished ones and waits at most waitMs on what the others name.
    void pass(int waitMs, bool draining);
    void closePipes() noexcept;

    int donePipe[2] = {-1, -1};    // read end, write end: written once by the destructor, never read
    int unlockPipe[2] = {-1, -1};  // read end, write end: a byte while a caller changes the list
    KTQ_namespace::mutex stopLock; // guards stopRequested
    bool stopRequested = false;
    KTQ_namespace::mutex listenersLock; // guards listeners
    KTQ_namespace::mutex gateLock;      // guards nothing: holds the runner back behind a caller
    std::vector<listenerRef> listeners;
    int drainLimit; // microseconds
};

bool listenerHasEndpoint(const httpServer_Runner::listenerRef &listener, const socketOps::endpoint &endpoint);
