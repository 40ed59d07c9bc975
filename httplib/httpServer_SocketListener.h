// httpServer_SocketListener: one listening endpoint of the embedded server: its action table, its request
// queue to the application, its limits and the connections it accepted. It only lives inside a
// refCountedTimeSlicer; the runner thread drives it. Other threads use the action table, the queue
// (queueLock, then the event's own mutex) and the limits before connections exist.
// Files: httpServer_SocketListener.cpp (construction, queue, connection slices),
// httpServer_SocketListener_states.cpp (the listening socket, accepting, recovery, the stop),
// httpServer_addressMatches.cpp (white and black lists).
#pragma once

#include "foundation/event.h"
#include "foundation/ktqMutex.h"
#include "foundation/socketOps.h"
#include "httplib/httpServer_Actions.h"
#include "httplib/httpServer_Connection.h"
#include "httplib/httpServer_Limits.h"
#include "httplib/httpServer_RequestEntry.h"
#include "httplib/refCountedTimeSlicer.h"
#include "httplib/refPtr.h"
#include "httplib/trigger.h"

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

class httpServer_SocketListener {
public:
    enum message_t : int32_t { EXIT_MESSAGE = 0, ENTER_MESSAGE = 1, RUN_MESSAGE = 2, STOP_MESSAGE = 3 };

    typedef refCountedTimeSlicer<httpServer_Connection, trigger> connection_t;
    typedef refPtr<connection_t> connectionRef;
    typedef std::list<socketOps::endpoint> addressList;

    // No socket yet; the default action answers unknown paths with the not-found page as a 200 text.
    httpServer_SocketListener(const socketOps::endpoint &endpoint, const addressList &white,
                              const addressList &black);
    httpServer_SocketListener(int port, const std::string &address, const addressList &white,
                              const addressList &black);
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener &) = delete;
    httpServer_SocketListener &operator=(const httpServer_SocketListener &) = delete;

    // The listening socket: created, bound and listening (SOMAXCONN), non-blocking. createSocket with a
    // socket present closes it and throws std::logic_error; any failure leaves no socket.
    void createSocket();
    void setNonblock(bool flag);
    void resetSocket();
    void closeSocket() noexcept;
    void getLocalEndpoint(socketOps::endpoint &e);

    // Under listsLock; a malformed entry met on the way throws std::runtime_error.
    bool isWhiteListed(const socketOps::endpoint &peer);
    bool isBlackListed(const socketOps::endpoint &peer);
    // Every entry of both lists, so a listener is refused before it serves anybody.
    void checkAddressLists();

    trigger startState(const message_t &m);
    trigger acceptWaitState(const message_t &m);
    trigger errorState(const message_t &m);
    trigger closingState(const message_t &m);

    void pushRequest(const refPtr<httpServer_RequestEntry> &entry); // runner thread
    refPtr<httpServer_RequestEntry> popRequest();                   // an empty reference when none
    bool isRequestQueueEmpty();

    // Slices every connection once (repeating while it asks to run again), collects what the others wait
    // on and erases the finished ones. Clears runAgain and never sets it.
    void serviceConnections(std::vector<int> &readSockets, std::vector<int> &writeSockets, bool &runAgain);

    httpServer_Actions actions;
    socketOps::endpoint endpoint;
    socketOps::tSOCKET listenSocket = -1;
    std::string lastError;
    KTQ_namespace::mutex listsLock; // guards the two lists
    addressList whiteList;
    addressList blackList;
    KTQ_namespace::mutex queueLock; // guards requestQueue
    std::deque<refPtr<httpServer_RequestEntry>> requestQueue;
    event requestQueued; // auto-reset; set after every push
    std::vector<connectionRef> connections;
    httpServer_Limits limits; // read by the connections on the runner thread

private:
    typedef trigger (httpServer_SocketListener::*state_t)(const message_t &);
    void trans(state_t newState) noexcept;
    void acceptOne(trigger &t);

    // After a shortage of descriptors or memory the socket stays out of the wait for a second.
    bool m_backingOff = false;
    uint32_t m_backoffStart = 0;
};

// Whether the tested address matches the pattern: four dot-separated parts each side, "*" matching any
// part. Throws std::runtime_error for a tested address or a pattern that is not four parts.
bool addressMatches(socketOps::endpoint tested, socketOps::endpoint pattern);
