// adminListenerTable: the listener table's head, rows and "Kick All" row. Host names and user agents are
// escaped here; addresses go into links RFC 3986 escaped, kick values (unique ids, addresses) as they are.
#include "admin/adminListenerTable.h"

#include "admin/protocol_admincgi.h"
#include "foundation/stringUtil.h"
#include "foundation/urlUtils.h"
#include "service/textHelpers.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

using uniString::utf8;

namespace {

const char *const italic = " style=\"font-style:italic;\"";
const char *const groupKickOpen = "<td^>"; // a group's kick cell, settled once the group's size is known
const char *const groupKickClose = "</td^>";

struct tableContext {
    std::string sid;
    time_t now;
    utf8 tokenQuery;
    adminListenerTable::listLinks shown;
};

// Only these two: other 127/8 addresses are ordinary peers here.
bool isLocal(const utf8 &address) { return address == "127.0.0.1" || address == "127.0.1.1"; }

utf8 addressText(const utf8 &hostName, const utf8 &address) {
    if (hostName == address)
        return address;
    return hostName.escapeXML() + " (" + address + ")";
}

utf8 agentCell(const stats::clientData_t &record) {
    return "<td style=\"max-width:0;\">" + record.userAgent.escapeXML() + " " +
           protocol_admincgi::getClientIcon(static_cast<unsigned>(record.type)) + "</td>";
}

utf8 durationCell(const tableContext &c, time_t connectTime) {
    // A clock stepped back makes the age negative: shown as just connected, not as a huge number.
    const time_t age = c.now > connectTime ? c.now - connectTime : 0;
    const utf8 text = durationString(age);
    return "<td>" + (text.empty() ? utf8("Starting...") : text) + "</td>";
}

utf8 uidText(uint32_t uid) { return utf8(stringUtil::tos(static_cast<int32_t>(uid))); }

utf8 kickLink(const tableContext &c, const utf8 &kickValue) {
    return "<a href=\"/admin.cgi?sid=" + c.sid + "&mode=kickdst&kickdst=" + kickValue + c.tokenQuery +
           "\">Kick</a>";
}

// Ban IP, Ban Subnet and Reserve Client cell contents, each "N/A" for a local address.
struct addressLinks {
    utf8 banIP, banSubnet, reserve;
};

addressLinks linksFor(const tableContext &c, const utf8 &hostName, const utf8 &address, bool reserved,
                      const utf8 &kickValue) {
    if (isLocal(address))
        return {"N/A", "N/A", "N/A"};
    const utf8 escapedAddress(urlUtils::escapeURI_RFC3986(address.toStdString()));
    const utf8 ban = "<a href=\"/admin.cgi?sid=" + c.sid + "&mode=bandst&bandst=" + escapedAddress;
    addressLinks links;
    links.banIP = ban + "&banmsk=255&kickdst=" + kickValue + c.tokenQuery + "\">Ban</a>";
    links.banSubnet = ban + "&banmsk=0&kickdst=" + kickValue + c.tokenQuery + "\">Ban </a>";
    const bool resolved = !(hostName == address);
    links.reserve =
        "<a href=\"/admin.cgi?sid=" + c.sid + "&mode=" + (reserved ? "unripdst" : "ripdst") +
        "&ripdst=" + (resolved ? utf8(urlUtils::escapeURI_RFC3986(hostName.toStdString())) : escapedAddress);
    if (resolved)
        links.reserve += "&ripdstraw=" + escapedAddress;
    links.reserve += c.tokenQuery + "\">" + utf8(reserved ? "Unreserve" : "Reserve") + "</a>";
    // A link the credential does not open would only answer 401.
    if (!c.shown.ban)
        links.banIP = links.banSubnet = "N/A";
    if (!c.shown.reserve)
        links.reserve = "N/A";
    return links;
}

utf8 tableHead(bool grouped) {
    utf8 head =
        "<br><div style=\"overflow:auto;max-height:500px;\"><table class=\"en\" "
        "style=\"border:0;text-align:center;word-wrap:break-word;\" cellpadding=\"3\" cellspacing=\"0\" "
        "width=\"100%\" align=\"center\"><col width=\"15%\"><col width=\"50%\"><col width=\"15%\"><tr><td "
        "colspan=\"8\" class=\"inp\" style=\"padding: 2px 0px;\">Current Listener List</td></tr><tr "
        "class=\"tll\"><td>Client<br>Address</td><td>User Agent<br>(Type)</td><td>Connected<br>Duration</td>";
    if (grouped)
        head += "<td>Kick<br>Client</td>";
    head += "<td>Kick<br>IP</td><td>Ban<br>IP</td><td>Ban<br>Subnet</td><td>Reserve<br>Client</td></tr>";
    return head;
}

unsigned flatRows(const tableContext &c, const std::vector<stats::clientData_t> &records, utf8 &table) {
    unsigned rows = 0;
    for (const stats::clientData_t &r : records) {
        if (r.kicked)
            continue;
        const utf8 uid = uidText(r.uid);
        const addressLinks links = linksFor(c, r.hostName, r.address, r.reserved, uid);
        table += utf8("<tr") + (r.reserved || isLocal(r.address) ? italic : "") + "><td>" +
                 addressText(r.hostName, r.address) + "</td>" + agentCell(r) +
                 durationCell(c, r.connectTime) + "<td>" + kickLink(c, uid) + "</td><td>" + links.banIP +
                 "</td><td>" + links.banSubnet + "</td><td>" + links.reserve + "</td></tr>";
        ++rows;
    }
    return rows;
}

void replaceAll(utf8 &text, const utf8 &from, const utf8 &to) {
    for (utf8::size_type at = text.find(from); at != utf8::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

unsigned groupedRows(const tableContext &c, const std::vector<stats::clientData_t> &records, utf8 &table) {
    std::map<utf8, stats::uniqueClientData_t> byAddress;
    for (const stats::clientData_t &r : records) {
        if (r.kicked)
            continue;
        auto found = byAddress.find(r.address);
        if (found == byAddress.end()) {
            stats::uniqueClientData_t group;
            group.connectTime = static_cast<int32_t>(r.connectTime);
            group.hostName = r.hostName;
            group.address = r.address;
            group.listenerCount = 1;
            found = byAddress.emplace(r.address, group).first;
        } else {
            // Closes the previous listener's row and opens this one's.
            found->second.rowText +=
                utf8("</tr><tr") + (r.reserved || isLocal(r.address) ? italic : "") + ">";
            ++found->second.listenerCount;
        }
        stats::uniqueClientData_t &group = found->second;
        group.rowText += agentCell(r) + durationCell(c, r.connectTime);
        group.anyReserved = group.anyReserved || r.reserved;
        group.rowText += groupKickOpen + kickLink(c, uidText(r.uid)) +
                         (group.listenerCount == 1 ? groupKickClose : "</td>");
    }

    std::vector<stats::uniqueClientData_t> groups;
    groups.reserve(byAddress.size());
    for (auto &entry : byAddress)
        groups.push_back(std::move(entry.second));
    std::sort(groups.begin(), groups.end(), protocol_admincgi::sortByConnectTime);

    unsigned rows = 0;
    for (stats::uniqueClientData_t &g : groups) {
        const unsigned n = g.listenerCount;
        const utf8 span = n > 1 ? " rowspan=\"" + utf8(stringUtil::tos(n)) + "\"" : utf8();
        replaceAll(g.rowText, groupKickOpen, n == 1 ? "<td colspan=\"2\">" : "<td>");
        // A lone listener's kick cell covers both kick columns; a group adds the address-wide kick.
        utf8 addressWide = "</td>";
        if (n > 1)
            addressWide += "<td" + span + ">" + kickLink(c, g.address) + "</td>";
        const addressLinks links = linksFor(c, g.hostName, g.address, g.anyReserved, g.address);
        addressWide += "<td" + span + ">" + links.banIP + "</td><td" + span + ">" + links.banSubnet +
                       "</td><td" + span + ">" + links.reserve + "</td>";
        replaceAll(g.rowText, groupKickClose, addressWide);
        table += utf8("<tr") + (g.anyReserved || isLocal(g.address) ? italic : "") + "><td" + span + ">" +
                 addressText(g.hostName, g.address) + "</td>" + g.rowText;
        rows += n;
    }
    return rows;
}

} // namespace

namespace adminListenerTable {

utf8 build(unsigned long sid, const std::vector<stats::clientData_t> &records, unsigned listeners,
           unsigned unique, time_t now, const utf8 &tokenQuery, listLinks shown) {
    if (records.empty())
        return utf8();
    const tableContext c{stringUtil::tos(sid), now, tokenQuery, shown};
    const bool grouped = listeners != unique;
    utf8 table = tableHead(grouped);
    const unsigned rows = grouped ? groupedRows(c, records, table) : flatRows(c, records, table);
    if (rows == 0)
        return utf8();
    if (rows > 1)
        table += utf8("<tr><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td "
                      "style=\"border:0;\"></td><td") +
                 (grouped ? " colspan=\"2\"" : "") + "><a href=\"/admin.cgi?sid=" + c.sid +
                 "&mode=kickdst&kickdst=all" + c.tokenQuery + "\"><b>Kick All</b></a></td></tr>";
    table += "</table></div>";
    return table;
}

} // namespace adminListenerTable
