// adminListenerTable: the listener table's head, rows and "Kick All" row, each row written once in its place
// (a group's size is known before its first row). Host names and user agents are escaped here; addresses go
// into links RFC 3986 escaped, kick values (unique ids, addresses) as they are.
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

// What every row reads: the writer's own values, by reference.
struct tableContext {
    const std::string &sid;
    time_t now;
    const utf8 &tokenQuery;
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

} // namespace

namespace adminListenerTable {

writer::writer(unsigned long sid, std::vector<stats::clientData_t> records, unsigned listeners,
               unsigned unique, time_t now, const utf8 &tokenQuery, listLinks shown)
    : m_sid(stringUtil::tos(sid)), m_records(std::move(records)), m_now(now), m_tokenQuery(tokenQuery),
      m_shown(shown), m_grouped(listeners != unique) {
    for (const stats::clientData_t &r : m_records)
        m_rows += r.kicked ? 0 : 1;
    if (!m_grouped || m_rows == 0)
        return;
    // Each address's records chained in snapshot order, so the rows are written as they come, once.
    std::map<utf8, std::size_t> byAddress; // address -> its group
    std::vector<std::size_t> last;         // each group's last record so far
    m_next.assign(m_records.size(), m_records.size());
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        const stats::clientData_t &r = m_records[i];
        if (r.kicked)
            continue;
        const auto found = byAddress.emplace(r.address, m_groups.size());
        if (found.second) {
            group g;
            g.figures.connectTime = static_cast<int32_t>(r.connectTime);
            g.figures.hostName = r.hostName;
            g.figures.address = r.address;
            g.first = i;
            m_groups.push_back(std::move(g));
            last.push_back(i);
        } else {
            m_next[last[found.first->second]] = i;
            last[found.first->second] = i;
        }
        stats::uniqueClientData_t &figures = m_groups[found.first->second].figures;
        ++figures.listenerCount;
        figures.anyReserved = figures.anyReserved || r.reserved;
    }
    std::sort(m_groups.begin(), m_groups.end(), [](const group &a, const group &b) {
        return protocol_admincgi::sortByConnectTime(a.figures, b.figures);
    });
    if (!m_groups.empty())
        m_record = m_groups.front().first;
}

void writer::put(utf8 &out, const utf8 &text) {
    // A page that grows copies what it held: counted, for that is where a quadratic build would show.
    if (out.size() + text.size() > out.capacity())
        m_moved += out.size();
    out += text;
    m_moved += text.size();
}

void writer::writeRow(utf8 &out) {
    const tableContext c{m_sid, m_now, m_tokenQuery, m_shown};
    if (!m_grouped) {
        const stats::clientData_t &r = m_records[m_record];
        const utf8 uid = uidText(r.uid);
        const addressLinks links = linksFor(c, r.hostName, r.address, r.reserved, uid);
        put(out, utf8("<tr") + (r.reserved || isLocal(r.address) ? italic : "") + "><td>" +
                     addressText(r.hostName, r.address) + "</td>" + agentCell(r) +
                     durationCell(c, r.connectTime) + "<td>" + kickLink(c, uid) + "</td><td>" + links.banIP +
                     "</td><td>" + links.banSubnet + "</td><td>" + links.reserve + "</td></tr>");
        ++m_record;
        return;
    }
    const group &g = m_groups[m_group];
    const stats::uniqueClientData_t &f = g.figures;
    const stats::clientData_t &r = m_records[m_record];
    const unsigned n = f.listenerCount;
    if (m_record == g.first) {
        // The group's first row: the address, this listener's cells, then the address-wide cells spanning
        // the group's rows. A lone listener's kick cell covers both kick columns.
        const utf8 span = n > 1 ? " rowspan=\"" + utf8(stringUtil::tos(n)) + "\"" : utf8();
        utf8 row = utf8("<tr") + (f.anyReserved || isLocal(f.address) ? italic : "") + "><td" + span + ">" +
                   addressText(f.hostName, f.address) + "</td>" + agentCell(r) +
                   durationCell(c, r.connectTime) + (n == 1 ? "<td colspan=\"2\">" : "<td>") +
                   kickLink(c, uidText(r.uid)) + "</td>";
        if (n > 1)
            row += "<td" + span + ">" + kickLink(c, f.address) + "</td>";
        const addressLinks links = linksFor(c, f.hostName, f.address, f.anyReserved, f.address);
        row += "<td" + span + ">" + links.banIP + "</td><td" + span + ">" + links.banSubnet + "</td><td" +
               span + ">" + links.reserve + "</td>";
        put(out, row);
    } else {
        // Closes the previous listener's row and opens this one's.
        put(out, utf8("</tr><tr") + (r.reserved || isLocal(r.address) ? italic : "") + ">" + agentCell(r) +
                     durationCell(c, r.connectTime) + "<td>" + kickLink(c, uidText(r.uid)) + "</td>");
    }
    m_record = m_next[m_record];
    if (m_record == m_records.size() && ++m_group < m_groups.size())
        m_record = m_groups[m_group].first;
}

void writer::writeEnd(utf8 &out) {
    if (m_rows > 1)
        put(out, utf8("<tr><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td "
                      "style=\"border:0;\"></td><td") +
                     (m_grouped ? " colspan=\"2\"" : "") + "><a href=\"/admin.cgi?sid=" + m_sid +
                     "&mode=kickdst&kickdst=all" + m_tokenQuery + "\"><b>Kick All</b></a></td></tr>");
    put(out, "</table></div>");
}

bool writer::writeSome(utf8 &out, std::size_t share) {
    if (m_complete)
        return true;
    // Every record has a pending kick: no table at all, not even its head.
    if (m_rows == 0)
        return m_complete = true;
    const std::size_t stop = out.size() + share;
    if (!m_started) {
        put(out, tableHead(m_grouped));
        m_started = true;
    }
    const auto rowsLeft = [this] {
        if (m_grouped)
            return m_group < m_groups.size();
        while (m_record < m_records.size() && m_records[m_record].kicked)
            ++m_record;
        return m_record < m_records.size();
    };
    while (rowsLeft()) {
        if (out.size() >= stop)
            return false;
        writeRow(out);
    }
    writeEnd(out);
    return m_complete = true;
}

utf8 build(unsigned long sid, const std::vector<stats::clientData_t> &records, unsigned listeners,
           unsigned unique, time_t now, const utf8 &tokenQuery, listLinks shown) {
    utf8 table;
    writer w(sid, records, listeners, unique, now, tokenQuery, shown);
    w.writeSome(table, static_cast<std::size_t>(-1) / 2);
    return table;
}

} // namespace adminListenerTable
