// webClient, request side: the request text and parameter encoding, and the states from the idle wait to
// the sent request (queue, kept connection or lookup and non-blocking connect, send). The lookup is the only
// call that blocks the worker; everything else waits through the returned sockets and time-outs.
#include "directory/webClient.h"

#include "config/config.h"
#include "directory/webClientClock.h"
#include "foundation/exceptions.h"
#include "foundation/logSafeText.h"
#include "foundation/nameResolver.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "service/lookupWait.h"
#include "service/serverInfo.h"

using uniString::utf8;

namespace {
void appendText(std::vector<unsigned char> &out, const utf8 &text) {
    out.insert(out.end(), text.begin(), text.end());
}
} // namespace

// ---- request text ----

utf8 webClient::encodeVariables(const std::map<utf8, utf8> &m) {
    utf8 out;
    for (const auto &[key, value] : m) {
        if (!out.empty())
            out += "&";
        out += urlUtils::escapeURI_RFC3986(key.toStdString());
        if (!value.empty())
            out += "=" + urlUtils::escapeURI_RFC3986(value.toStdString());
    }
    return out;
}

utf8 webClient::requestURL(const request &r) {
    return "http://" + r.host + ":" + stringUtil::tos(r.port) + r.path;
}

void webClient::toRequest(const request &r, std::vector<unsigned char> &out) {
    out.clear();
    const bool post = r.method == POST;
    utf8 target = r.path;
    if (!post && !r.queryVariables.empty())
        target += "?" + encodeVariables(r.queryVariables);

    std::vector<unsigned char> body;
    if (post) {
        if (!r.content.empty())
            body = r.content;
        else
            appendText(body, encodeVariables(r.queryVariables));
    }

    utf8 head = utf8(post ? "POST" : "GET") + " " + target + " " + "HTTP/1.1\r\n";
    head += "Host:" + r.host + "\r\n";
    head += "User-Agent:" + serverIdent + " \r\n";
    if (!r.forwardedFor.empty())
        head += "X-Forwarded-For:" + r.forwardedFor + " \r\n";
    if (r.keepAlive)
        head += "Connection:Keep-Alive\r\n";
    head += "Accept:*/*\r\n";
    if (post && r.content.empty())
        head += "Content-Type:application/x-www-form-urlencoded\r\n";
    else if (!r.contentType.empty())
        head += "Content-Type:" + r.contentType + "\r\n";
    head += "Content-Length:" + stringUtil::tos(body.size()) + "\r\n";
    head += "\r\n";

    // The body stays out of the debug line: directory requests carry credentials in it.
    if (globalConfig().webClientDebug())
        logDebug("toRequest " + head);
    appendText(out, head);
    out.insert(out.end(), body.begin(), body.end());
}

// ---- states ----

runnable::timeSliceResult webClient::state_Idle() {
    std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
    drainSignal();
    if (!m_requestQueue.empty()) {
        m_state = &webClient::state_StartRequest;
        return again();
    }
    timeSliceResult r; // no time-out: queueRequest wakes the worker through the signal
    r.readSockets.insert(m_signal.readEnd());
    return r;
}

runnable::timeSliceResult webClient::state_StartRequest() {
    // Options first: under the queue lock the client takes no lock but the logger's.
    const int maxRetries = globalConfig().ypMaxRetries();
    std::unique_lock<KTQ_namespace::mutex> l(m_queueLock);
    if (m_requestQueue.empty()) {
        drainSignal();
        m_state = &webClient::state_Idle;
        return again();
    }
    bool sameAddress = false;
    if (m_attemptStarted == 0) {
        // A new attempt: the first request that may go now comes to the front, the order of the rest kept.
        const long next = nextReadyRequest(webClientClock::now());
        if (next < 0) {
            m_state = &webClient::state_Wait;
            return again();
        }
        // The address found last is the failed front request's; another request picked looks its own up.
        sameAddress = m_retryOnAddress && next == 0;
        m_retryOnAddress = false;
        if (next > 0) {
            request picked = m_requestQueue[static_cast<std::size_t>(next)];
            m_requestQueue.erase(m_requestQueue.begin() + next);
            m_requestQueue.push_front(picked);
        }
        if (m_requestQueue.front().retries >= maxRetries) {
            giveUpFrontRequest(l);
            return again(); // the next request, or back to idle
        }
        beginAttempt();
    }
    request &front = m_requestQueue.front();
    if (!findConnection(front.host, front.port)) {
        m_phase = phase::connect;
        m_state = sameAddress ? &webClient::state_CreateSocket : &webClient::state_ResolveServer;
        return again();
    }
    m_phase = phase::send;
    m_lastActivity = static_cast<long>(webClientClock::now());
    m_sendBuffer.clear();
    adjustRequest(front);
    const request adjusted = front;
    l.unlock();
    toRequest(adjusted, m_sendBuffer);
    m_outData = m_sendBuffer.data();
    m_outCount = m_sendBuffer.size();
    m_nextState = &webClient::state_BeginResponse;
    m_state = &webClient::state_SendBuffer;
    return again();
}

