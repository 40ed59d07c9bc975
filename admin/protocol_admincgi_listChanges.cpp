// protocol_admincgi's ban and reserved list changes as a request makes them: the refusal and return targets,
// and the host-name lookups a change needs, which go to the resolver while the request waits in a state of
// its own, polled like a connect in progress, so the worker never waits for a resolver.
#include "admin/protocol_admincgi.h"

#include "admin/adminListTargets.h"
#include "foundation/httpRedirect.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/systemLogger.h"
#include "service/lookupWait.h"

#include <exception>
#include <string>
#include <utility>

using uniString::utf8;

void protocol_admincgi::runListChange(listChange c, timeSliceResult &result) {
    utf8 target;
    try {
        c.change(m_hostAnswers);
        target = adminListTargets::afterAction(c.sid, c.refererTail, c.listMode);
    } catch (const listAddress::unanswered &u) {
        // Thrown before the change touched anything, so running it again from its start is safe.
        m_lookupHost = u.host();
        m_lookup = nameResolver::forward(m_lookupHost, 0);
        m_lookupStarted = monotonicClock::seconds();
        m_listChange = std::move(c);
        m_state = &protocol_admincgi::state_AwaitAddress;
        result.runAgainNow = true;
        return;
    } catch (const std::exception &e) {
        target = adminListTargets::afterRefusal(c.sid, c.refererTail, c.listMode);
        logError(logSafeText(std::string(e.what())));
    }
    if (c.then)
        c.then();
    sendMessageAndClose(httpRedirect(target, gzipAccepted()), result);
}

runnable::timeSliceResult protocol_admincgi::state_AwaitAddress() {
    std::string dotted;
    if (!m_lookup->ready()) {
        const long elapsed = monotonicClock::seconds() - m_lookupStarted;
        const long limit = hostLookupLimitSeconds();
        if (elapsed < limit)
            return lookupWait(*m_lookup, limit - elapsed);
        // Out of time: as a lookup that found nothing (it still ends on the resolver, unheard).
    } else {
        dotted = m_lookup->result().text;
    }
    m_lookup.reset();
    m_hostAnswers.answer(m_lookupHost, dotted);
    m_lastActivity = monotonicClock::seconds();
    timeSliceResult result;
    runListChange(std::move(m_listChange), result);
    return result;
}
