// httpClient_Runner: the client runner's thread and the list changes other threads make. Which sockets are
// ready is never looked at: every connection is sliced on every pass, and a connection that keeps asking to
// run gets at most 5 calls a pass so it cannot starve the others.
#include "httplib/httpClient_Runner.h"

#include "foundation/stringUtil.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

namespace {

const int callsPerPass = 5;

} // namespace

httpClient_Runner::httpClient_Runner(const selectTimeouts &timeouts)
    : maxTimeout(timeouts.maxTimeout), minTimeout(timeouts.minTimeout), timeoutStep(timeouts.timeoutStep),
      m_wake(new httpClient_RunnerWake()) {
    selectTimeout.tv_sec = 0;
    selectTimeout.tv_usec = minTimeout;
    m_timeoutSeen = minTimeout;
    start();
}

httpClient_Runner::~httpClient_Runner() {
    {
        KTQ_namespace::mutexLocker l(stopLock);
        stopRequested = true;
    }
    m_wake->signal();
    join();
    for (auto &c : connections)
        c->setRunnerWake(refPtr<httpClient_RunnerWake>());
    connections.clear(); // a connection nobody else holds closes its socket; its queue gets no callback
}

void httpClient_Runner::addConnection(connectionRef connection) {
    // The wake-up is written once the gate is held: whichever pass consumes it must then release
    // connectionsLock and stop at the gate before it can wait again.
    KTQ_namespace::mutexLocker gate(gateLock);
    m_wake->signal();
    KTQ_namespace::mutexLocker list(connectionsLock);
    connection->resetSocket();
    connection->setRunnerWake(m_wake);
    connections.push_back(connection);
}

void httpClient_Runner::removeConnection(connectionRef connection) {
    KTQ_namespace::mutexLocker gate(gateLock);
    m_wake->signal();
    KTQ_namespace::mutexLocker list(connectionsLock);
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (*it == connection) {
            connection->closeSocket();
            connection->setRunnerWake(refPtr<httpClient_RunnerWake>());
            connections.erase(it);
            return;
        }
    }
    throw std::logic_error("void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, "
                           "trigger> >) Connection for " +
                           connection->endpoint.address + ":" + stringUtil::tos(connection->endpoint.port) +
                           " does not exist");
}

httpClient_Runner::connectionRef httpClient_Runner::createConnection(const httpClient_Connection::target &target) {
    connectionRef connection(
        new refCountedTimeSlicer<httpClient_Connection, trigger>(&httpClient_Connection::startState, target));
    addConnection(connection);
    return connection;
}

std::size_t httpClient_Runner::connectionCount() {
    KTQ_namespace::mutexLocker gate(gateLock);
    m_wake->signal();
    KTQ_namespace::mutexLocker list(connectionsLock);
    return connections.size();
}

int httpClient_Runner::run() {
    m_wake->setOwner(pthread_self());
    for (;;) {
        {
            KTQ_namespace::mutexLocker l(stopLock);
            if (stopRequested)
                return 0;
        }
        std::vector<int> readSockets, writeSockets;
        std::vector<std::size_t> finished;
        {
            KTQ_namespace::mutexLocker list(connectionsLock);
            ++m_passes;
            bool stillRunning = false; // a connection used its calls and still asks to run
            for (std::size_t i = 0; i < connections.size(); ++i) {
                for (int call = 1; call <= callsPerPass; ++call) {
                    trigger t = connections[i]->dispatch(httpClient_Connection::RUN_MESSAGE);
                    if (t.done) {
                        finished.push_back(i);
                        break;
                    }
                    if (!t.runAgain) {
                        readSockets.insert(readSockets.end(), t.readSockets.begin(), t.readSockets.end());
                        writeSockets.insert(writeSockets.end(), t.writeSockets.begin(), t.writeSockets.end());
                        break;
                    }
                    if (call == callsPerPass)
                        stillRunning = true;
                }
            }
            for (auto it = finished.rbegin(); it != finished.rend(); ++it)
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*it));

            // Only a connection that waits on a socket (or still wants to run) needs the clock: its time
            // limits act only while it is sliced. With none, the wake-up alone ends the wait.
            std::vector<pollfd> fds;
            fds.reserve(readSockets.size() + writeSockets.size() + 1);
            fds.push_back({m_wake->descriptor(), POLLIN, 0});
            for (int fd : readSockets)
                fds.push_back({fd, POLLIN, 0});
            for (int fd : writeSockets)
                fds.push_back({fd, POLLOUT, 0});
            const bool timed = fds.size() > 1 || stillRunning;
            const long wait = std::max<long>(selectTimeout.tv_usec, 0); // split, so ppoll never refuses it
            const timespec limit{wait / 1000000, (wait % 1000000) * 1000};
            const int result = ::ppoll(fds.data(), fds.size(), timed ? &limit : nullptr, nullptr);
            m_wake->drain();
            if (result != 0)
                selectTimeout.tv_usec = minTimeout;
            else
                selectTimeout.tv_usec = std::min<long>(selectTimeout.tv_usec + timeoutStep, maxTimeout);
            m_timeoutSeen = selectTimeout.tv_usec;
        }
        gateLock.lock();
        gateLock.unlock();
        {
            KTQ_namespace::mutexLocker list(connectionsLock);
            readSockets.clear();
            writeSockets.clear();
        }
    }
}
