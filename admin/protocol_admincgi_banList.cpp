// protocol_admincgi's ban list: "bandst"/"banip" add a ban, "unbandst" removes one, "viewban" shows the list
// with its two add forms. The outcome goes to the log only; the reply is always a redirect or the page.
// No list lock is held here: the find and the add are two list operations, each locking on its own. A name is
// looked up before the change runs (withHostAnswers), never on the worker.
#include "admin/protocol_admincgi.h"

#include "admin/adminListPage.h"
#include "admin/adminListTargets.h"
#include "config/config.h"
#include "foundation/ktqxml.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "streams/banList.h"
#include "streams/listAddress.h"

#include <string>
#include <vector>

using uniString::utf8;

namespace {

constexpr const char *viewBan = "&mode=viewban";

// Rewrites the changed list's file while saving is on; a failed save is the list's own ERROR line.
void saveBanList(unsigned long listSid) {
    const config &cfg = globalConfig();
    if (!cfg.saveBanListOnExit())
        return;
    banListInstance.save(listSid ? cfg.stream_banFile(listSid) : cfg.banFile(), listSid);
}

} // namespace

void protocol_admincgi::addBan(unsigned long sid, const utf8 &address, int mask, const utf8 &refererTail,
                               timeSliceResult &result) {
    const auto change = [sid, address, mask](const listAddress::hostAnswers &answers) {
        const unsigned long listSid = adminListTargets::banListStream(sid);
        const std::string list = listAddress::listName(listSid);
        // The mask travels as the int the query gave; the list reads it as unsigned, so -1 is 4294967295.
        const unsigned int listMask = static_cast<unsigned int>(mask);
        const std::string shown = logSafeText(address.toStdString());
        if (banListInstance.find(address, listMask, listSid, answers)) {
            logInfo("[BAN] `" + shown + "' already in the " + list + " ban list");
        } else {
            banListInstance.add(address, listMask, utf8(), listSid, answers);
            logInfo("[BAN] Added `" + shown + "/" + stringUtil::tos(listMask) + "' to " + list + " ban list");
            saveBanList(listSid);
        }
    };
    // The kicks follow every outcome, so a ban link on the Listeners page always drops its listener. "all"
    // is not the whole stream here: it reads as the id 0, which no listener has.
    const auto kicks = [this, sid] {
        const utf8 kickList = queryValue("kickdst");
        if (!kickList.empty())
            kickListedClients(sid, kickList == "all" ? utf8("0") : kickList);
    };
    runListChange({sid, refererTail, viewBan, change, kicks}, result);
}

void protocol_admincgi::removeBan(unsigned long sid, const utf8 &address, int mask, const utf8 &refererTail,
                                  timeSliceResult &result) {
    const auto change = [sid, address, mask](const listAddress::hostAnswers &answers) {
        const unsigned long listSid = adminListTargets::banListStream(sid);
        const std::string list = listAddress::listName(listSid);
        const unsigned int listMask = static_cast<unsigned int>(mask);
        const std::string shown = logSafeText(address.toStdString());
        if (banListInstance.remove(address, listMask, listSid, false, answers)) {
            logInfo("[BAN] Removed `" + shown + "/" + stringUtil::tos(listMask) + "' from " + list +
                    " ban list");
            saveBanList(listSid);
        } else {
            logInfo("[BAN] Unable to remove `" + shown + "' from " + list + " ban list");
        }
    };
    runListChange({sid, refererTail, viewBan, change, nullptr}, result);
}

void protocol_admincgi::sendBanListPage(unsigned long sid, timeSliceResult &result) {
    std::vector<banList::ban_t> entries;
    banListInstance.getList(entries, adminListTargets::banListStream(sid));
    const std::string sidText = stringUtil::tos(sid);

    std::string content = adminListPage::layoutOpen;
    if (entries.empty()) {
        content += "<b>&nbsp;No Banned Entries</b><br>";
    } else {
        content += "<b>&nbsp;Ban Entry List:</b><ol>";
        for (const banList::ban_t &e : entries) {
            // Items stay unclosed, as the list has always been written.
            content += "<li><b>" + ktqxml::escapeXML(e.address.toStdString()).toStdString() + "</b>";
            if (!e.comment.empty())
                content += " : <b>" + ktqxml::escapeXML(e.comment.toStdString()).toStdString() + "</b>";
            content += std::string(" - ") + (e.mask == 255 ? "Single&nbsp;IP" : "Subnet") +
                       "&nbsp;ban&nbsp;-&nbsp;<a href=\"/admin.cgi?sid=" + sidText +
                       "&mode=unbandst&bandst=" + urlUtils::escapeURI_RFC3986(e.address.toStdString()) +
                       "&banmsk=" + stringUtil::tos(e.mask) + actionTokenQuery().toStdString() +
                       "\">remove</a>";
        }
        content += "</ol>";
    }
    content += "</td>";

    const std::string ipFields =
        adminListPage::textField("ip1", 3, 3) + "." + adminListPage::textField("ip2", 3, 3) + "." +
        adminListPage::textField("ip3", 3, 3) + "." + adminListPage::textField("ip4", 3, 3);
    const std::string token = actionToken().toStdString();
    content += adminListPage::formCell(
        {true, "Ban a Single IP", "Enter&nbsp;the&nbsp;IP&nbsp;address:", "(example 127.0.0.1)", "banip", sid,
         ipFields + adminListPage::hiddenField("banmsk", "255"), "Ban Single IP", token});
    const std::string subnetFields = adminListPage::textField("ip1", 1, 3) + "." +
                                     adminListPage::textField("ip2", 1, 3) + "." +
                                     adminListPage::textField("ip3", 1, 3) + ".0-255";
    content += adminListPage::formCell(
        {false, "Ban an Entire Subnet", "Enter the Subnet address:", "(example 255.255.255)", "banip", sid,
         subnetFields + adminListPage::hiddenField("ip4", "0") + adminListPage::hiddenField("banmsk", "0"),
         "Ban Whole Subnet", token});
    content += adminListPage::layoutClose;

    // The list pages write "Content-Length:" without a blank.
    sendAdminPage(adminListPage::page("Ban List", sid, credentialRights(sid), content), false, result);
}