// The lookup runs on the resolver's threads; its wait counts against the attempt's time, as the connect does.
runnable::timeSliceResult webClient::state_ResolveServer() {
    m_lookup = nameResolver::forward(m_currentHost.toStdString(), m_currentPort);
    m_state = &webClient::state_AwaitAddress;
    return again();
}

runnable::timeSliceResult webClient::state_AwaitAddress() {
    if (!m_lookup->ready()) {
        const long elapsed = static_cast<long>(webClientClock::now()) - m_attemptStarted;
        if (elapsed > timeoutLimit()) {
            m_lookup.reset();
            throwEx<std::runtime_error>(m_logPrefix + "Connect timeout");
        }
        return lookupWait(*m_lookup, attemptSecondsLeft());
    }
    const std::string address = m_lookup->result().text;
    m_lookup.reset();
    if (address.empty())
        throwEx<std::runtime_error>(m_logPrefix + "Could not resolve host address " +
                                    logSafeText(m_currentHost));
    m_currentAddress = address;
    m_resolvedKey = connectionKey(m_currentHost, m_currentPort);
    m_state = &webClient::state_CreateSocket;
    return again();
}

runnable::timeSliceResult webClient::state_CreateSocket() {
    m_socket = socketOps::createTCPSocketTHROW();
    socketOps::setNonblock(m_socket, true);
    m_state = &webClient::state_Connect;
    return again();
}

runnable::timeSliceResult webClient::state_Connect() {
    if (globalConfig().webClientDebug())
        logDebug(m_logPrefix + "Connecting to " + logSafeText(m_currentHost));
    socketOps::connect(m_socket, m_currentAddress, m_currentPort); // the wait state finds the outcome
    m_lastActivity = static_cast<long>(webClientClock::now());
    m_state = &webClient::state_ConnectWait;
    return again();
}

runnable::timeSliceResult webClient::state_ConnectWait() {
    // From the attempt's start: a slow lookup leaves the connect less of the attempt's time.
    const long limit = timeoutLimit();
    const long elapsed = static_cast<long>(webClientClock::now()) - m_attemptStarted;
    if (elapsed > limit)
        throwEx<std::runtime_error>(m_logPrefix + "Connect timeout");
    std::string error;
    switch (socketOps::nonblockConnectState(m_socket, error)) {
    case 1: {
        timeSliceResult r;
        r.readSockets.insert(m_socket);
        r.writeSockets.insert(m_socket);
        r.timeoutSeconds = attemptSecondsLeft();
        return r;
    }
    case 2:
        m_lastActivity = static_cast<long>(webClientClock::now());
        setConnection(m_currentHost, m_currentPort, m_socket);
        m_state = &webClient::state_StartRequest;
        return again();
    case 0:
        throwEx<std::runtime_error>(m_logPrefix + error);
    default:
        throwEx<std::runtime_error>(m_logPrefix + "Unknown non-blocking connect state.");
    }
}

// The shared steps wait with the client's own limit; the attempt's time bounds them as a whole.
runnable::timeSliceResult webClient::state_SendBuffer() {
    checkAttemptTime();
    try {
        timeSliceResult r = connectionStates::state_SendBuffer();
        if (m_outCount == 0)
            m_sendBuffer.clear();
        return capped(r);
    } catch (const std::exception &e) {
        rethrowStepFailure(e);
    }
}

runnable::timeSliceResult webClient::state_GetLine() {
    checkAttemptTime();
    try {
        return capped(connectionStates::state_GetLine());
    } catch (const std::exception &e) {
        rethrowStepFailure(e);
    }
}

void webClient::readLineFor(state_t next) {
    m_lineBuffer.clear();
    m_nextState = next;
    m_state = &webClient::state_GetLine;
}
