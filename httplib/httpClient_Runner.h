// httpClient_Runner: one thread that drives client connections. Each pass slices every connection, then
// waits (poll) on the sockets they name and on the runner's wake-up descriptor, with an adaptive time-out
// while any socket is awaited and without one when every connection is idle.
// Lock order: gateLock, then connectionsLock, then a connection's locks, then reference counts. The runner
// thread holds connectionsLock for a whole pass, its wait included; callers that change the list wake it
// first, so they never wait behind an open-ended wait.
#pragma once

#include "foundation/Tthread.h"
#include "foundation/ktqMutex.h"
#include "httplib/httpClient_Connection.h"
#include "httplib/httpClient_RunnerWake.h"
#include "httplib/refCountedTimeSlicer.h"
#include "httplib/refPtr.h"
#include "httplib/trigger.h"

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <vector>

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    typedef refPtr<refCountedTimeSlicer<httpClient_Connection, trigger>> connectionRef;

    struct selectTimeouts {
        int maxTimeout; // microseconds: the longest wait while a socket is awaited
        int minTimeout; // the wait after any activity, and the first one
        int timeoutStep; // growth per pass that saw nothing
    };

    explicit httpClient_Runner(const selectTimeouts &timeouts);
    // Stops and joins the thread, then drops the connections without any callback.
    ~httpClient_Runner() override;

    void addConnection(connectionRef connection);
    void removeConnection(connectionRef connection);
    connectionRef createConnection(const httpClient_Connection::target &target);

    // Whether the caller is the runner's own thread (a callback): a blocking call there would wait for itself.
    bool calledFromOwnThread() const { return m_wake->ownedByCallingThread(); }

    // How many connections are in the list (taken like a list change, so it never waits behind a wait).
    std::size_t connectionCount();

    // Passes made so far (the tests' view of an idle runner).
    uint64_t passCount() const { return m_passes.load(); }
    // The wait of the next pass while sockets are awaited, in microseconds.
    long currentTimeout() const { return m_timeoutSeen.load(); }

protected:
    int run() override;

private:
    KTQ_namespace::mutex stopLock; // guards stopRequested
    bool stopRequested = false;
    int maxTimeout;
    int minTimeout;
    int timeoutStep;
    timeval selectTimeout{};
    std::vector<connectionRef> connections;
    KTQ_namespace::mutex connectionsLock; // guards connections and selectTimeout
    KTQ_namespace::mutex gateLock;        // guards nothing: orders the runner behind a caller

    refPtr<httpClient_RunnerWake> m_wake;
    std::atomic<uint64_t> m_passes{0};
    std::atomic<long> m_timeoutSeen{0}; // selectTimeout as the last pass left it, for other threads
};
