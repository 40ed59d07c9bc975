// bandwidthReport: the figures table of the bandwidth reports and its two text forms.
#include "admin/bandwidthReport.h"

#include "service/serverInfo.h"

#include <algorithm>
#include <cstdio>

using uniString::utf8;

namespace bandwidthReport {

namespace {

// Gathers the server's traffic counters into one nested table and turns single numbers into
// display text. A constant table ties each heading and row to an element name and a counter; read
// walks it and fills a figures value with the current amounts. formatByteCount and perDayEstimate
// work on plain numbers, the second building its text with the first. The constant table is the
// one thing shared between calls, so they may come in any order.
struct rowDef {
    const char *label;
    const char *element;
    bandWidth::usageType_t kind;
};
struct groupDef {
    const char *title;
    const char *element;
    bandWidth::usageType_t kind;
    std::vector<rowDef> rows;
};

using B = bandWidth::usageType_t;
// Built once, on the first call, and constant afterwards. The order of entries here is the order
// of groups and rows in the result. Titles may hold HTML entities, so escaping them again would
// show the entity's text.
const std::vector<groupDef> &groupTable() {
    static const std::vector<groupDef> table = {
        {"Total Client Data Sent",
         "CLIENTSENT",
         B::CLIENT_SENT,
         {{"v2 Client(s)", "V2", B::CLIENT_V2_SENT}, {"v1 Client(s)", "V1", B::CLIENT_V1_SENT}}},
        {"Total Source Data Received",
         "SOURCERECV",
         B::SOURCE_RECV,
         {{"v2 Source(s)", "V2", B::SOURCE_V2_RECV}, {"v1 Source(s)", "V1", B::SOURCE_V1_RECV}}},
        {"Total Source Data Sent",
         "SOURCESENT",
         B::SOURCE_SENT,
         {{"v2 Source(s)", "V2", B::SOURCE_V2_SENT}, {"v1 Source(s)", "V1", B::SOURCE_V1_SENT}}},
        {"Total Relay Data Received",
         "RELAYRECV",
         B::RELAY_RECV,
         {{"Handshaking", "MISC", B::RELAY_HANDSHAKE},
          {"v2 Relay(s)", "V2", B::RELAY_V2_RECV},
          {"v1 Relay(s)", "V1", B::RELAY_V1_RECV}}},
        {"Total Web Page, XML and Resoures&nbsp;&nbsp;",
         "WEBPAGES",
         B::WEB_PAGES,
         {{"Public (e.g. /stats or index.html)", "PUBLIC", B::PUBLIC_WEB},
          {"Private (e.g. /admin.cgi pages)", "PRIVATE", B::PRIVATE_WEB}}},
        {"Total Other",
         "OTHER",
         B::OTHER,
         {{"Flash Policy Server", "FLASH", B::FLASH_POLICY_SENT},
          {"v2 Relay(s) Sent", "RELAYSENTV2", B::RELAY_V2_SENT},
          {"YP Sent", "YPSENT", B::YP_SENT},
          {"YP Received", "YPRECV", B::YP_RECV}}},
    };
    return table;
}

} // namespace

// Totals come from their own counters rather than from adding up rows, and the counters are read
// one after another, so traffic counted in between can leave a total and its rows slightly apart.
figures read(time_t now) {
    figures out;
    out.total = bandWidth::getAmount(B::TOTAL);
    out.sent = bandWidth::getAmount(B::TOTAL_SENT);
    out.received = bandWidth::getAmount(B::TOTAL_RECV);
    // A now earlier than the start time gives 0, not a negative uptime.
    out.uptime = std::max(0L, static_cast<long>(now - serverStartTime.load()));
    for (const groupDef &def : groupTable()) {
        // Only pointers to the table's string literals are copied, so they stay valid for the life
        // of the program.
        group g{def.title, def.element, bandWidth::getAmount(def.kind), {}};
        for (const rowDef &row : def.rows)
            g.rows.push_back({row.label, row.element, bandWidth::getAmount(row.kind)});
        out.groups.push_back(std::move(g));
    }
    return out;
}

utf8 formatByteCount(uint64_t bytes) {
    char text[128] = {};
    if (bytes <= 1023) {
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
        return utf8(text);
    }
    // Scaled in single precision, as the figures have always been shown: 1048575 bytes read 1024.00 KiB.
    const float count = static_cast<float>(bytes);
    // TiB is the fallback from 2^40 bytes up, with no larger unit: 2^50 bytes read 1024.00 TiB.
    float scale = 1.0f / 1099511627776.0f;
    const char *unit = "TiB";
    if (bytes < (uint64_t(1) << 20)) {
        scale = 1.0f / 1024.0f;
        unit = "KiB";
    } else if (bytes < (uint64_t(1) << 30)) {
        scale = 1.0f / 1048576.0f;
        unit = "MiB";
    } else if (bytes < (uint64_t(1) << 40)) {
        scale = 1.0f / 1073741824.0f;
        unit = "GiB";
    }
    std::snprintf(text, sizeof(text), "%.02f %s", static_cast<double>(count * scale), unit);
    return utf8(text);
}

utf8 perDayEstimate(uint64_t bytes, long uptime) {
    if (bytes == 0)
        return utf8();
    // In the server's first second the uptime is 0: count it as one second rather than divide by zero.
    const uint64_t seconds = uptime < 1 ? 1 : static_cast<uint64_t>(uptime);
    // Dividing first keeps the product small but drops the fraction: 1000 bytes in 3 seconds count
    // as 333 a second, or 27.44 MiB a day, and 50 bytes in 100 seconds read 0 B.
    return " (~" + formatByteCount(bytes / seconds * 86400) + " / day)";
}

} // namespace bandwidthReport
