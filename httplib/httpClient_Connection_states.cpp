// httpClient_Connection's states from idle to the request on the wire, and the two that end an attempt:
// completion (response callback, keep-alive or a fresh socket) and retry or give up. Also the steps every
// working state shares: the abort poll, the phase and idle clocks, and turning any exception into a failure.
#include "httplib/httpClient_Connection.h"

#include "foundation/httpFieldList.h"
#include "foundation/stringUtil.h"
#include "httplib/phaseClock.h"
#include "httplib/refCountedTimeSlicer.h"

#include <cerrno>
#include <stdexcept>

namespace {

const char *const establishSignature =
    "trigger httpClient_Connection::establishConnectionState(const httpClient_Connection::message_t&)";
const char *const waitingSignature =
    "trigger httpClient_Connection::waitingForConnectionState(const httpClient_Connection::message_t&)";
const char *const sendSignature =
    "trigger httpClient_Connection::sendRequestState(const httpClient_Connection::message_t&)";
const char *const unknownException = " - Unknown exception";

bool meansLater(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS || code == EINTR; }

} // namespace

// ---- shared steps ----------------------------------------------------------------------------------

void httpClient_Connection::checkAbortAndClock(httpClient_RequestState &rs, const char *timeoutText) {
    if (m_enterFailed)
        throw std::runtime_error(m_enterFailure);
    if (rs.abortCallback && !rs.abortCallback(rs.request, rs.userData))
        throw std::runtime_error("User abort");
    if (timeoutText && phaseTimedOut(rs.startTime, rs.timeoutMs))
        throw std::runtime_error(timeoutText);
}

void httpClient_Connection::checkIdle(httpClient_RequestState &rs) {
    if (phaseTimedOut(rs.lastActivity, idleLimitMs))
        throw std::runtime_error("Idle timeout");
}

// Called only from a catch block: the exception in flight becomes the connection's last error.
trigger httpClient_Connection::failWith(const char *signature, const char *unknownSuffix) {
    try {
        throw;
    } catch (const std::exception &e) {
        lastError = e.what();
    } catch (...) {
        lastError = std::string(signature) + unknownSuffix;
    }
    trans(&httpClient_Connection::requestErrorState);
    return trigger(true);
}

void httpClient_Connection::enterStep(const char *signature, void (httpClient_Connection::*step)()) {
    try {
        (this->*step)();
    } catch (const std::exception &e) {
        m_enterFailed = true;
        m_enterFailure = e.what();
    } catch (...) {
        m_enterFailed = true;
        m_enterFailure = std::string(signature) + unknownException;
    }
}

// A kept connection that the server has closed meanwhile (or that holds bytes nobody asked for) would
// fail the next request for nothing: it is replaced before the request goes out.
bool httpClient_Connection::idleConnectionUsable() const {
    char byte;
    const ssize_t n = ::recv(clientSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

trigger httpClient_Connection::waitOn(bool forWriting) const {
    trigger t;
    (forWriting ? t.writeSockets : t.readSockets).push_back(clientSocket);
    return t;
}

// ---- states ----------------------------------------------------------------------------------------

trigger httpClient_Connection::startState(const message_t &m) {
    if (m == RUN_MESSAGE)
        trans(&httpClient_Connection::idleState);
    return trigger(true);
}

// With nothing queued an idle connection asks for nothing: no run-again and no socket, so a runner whose
// connections are all idle sleeps until a request is queued (which wakes it).
trigger httpClient_Connection::idleState(const message_t &m) {
    if (m != RUN_MESSAGE)
        return trigger(true);
    if (requests.empty())
        return trigger(false);
    trans(&httpClient_Connection::establishConnectionState);
    return trigger(true);
}

void httpClient_Connection::enterEstablish() {
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (rs) {
        rs->startTime = nowMilliseconds();
        rs->lastActivity = rs->startTime;
    }
}

trigger httpClient_Connection::establishConnectionState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        m_enterFailed = false;
        enterStep(establishSignature, &httpClient_Connection::enterEstablish);
    }
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &) -> trigger {
        if (connected && !idleConnectionUsable())
            resetSocket();
        if (connected) {
            trans(&httpClient_Connection::sendRequestState);
            return trigger(true);
        }
        reportStatus("Connecting");
        if (socketOps::connect(clientSocket, endpoint.address, endpoint.port) == 0) {
            connected = true;
            trans(&httpClient_Connection::sendRequestState);
            return trigger(true);
        }
        const int code = socketOps::errCode();
        if (!meansLater(code))
            throw std::runtime_error(socketOps::errMsg(code));
        trans(&httpClient_Connection::waitingForConnectionState);
        return trigger(true);
    };
    return runOnFrontRequest(establishSignature, unknownException, nullptr, step);
}

