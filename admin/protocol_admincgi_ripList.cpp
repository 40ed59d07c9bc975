// protocol_admincgi's reserved list: "ripip"/"ripdst" reserve an address or host name, "unripdst" frees it,
// "viewrip" shows the list with its two add forms. Each change also moves the reserved mark of the listeners
// already connected from that address. No list lock is held here; each list operation locks on its own. A
// name is looked up before the change runs (withHostAnswers), never on the worker.
#include "admin/protocol_admincgi.h"

#include "admin/adminListPage.h"
#include "admin/adminListTargets.h"
#include "config/config.h"
#include "foundation/ktqxml.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "streams/listAddress.h"
#include "streams/ripList.h"
#include "streams/stats.h"

#include <string>
#include <vector>

using uniString::utf8;

namespace {

constexpr const char *viewRip = "&mode=viewrip";

void saveRipList(unsigned long listSid) {
    const config &cfg = globalConfig();
    if (!cfg.saveRipListOnExit())
        return;
    ripListInstance.save(listSid ? cfg.stream_ripFile(listSid) : cfg.ripFile(), listSid);
}

// Listeners are recorded by their dotted address, so a host-name entry marks them through the address the
// list resolved it to when it was added (no second lookup, which could answer differently).
utf8 listenerAddressOf(const ripList::rip_t &entry) {
    return entry.resolvedAddress.empty() ? entry.address : entry.resolvedAddress;
}

std::vector<ripList::rip_t> entriesOf(unsigned long listSid) {
    std::vector<ripList::rip_t> out;
    ripListInstance.getList(out, listSid);
    return out;
}

bool sameEntry(const ripList::rip_t &a, const ripList::rip_t &b) {
    return a.address == b.address && a.resolvedAddress == b.resolvedAddress;
}

} // namespace

void protocol_admincgi::addReserved(unsigned long sid, const utf8 &text, const utf8 &fallback,
                                    const utf8 &refererTail, timeSliceResult &result) {
    const auto change = [sid, text, fallback](const listAddress::hostAnswers &answers) {
        const unsigned long listSid = adminListTargets::ripListStream(sid);
        const std::string list = listAddress::listName(listSid);
        if (ripListInstance.find(text, listSid)) {
            logInfo("[RIP] `" + logSafeText(text.toStdString()) + "' already in the " + list + " rip list");
            return;
        }
        utf8 added = text;
        bool done = ripListInstance.add(text, listSid, true, answers);
        if (!done && !fallback.empty()) {
            added = fallback;
            done = ripListInstance.add(fallback, listSid, false, answers); // a refused fallback throws
        }
        if (!done) { // nothing to fall back on: no entry, the same redirect
            logError("[RIP] Invalid IP specified - `" + logSafeText(text.toStdString()) + "'");
            return;
        }
        logInfo("[RIP] Added `" + logSafeText(added.toStdString()) + "' to " + list + " rip list");
        saveRipList(listSid);
        // The entry just appended: the last one holding the text.
        const std::vector<ripList::rip_t> entries = entriesOf(listSid);
        utf8 marked = added;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->address == added) {
                marked = listenerAddressOf(*it);
                break;
            }
        stats::updateRipClients(listSid, marked, true);
    };
    runListChange({sid, refererTail, viewRip, change, nullptr}, result);
}

void protocol_admincgi::removeReserved(unsigned long sid, const utf8 &text, const utf8 &fallback,
                                       const utf8 &refererTail, timeSliceResult &result) {
    const auto change = [sid, text, fallback](const listAddress::hostAnswers &answers) {
        const unsigned long listSid = adminListTargets::ripListStream(sid);
        const std::string list = listAddress::listName(listSid);
        // The entries before and after tell which one went, and so which listeners lose their mark.
        const std::vector<ripList::rip_t> before = entriesOf(listSid);
        utf8 removed = text;
        bool done = ripListInstance.remove(text, listSid, false, answers);
        if (!done && !fallback.empty()) {
            removed = fallback;
            done = ripListInstance.remove(fallback, listSid, false, answers);
        }
        if (!done) {
            logInfo("[RIP] Unable to remove `" + logSafeText(text.toStdString()) + "' from " + list +
                    " rip list");
            return;
        }
        logInfo("[RIP] Removed `" + logSafeText(removed.toStdString()) + "' from " + list + " rip list");
        saveRipList(listSid);
        const std::vector<ripList::rip_t> after = entriesOf(listSid);
        utf8 unmarked = removed;
        for (std::size_t i = 0; i < before.size(); ++i)
            if (i >= after.size() || !sameEntry(before[i], after[i])) {
                unmarked = listenerAddressOf(before[i]);
                break;
            }
        // Another entry of the list (a host name and its address, say) still reserves them.
        if (!ripListInstance.find(unmarked, listSid))
            stats::updateRipClients(listSid, unmarked, false);
    };
    runListChange({sid, refererTail, viewRip, change, nullptr}, result);
}

void protocol_admincgi::sendReservedListPage(unsigned long sid, timeSliceResult &result) {
    const std::vector<ripList::rip_t> entries = entriesOf(adminListTargets::ripListStream(sid));
    const std::string sidText = stringUtil::tos(sid);

    std::string content = adminListPage::layoutOpen;
    if (entries.empty()) {
        content += "<b>&nbsp;No Reserved Entries</b><br>";
    } else {
        content += "<b>&nbsp;Reserved Entry List:</b><ol>";
        for (const ripList::rip_t &e : entries) {
            // Items stay unclosed, as the list has always been written.
            content += "<li><b>" + ktqxml::escapeXML(e.address.toStdString()).toStdString() + "</b>";
            if (!e.resolvedAddress.empty())
                content += " (" + ktqxml::escapeXML(e.resolvedAddress.toStdString()).toStdString() + ")";
            content += " - <a href=\"/admin.cgi?sid=" + sidText +
                       "&mode=unripdst&ripdst=" + urlUtils::escapeURI_RFC3986(e.address.toStdString()) +
                       actionTokenQuery().toStdString() + "\">remove</a>";
        }
        content += "</ol>";
    }
    content += "</td>";

    const std::string ipFields =
        adminListPage::textField("ip1", 3, 3) + "." + adminListPage::textField("ip2", 3, 3) + "." +
        adminListPage::textField("ip3", 3, 3) + "." + adminListPage::textField("ip4", 3, 3);
    const std::string token = actionToken().toStdString();
    content += adminListPage::formCell({true, "Reserve&nbsp;Connection Slot by IP", "Enter the IP address:",
                                        "(example 127.0.0.1)", "ripip", sid, ipFields, "Reserve IP", token});
    content += adminListPage::formCell({false, "Reserve Connection Slot by Host",
                                        "Enter the hostname:", "(example radio.example.org)", "ripip", sid,
                                        adminListPage::textField("host", 30, 256), "Reserve Host", token});
    content += adminListPage::layoutClose;

    sendAdminPage(adminListPage::page("Reserved List", sid, credentialRights(sid), content), false, result);
}
