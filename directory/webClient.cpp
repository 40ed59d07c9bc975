// webClient: construction and teardown, the request queue with its wake-up, the table of kept connections,
// and the time slice that sorts a failure into "retry on a new connection" or "restart after a lookup".
// Nothing here touches the network beyond closing sockets.
#include "directory/webClient.h"

#include "config/config.h"
#include "directory/webClientClock.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/socketIO.h"

using uniString::utf8;

webClient::webClient(const utf8 &logPrefix, std::size_t maxBodyBytes)
    : connectionStates(-1, logPrefix), m_maxBodyBytes(maxBodyBytes) {
    m_state = &webClient::state_Idle;
}

webClient::~webClient() { closeAllConnections(); }

void webClient::queueRequest(const request &r) {
    std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
    m_requestQueue.push_back(r);
    m_signal.set(); // a no-op while a wake-up is already pending
}

int webClient::queueSize() const {
    std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
    return static_cast<int>(m_requestQueue.size());
}

bool webClient::anyQueued(const std::function<bool(const request &)> &match) const {
    std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
    for (const request &r : m_requestQueue)
        if (match(r))
            return true;
    return false;
}

void webClient::drainSignal() { m_signal.clear(); }

bool webClient::mustFollow(const request &, const request &) const { return true; }

utf8 webClient::requestLabel(const request &) const { return utf8(); }

utf8 webClient::labelled(const utf8 &text, const utf8 &label) {
    if (label.empty())
        return text;
    if (text.empty())
        return "Request failed " + label + ".";
    if (text[text.size() - 1] == '.')
        return utf8(text.begin(), text.end() - 1) + " " + label + ".";
    return text + " " + label + ".";
}

long webClient::nextReadyRequest(time_t now) const {
    for (std::size_t i = 0; i < m_requestQueue.size(); ++i) {
        const request &r = m_requestQueue[i];
        if (r.notBefore > now)
            continue;
        bool held = false;
        for (std::size_t j = 0; j < i && !held; ++j)
            held = mustFollow(r, m_requestQueue[j]);
        if (!held)
            return static_cast<long>(i);
    }
    return -1;
}

time_t webClient::earliestRetry(time_t now) const {
    time_t earliest = 0;
    for (const request &r : m_requestQueue)
        if (r.notBefore > now && (earliest == 0 || r.notBefore < earliest))
            earliest = r.notBefore;
    return earliest;
}

int webClient::timeoutLimit() {
    const int t = globalConfig().ypTimeout();
    return t > 0 ? t : socketIO::idleLimitWhenOff;
}

void webClient::gotResponse(const request &, const response &resp) {
    if (globalConfig().webClientDebug())
        logDebug(m_logPrefix + responseText(resp));
}

void webClient::adjustRequest(request &) {}

void webClient::gotFailure(const request &) {}

// ---- kept connections ----

utf8 webClient::connectionKey(const utf8 &host, int port) { return host + ":" + stringUtil::tos(port); }

bool webClient::findConnection(const utf8 &host, int port) {
    m_currentHost = host;
    m_currentPort = port;
    const auto it = m_connections.find(connectionKey(host, port));
    if (it != m_connections.end() && it->second != -1) {
        m_socket = it->second;
        return true;
    }
    m_socket = -1;
    return false;
}

void webClient::setConnection(const utf8 &host, int port, socketOps::tSOCKET s) {
    m_connections[connectionKey(host, port)] = s;
}

void webClient::closeConnection(const utf8 &host, int port) {
    const auto it = m_connections.find(connectionKey(host, port));
    if (it == m_connections.end())
        return;
    if (it->second == m_socket)
        m_socket = -1;
    socketOps::closeAndInvalidate(it->second);
    m_connections.erase(it);
}

void webClient::dropCurrentConnection() {
    if (m_socket == -1)
        return;
    const auto it = m_connections.find(connectionKey(m_currentHost, m_currentPort));
    if (it != m_connections.end()) {
        if (it->second != m_socket)
            socketOps::closeAndInvalidate(it->second);
        m_connections.erase(it);
    }
    socketOps::closeAndInvalidate(m_socket);
}

void webClient::closeAllConnections() {
    for (auto &[key, s] : m_connections) {
        logInfo(m_logPrefix + "Cleaning up socket at " + logSafeText(key));
        if (s == m_socket)
            m_socket = -1;
        socketOps::closeAndInvalidate(s);
    }
    m_connections.clear();
}

// ---- time slice and failures ----

runnable::timeSliceResult webClient::timeSlice() {
    try {
        const timeSliceResult r = runState();
        if (!r.runAgainNow)
            m_budget.restart(); // back to the worker: the next slice has a whole share
        return r;
    } catch (const retry_exception &e) {
        return handleFailure(e, true);
    } catch (const std::exception &e) {
        return handleFailure(e, false);
    } catch (...) {
        logError(m_logPrefix + "Fatal error. Cannot recover.");
        throw;
    }
}

runnable::timeSliceResult webClient::handleFailure(const std::exception &e, bool retryClass) {
    const time_t now = webClientClock::now();
    const int waitSeconds = timeoutLimit();
    request *front = nullptr;
    utf8 label;
    {
        std::lock_guard<KTQ_namespace::mutex> l(m_queueLock);
        if (!m_requestQueue.empty()) {
            front = &m_requestQueue.front(); // appends elsewhere never move it
            ++front->retries;
            front->notBefore = now + waitSeconds; // the others may go meanwhile
            label = requestLabel(*front);
        }
    }
    dropCurrentConnection();
    m_redirectCount = 0; // every attempt may follow the full number of redirects
    endAttempt();

    m_state = &webClient::state_Wait;
    // A retry reconnects to the address found last, but only when that lookup was for this host and port
    // (a kept connection may have been to another one). Everything else goes back through the start, so
    // the retry limit holds for a server that cannot be reached at all.
    m_retryOnAddress = retryClass && !m_currentAddress.empty() &&
                       m_resolvedKey == connectionKey(m_currentHost, m_currentPort);

    const utf8 text = labelled(utf8(e.what()), label);
    const utf8 prefix = text.find(m_logPrefix) == utf8::npos ? m_logPrefix : utf8();
    const std::string wait = stringUtil::tos(waitSeconds);
    if (retryClass) {
        logWarning(prefix + text + (text.empty() ? "" : " ") + "Retrying in " + wait + " seconds.");
    } else {
        logError(prefix + text + " Restarting in " + wait + " seconds.");
        if (front)
            gotFailure(*front);
    }
    return again(); // the wait looks for another request that may go now
}
