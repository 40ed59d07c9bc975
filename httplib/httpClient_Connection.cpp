// httpClient_Connection: construction, its socket's life, queueing requests (the only entry other threads
// use) and the callbacks of the blocking calls, which turn every result into an entry of the request's own
// response queue. No callback runs here under the request queue's mutex.
#include "httplib/httpClient_Connection.h"

#include "httplib/refCountedTimeSlicer.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// Each overload of queueRequest hands its own text to enqueue, which puts it in front of the
// failure message, so the exception tells which overload was called.
const char *const queueFullSignature =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
const char *const queueNoAbortSignature =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), void*)";
const char *const queueOnlySignature =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

// Fills the abort callback for the two overloads that take none, so their request state never
// carries a null one.
bool neverAbort(refPtr<httpClient_Request>, void *) { return true; }

typedef httpClient_Connection::httpClient_RequestState requestState;

// The blocking calls' callbacks; userData is the request state itself.
void queueResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *user) {
    // The cast holds only for states queued by the one-argument queueRequest, which stores the
    // state's own address as userData.
    requestState *rs = static_cast<requestState *>(user);
    // The type is set before the push because a thread waiting on the response queue may take the
    // entry as soon as it is there. The entry pushed is the one the reading states filled, not a
    // copy.
    rs->response->type = httpClient_RequestResponseEntry::RESPONSE_ENTRY;
    rs->request->pushResponse(rs->response);
}

void queueError(refPtr<httpClient_Request>, const std::string &text, void *user) {
    requestState *rs = static_cast<requestState *>(user);
    // An error travels in a fresh entry, so rs->response, which may be partly filled, is left
    // alone.
    rs->request->pushResponse(
        refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry(
            httpClient_RequestResponseEntry::ERROR_ENTRY, text)));
}

void queueStatus(refPtr<httpClient_Request>, const std::string &text, void *user) {
    requestState *rs = static_cast<requestState *>(user);
    // A status can come while the response is still being read, so it too needs an entry of its
    // own and cannot borrow rs->response.
    rs->request->pushResponse(
        refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry(
            httpClient_RequestResponseEntry::STATUS_ENTRY, text)));
}

} // namespace

// Only creates the socket; connected stays false until the states have worked on it. createSocket
// stands outside the try because when it throws there is no socket to close.
httpClient_Connection::httpClient_Connection(const target &t) : host(t.host), endpoint(t.endpoint) {
    createSocket();
    try {
        // The reading states call recv once per slice and take EAGAIN as "nothing yet"; on a
        // blocking socket that call would hold up the driving thread.
        setNonblock(true);
    } catch (...) {
        closeSocket(); // the destructor does not run for a constructor that throws
        throw;
    }
}

httpClient_Connection::~httpClient_Connection() { closeSocket(); }

void httpClient_Connection::createSocket() {
    // Overwriting a live descriptor would leak it, so closeSocket must come first. It puts back
    // the -1 tested here.
    if (clientSocket != -1)
        throw std::logic_error(
            "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    clientSocket = socketOps::createTCPSocketTHROW();
}

void httpClient_Connection::setNonblock(bool flag) {
    if (clientSocket == -1)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(clientSocket, flag);
}

// May be called repeatedly: once clientSocket is -1 a further call closes nothing. The destructor
// and resetSocket rely on this.
void httpClient_Connection::closeSocket() noexcept {
    if (clientSocket != -1) {
        try {
            // setNonblock throws on failure, and an exception leaving this noexcept function would
            // end the process. It is swallowed so that the close below still happens.
            setNonblock(false);
        } catch (...) {
        }
        socketOps::closeTCPSocket(clientSocket);
    }
    clientSocket = -1;
    connected = false;
}

void httpClient_Connection::resetSocket() noexcept {
    // The close has to come first, since createSocket refuses to run while clientSocket is not -1.
    closeSocket();
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
        // Left with whatever socket there is; the next connect fails with the system's text and is retried.
    }
}

void httpClient_Connection::trans(state_t newState) noexcept {
    // The cast picks the trans of the fsm this object is the base of; a plain call would recurse
    // into this function. It is valid only because a connection is never created outside an fsm.
    static_cast<fsm<httpClient_Connection, trigger> *>(this)->trans(newState);
}

void httpClient_Connection::notify(messageCallback_t callback, httpClient_RequestState &rs,
                                   const std::string &text) noexcept {
    if (!callback)
        return;
    try {
        callback(rs.request, text, rs.userData);
    } catch (...) {
    }
}