trigger httpClient_Connection::waitingForConnectionState(const message_t &m) {
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &rs) -> trigger {
        std::string error;
        const int state = socketOps::nonblockConnectState(clientSocket, error);
        if (state == 0)
            throw std::runtime_error(error);
        if (state == 2) {
            connected = true;
            trans(&httpClient_Connection::sendRequestState);
            return trigger(true);
        }
        checkIdle(rs);
        return waitOn(true);
    };
    return runOnFrontRequest(waitingSignature, unknownException, "Connect timeout", step);
}

void httpClient_Connection::enterSend() {
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (!rs)
        return;
    rs->startTime = nowMilliseconds();
    rs->lastActivity = rs->startTime;
    rs->requestText = rs->request->buildRequestText();
    rs->bytesSent = 0;
    reportStatus("Sending request");
}

trigger httpClient_Connection::sendRequestState(const message_t &m) {
    if (m == ENTER_MESSAGE)
        enterStep(sendSignature, &httpClient_Connection::enterSend);
    if (m != RUN_MESSAGE)
        return trigger(true);
    const auto step = [&](httpClient_RequestState &rs) -> trigger {
        const std::size_t length = rs.requestText.size();
        const std::size_t sent = static_cast<std::size_t>(rs.bytesSent);
        if (sent == length) {
            trans(&httpClient_Connection::readStatusLineState);
            return trigger(true);
        }
        const std::size_t rest = length - sent;
        const ssize_t n = ::send(clientSocket, rs.requestText.data() + sent, rest, MSG_NOSIGNAL);
        if (n < 0) {
            const int code = socketOps::errCode();
            if (!meansLater(code))
                throw std::runtime_error(socketOps::errMsg(code));
            checkIdle(rs);
        } else if (static_cast<std::size_t>(n) > rest) {
            throw std::runtime_error("Impossible socket send() error");
        } else if (n > 0) {
            rs.bytesSent += static_cast<int>(n);
            rs.lastActivity = nowMilliseconds();
        }
        return waitOn(true);
    };
    return runOnFrontRequest(sendSignature, unknownException, "Timeout", step);
}

trigger httpClient_Connection::requestCompleteState(const message_t &m) {
    if (m != RUN_MESSAGE)
        return trigger(true);
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (rs) {
        if (rs->responseCallback) {
            try {
                rs->responseCallback(rs->request, rs->response, rs->userData);
            } catch (...) {
                // the response was delivered; a callback's own failure is its business
            }
        }
        // The server ends the connection after "close" among the Connection options (a field name in any
        // case), and an HTTP/1.0 one unless it named "keep-alive"; after a 101 it speaks another protocol.
        // Bytes beyond the response, or a framing a peer may read otherwise, mean the stream may be out of
        // step with our requests. In each case the next request gets a fresh connection.
        const httpClient_RequestResponseEntry &response = *rs->response;
        bool close = false, keepAlive = false;
        for (const auto &h : response.headers)
            if (stringUtil::toLower(h.first) == "connection") {
                // Options that are no list of names (a folded line inside them): read as close by some.
                close = close || httpFieldList::hasElement(h.second, "close") || !httpFieldList::isTokenList(h.second);
                keepAlive = keepAlive || httpFieldList::hasElement(h.second, "keep-alive");
            }
        if (close || (response.httpVersion == "HTTP/1.0" && !keepAlive) || response.statusCode == 101 ||
            rs->mixedFraming || static_cast<std::size_t>(rs->parsePosition) < rs->receiveBuffer.size())
            resetSocket();
        requests.popFront();
    }
    trans(&httpClient_Connection::idleState);
    return trigger(true);
}

void httpClient_Connection::enterRequestError() {
    resetSocket();
    refPtr<httpClient_RequestState> rs = frontRequest();
    if (!rs)
        return;
    rs->lastError = lastError;
    rs->attempts += 1;
    if (rs->attempts < rs->maxAttempts) {
        notify(rs->statusCallback, *rs, rs->lastError);
    } else {
        notify(rs->errorCallback, *rs, rs->lastError);
        requests.popFront();
    }
}

trigger httpClient_Connection::requestErrorState(const message_t &m) {
    if (m == ENTER_MESSAGE) {
        try {
            enterRequestError();
        } catch (...) {
            // nothing left to report to: the attempt has failed already
        }
    }
    if (m == RUN_MESSAGE)
        trans(&httpClient_Connection::idleState);
    return trigger(true);
}
