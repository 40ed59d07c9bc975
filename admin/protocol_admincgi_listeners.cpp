// protocol_admincgi::sendListenersPage: a stream's "Listeners and Status" page, or its five-second waiting
// form after an action. One snapshot (records, figures, stream information, a counted stream reference)
// feeds every section; the page holds no lock of its own. Its listener table is written a share per slice,
// so a stream with thousands of listeners does not hold the worker; the reply is sent once it is whole.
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
#include <memory>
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
    // The snapshot, in this order; the reference is given back once the page's text around the table is
    // made, or on a throw.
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
    // The page is the text before the table, the table, and the text after it. The table alone grows with
    // the listeners: it is written a share at a time.
    auto before = std::make_shared<utf8>(adminPageFrame::top(
        "Listeners and Status", adminPageFrame::variant::stream, sid, credentialRights(sid), refresh));
    auto after = std::make_shared<utf8>();
    std::shared_ptr<adminListenerTable::writer> table;

    long streamUptime = 0;
    if (waiting) {
        *before += waitingNotice(n);
    } else {
        const rights have = credentialRights(sid);
        table = std::make_shared<adminListenerTable::writer>(
            sid, std::move(records), figures.listeners, figures.unique, monotonicClock::seconds(),
            actionTokenQuery(),
            adminListenerTable::listLinks{adminListTargets::opensBanList(sid, have),
                                          adminListTargets::opensRipList(sid, have)});
        streamUptime =
            appendStreamInformation(*after, sid, info, extra, figures, stream.get(), actionTokenQuery());
    }
    *after += "</body></html>";

    if (waiting)
        *after += countdownScript(n);
    if (extra.sourceConnected)
        *after += getStreamUptimeScript(sid, streamUptime);
    *after += getUptimeScript(false);

    sendSlicedReply(
        utf8(adminPageFrame::replyHead),
        [before, table, after](utf8 &body, std::size_t share) {
            if (!before->empty()) {
                body += *before;
                before->clear();
            }
            if (table && !table->writeSome(body, share))
                return false;
            body += *after;
            return true;
        },
        true, result);
}