// Gives null when nothing is queued, which callers must test. The returned reference keeps the
// state alive while the caller works on it without the queue's mutex.
refPtr<httpClient_Connection::httpClient_RequestState> httpClient_Connection::frontRequest() {
    refPtr<httpClient_RequestState> rs;
    requests.front(rs);
    return rs;
}

refPtr<httpClient_Request> httpClient_Connection::enqueue(refPtr<httpClient_Request> request,
                                                          const char *signature,
                                                          refPtr<httpClient_RequestState> rs) {
    // All checks come before the push, so a refused request leaves the queue unchanged.
    if (!request)
        throw std::logic_error(std::string(signature) + " - No request");
    if (request->url.authority.host.toStdString() != host)
        throw std::runtime_error(std::string(signature) + " - IP host in request does not match connection object");
    // An empty port text reads as 0 and so does not match a server on port 80; no default port is
    // filled in here.
    if (std::atoi(request->url.authority.port.c_str()) != endpoint.port)
        throw std::runtime_error(std::string(signature) + " - IP port in request does not match connection object");
    // Limits are copied now, so changing them on the request after queueing has no effect on this
    // run.
    rs->timeoutMs = request->timeoutMs;
    rs->maxAttempts = request->maxAttempts;
    rs->response = new httpClient_RequestResponseEntry();
    rs->request = request;
    // The state must be complete by this point: the driving thread may start on it as soon as it
    // is pushed.
    requests.push(rs);
    // Signalling after the push means a woken runner finds the request. Holding the lock keeps
    // setRunnerWake from replacing m_wake between the test and the signal.
    KTQ_namespace::mutexLocker l(m_wakeLock);
    if (m_wake)
        m_wake->signal();
    return request;
}

// A null wake detaches the runner; requests can still be queued, but nothing is signalled for
// them.
void httpClient_Connection::setRunnerWake(refPtr<httpClient_RunnerWake> wake) {
    KTQ_namespace::mutexLocker l(m_wakeLock);
    m_wake = wake;
}

bool httpClient_Connection::drivenByCallingThread() {
    KTQ_namespace::mutexLocker l(m_wakeLock);
    // With no runner set the answer is false.
    return m_wake && m_wake->ownedByCallingThread();
}

// The callbacks run later, on the thread that drives the connection, so whatever userData points
// to must outlive the request's processing.
refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               responseCallback_t onResponse,
                                                               messageCallback_t onError, messageCallback_t onStatus,
                                                               abortCallback_t onAbortPoll, void *userData) {
    refPtr<httpClient_RequestState> rs(new httpClient_RequestState());
    rs->responseCallback = onResponse;
    rs->errorCallback = onError;
    rs->statusCallback = onStatus;
    rs->abortCallback = onAbortPoll;
    rs->userData = userData;
    return enqueue(request, queueFullSignature, rs);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               responseCallback_t onResponse,
                                                               messageCallback_t onError, messageCallback_t onStatus,
                                                               void *userData) {
    refPtr<httpClient_RequestState> rs(new httpClient_RequestState());
    rs->responseCallback = onResponse;
    rs->errorCallback = onError;
    rs->statusCallback = onStatus;
    rs->abortCallback = &neverAbort;
    rs->userData = userData;
    return enqueue(request, queueNoAbortSignature, rs);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request) {
    refPtr<httpClient_RequestState> rs(new httpClient_RequestState());
    rs->responseCallback = &queueResponse;
    rs->errorCallback = &queueError;
    rs->statusCallback = &queueStatus;
    rs->abortCallback = &neverAbort;
    rs->userData = rs.get(); // no reference: the queue holds the state while its callbacks can run
    return enqueue(request, queueOnlySignature, rs);
}

// Builds the request without queueing it. Host and port come from the same fields that enqueue
// compares against.
refPtr<httpClient_Request> httpClient_Connection::createRequest(const std::string &method, const std::string &path) {
    return refPtr<httpClient_Request>(new httpClient_Request(host, endpoint.port, method, path));
}

// Reaches the status callback of the front request only; with an empty queue the text is dropped.
void httpClient_Connection::reportStatus(const std::string &text) {
    refPtr<httpClient_RequestState> rs = frontRequest(); // the queue's mutex is released here
    if (rs)
        notify(rs->statusCallback, *rs, text);
}
