// webClient, the time of one attempt: yptimeout counts from the attempt's start (the lookup and connect, or
// the send on a kept connection) and bounds every phase after it, so a server that drips bytes or never
// answers holds the queue for one yptimeout at most. Failures name the phase they struck in.
#include "directory/webClient.h"

#include "directory/webClientClock.h"
#include "foundation/exceptions.h"
#include "foundation/stringUtil.h"

#include <algorithm>

using uniString::utf8;

void webClient::beginAttempt() {
    if (m_attemptStarted == 0)
        m_attemptStarted = static_cast<long>(webClientClock::now());
}

webClient::phase webClient::currentPhase() const {
    // The head is read from its status line on: once a code has been read, the lines are the head's.
    if (m_phase == phase::statusLine && m_response.code != 0)
        return phase::head;
    return m_phase;
}

const char *webClient::phaseText() const {
    switch (currentPhase()) {
    case phase::connect:
        return "connecting";
    case phase::send:
        return "sending the request";
    case phase::statusLine:
        return "waiting for the status line";
    case phase::head:
        return "waiting for the response head";
    case phase::body:
        return "waiting for the response body";
    }
    return "working";
}

void webClient::checkAttemptTime() const {
    const long now = static_cast<long>(webClientClock::now());
    const long elapsed = now - m_attemptStarted;
    if (elapsed < timeoutLimit())
        return;
    const utf8 times = "(" + stringUtil::tos(now) + " " + stringUtil::tos(m_attemptStarted) + " [" +
                       stringUtil::tos(elapsed) + "] )";
    // The body keeps the wording its time-out has always had, with the phase added.
    if (currentPhase() == phase::body)
        throwEx<retry_exception>(m_logPrefix + "Timeout waiting for data " + times +
                                 " in the response body.");
    throwEx<retry_exception>(m_logPrefix + "Timeout " + phaseText() + " " + times);
}

int webClient::attemptSecondsLeft() const {
    const long elapsed = static_cast<long>(webClientClock::now()) - m_attemptStarted;
    return static_cast<int>(std::max(1L, timeoutLimit() - elapsed));
}

runnable::timeSliceResult webClient::capped(timeSliceResult r) const {
    if (!r.runAgainNow)
        r.timeoutSeconds =
            r.timeoutSeconds > 0 ? std::min(r.timeoutSeconds, attemptSecondsLeft()) : attemptSecondsLeft();
    return r;
}

void webClient::rethrowStepFailure(const std::exception &e) const {
    const utf8 text(e.what());
    if (!text.empty())
        throw retry_exception(e.what());
    // The shared steps end quietly on a closed or broken connection and on their own time-out.
    checkAttemptTime();
    throwEx<retry_exception>(m_logPrefix + "Connection lost " + phaseText() + ".");
}
