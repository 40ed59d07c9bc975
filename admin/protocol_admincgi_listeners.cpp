// protocol_admincgi::sendListenersPage: a stream's "Listeners and Status" page, or its five-second waiting
// form after an action. One snapshot (records, figures, stream information, a counted stream reference)
// feeds every section; the page holds no lock of its own and builds the whole reply before sending it.
#include "admin/protocol_admincgi.h"

#include "admin/adminListTargets.h"
#include "admin/adminListenerTable.h"
#include "admin/adminPageFrame.h"
#include "admin/streamReference.h"
#include "foundation/monotonicClock.h"
#include "foundation/stringUtil.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <ctime>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

utf8 waitingNotice(const std::string &n) {
    return "<br><table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td "
           "align=\"center\" id=\"counter\"><br>Waiting 5 seconds for any configuration changes to take "
           "effect.<br>If not automatically redirected or do not want to wait, <a href=\"admin.cgi?sid=" +
           utf8(n) + "\">click here.</a><br><br></td></tr></table></tr></table></td></tr></table>";
}

// Its counter is not "i": the server uptime script after it counts in a global "i" of its own.
utf8 countdownScript(const std::string &n) {
    return "<script type=\"text/javascript\" language=\"javascript\">function $(id){return "
           "document.getElementById(id);}var c = 5;function countDown(){c--;if(c > 0){"
           "$('counter').innerHTML = \"<br>Waiting \"+c+\" seconds for any configuration changes to take "
           "effect.<br>If not automatically redirected or do not want to wait, <a href=\\\"admin.cgi?sid=" +
           utf8(n) + "\\\">click here.</a><br><br>\";}}setInterval(countDown,1000);</script>";
}

} // namespace

void protocol_admincgi::sendListenersPage(unsigned long sid, int waiting, timeSliceResult &result) {
    // The snapshot, in this order; the reference is given back once the reply is queued, or on a throw.
    std::vector<stats::clientData_t> records;
    stats::getClientData(sid, records);
    listenerFigures figures;
    stats::getStats(sid, figures.listeners, figures.averageListenTime, figures.connects, figures.newListeners,
                    figures.peak, figures.unique, figures.hits, false);
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    const streamReference stream(sid, m_logPrefix);

    const std::string n = stringUtil::tos(sid);
    const utf8 refresh = waiting ? adminPageFrame::refreshElement(5, "admin.cgi?sid=" + utf8(n)) : utf8();
    utf8 body = adminPageFrame::top("Listeners and Status", adminPageFrame::variant::stream, sid,
                                    credentialRights(sid), refresh);

    long streamUptime = 0;
    if (waiting) {
        body += waitingNotice(n);
    } else {
        const rights have = credentialRights(sid);
        body += adminListenerTable::build(
            sid, records, figures.listeners, figures.unique, monotonicClock::seconds(), actionTokenQuery(),
            {adminListTargets::opensBanList(sid, have), adminListTargets::opensRipList(sid, have)});
        streamUptime =
            appendStreamInformation(body, sid, info, extra, figures, stream.get(), actionTokenQuery());
    }
    body += "</body></html>";

    if (waiting)
        body += countdownScript(n);
    if (extra.sourceConnected)
        body += getStreamUptimeScript(sid, streamUptime);
    body += getUptimeScript(false);

    sendAdminPage(body, true, result);
}
