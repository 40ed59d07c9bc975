// httpServer_SocketListener: construction, the request queue the application answers from, and the slice
// that drives every accepted connection. queueLock is a leaf lock; requestQueued is set under it.
#include "httplib/httpServer_SocketListener.h"

// Links the runner thread, which feeds connections and queues requests, to application threads,
// which take requests from the front in arrival order. Connections are run from
// serviceConnections, which reports the descriptors to wait on; a request that needs the
// application passes through the locked queue and its event.
httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint &e, const addressList &white,
                                                     const addressList &black)
    : endpoint(e), whiteList(white), blackList(black), requestQueued(false) {
    actions.setDefaultTextAction("text/html", notFoundPage);
}

httpServer_SocketListener::httpServer_SocketListener(int port, const std::string &address,
                                                     const addressList &white, const addressList &black)
    : httpServer_SocketListener(socketOps::endpoint(address, port), white, black) {}

// Connections are reference counted, so one still held elsewhere would keep its socket open;
// closing each here ends them together with the listener.
httpServer_SocketListener::~httpServer_SocketListener() {
    closeSocket();
    for (auto &c : connections)
        c->closeSocket();
}

void httpServer_SocketListener::pushRequest(const refPtr<httpServer_RequestEntry> &entry) {
    KTQ_namespace::mutexLocker l(queueLock);
    requestQueue.push_back(entry);
    // The event is auto-reset, so two pushes before a wait can leave a single wake-up: a consumer
    // should pop until it gets an empty reference.
    requestQueued.set();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::popRequest() {
    KTQ_namespace::mutexLocker l(queueLock);
    if (requestQueue.empty())
        return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> entry = requestQueue.front();
    requestQueue.pop_front();
    return entry;
}

bool httpServer_SocketListener::isRequestQueueEmpty() {
    KTQ_namespace::mutexLocker l(queueLock);
    return requestQueue.empty();
}

void httpServer_SocketListener::serviceConnections(std::vector<int> &readSockets,
                                                   std::vector<int> &writeSockets, bool &runAgain) {
    runAgain = false;
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        trigger t;
        // Each dispatch replaces t, so only the last answer's descriptors reach the wait.
        do
            t = connections[i]->dispatch(httpServer_Connection::RUN_MESSAGE);
        while (t.runAgain && !t.done);
        if (t.done) {
            finished.push_back(i);
            continue;
        }
        readSockets.insert(readSockets.end(), t.readSockets.begin(), t.readSockets.end());
        writeSockets.insert(writeSockets.end(), t.writeSockets.begin(), t.writeSockets.end());
    }
    // Highest index first, so the remaining indices stay valid: with 1 and 3 finished, erasing 3
    // leaves 1 in place.
    for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*it));
}
