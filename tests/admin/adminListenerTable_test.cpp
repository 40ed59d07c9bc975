// The Listeners page's listener table over snapshot records and figures: flat and grouped layouts with their
// spans and "Kick All", pending kicks skipped, local and reserved rows, resolved host names, escaping and
// signed unique ids.
#include "admin/adminListenerTable.h"
#include "admin/protocol_admincgi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uniString::utf8;
using record = stats::clientData_t;

// A fixed clock keeps the durations exact: listener() subtracts an age from it and table() hands
// the same value to the builder. An age of 65 gives connect time 99935 and the cell "1 minute 5
// seconds".
const time_t now = 100000;

// The age is in seconds before now, and a negative one puts the connect time ahead of the clock.
// The kicked, reserved and type fields are left as the record makes them; tests that need them set
// them afterwards.
record listener(const std::string &address, time_t age, uint32_t uid, const std::string &host = "") {
    record r;
    r.connectTime = now - age;
    r.address = utf8(address);
    // A host name equal to the address stands for an unresolved one: the row then shows the bare
    // address and its reserve link has no ripdstraw part.
    r.hostName = utf8(host.empty() ? address : host);
    r.userAgent = utf8("ExamplePlayer/1.0");
    r.uid = uid;
    return r;
}

// The two figures are passed apart from the records because the layout follows them, not the rows:
// fewer unique addresses than listeners gives the grouped table, equal figures the flat one. The
// token text must come back unchanged at the end of every link the helpers below build.
std::string table(const std::vector<record> &records, unsigned listeners, unsigned unique) {
    return adminListenerTable::build(1, records, listeners, unique, now, "&tk=T0K").toStdString();
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The search resumes one character after a match, so overlapping matches would count separately.
std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The icon comes from the same function the page uses, so these tests do not fix its markup. The
// text goes in as given: a caller expecting escaped output must pass it already escaped.
std::string agent(unsigned bits = 0, const std::string &text = "ExamplePlayer/1.0") {
    return "<td style=\"max-width:0;\">" + text + " " + protocol_admincgi::getClientIcon(bits).toStdString() +
           "</td>";
}

// The value is either one listener's unique id, written as a signed number, or an address, which
// kicks everyone behind it.
std::string kick(const std::string &value) {
    return "<a href=\"/admin.cgi?sid=1&mode=kickdst&kickdst=" + value + "&tk=T0K\">Kick</a>";
}
// A ban also kicks, and kickValue says whom: the unique id in the flat table, the address in the
// grouped one, even for an address with a single listener.
std::string banIP(const std::string &address, const std::string &kickValue) {
    return "<a href=\"/admin.cgi?sid=1&mode=bandst&bandst=" + address + "&banmsk=255&kickdst=" + kickValue +
           "&tk=T0K\">Ban</a>";
}
// Differs from banIP in the mask, 0 instead of 255, and in the space after "Ban". Both matter, as
// whole tables are compared byte for byte.
std::string banSubnet(const std::string &address, const std::string &kickValue) {
    return "<a href=\"/admin.cgi?sid=1&mode=bandst&bandst=" + address + "&banmsk=0&kickdst=" + kickValue +
           "&tk=T0K\">Ban </a>";
}
// The form for an unresolved listener. With a resolved name the link carries the name and the
// address, which the host name tests spell out themselves.
std::string reserve(const std::string &address) {
    return "<a href=\"/admin.cgi?sid=1&mode=ripdst&ripdst=" + address + "&tk=T0K\">Reserve</a>";
}

// The head is cut where the grouped layout puts its extra "Kick Client" column: eight columns
// there, seven in the flat table. The title cell spans 8 in both.
const std::string headStart =
    "<br><div style=\"overflow:auto;max-height:500px;\"><table class=\"en\" "
    "style=\"border:0;text-align:center;word-wrap:break-word;\" cellpadding=\"3\" cellspacing=\"0\" "
    "width=\"100%\" align=\"center\"><col width=\"15%\"><col width=\"50%\"><col width=\"15%\"><tr><td "
    "colspan=\"8\" class=\"inp\" style=\"padding: 2px 0px;\">Current Listener List</td></tr><tr "
    "class=\"tll\"><td>Client<br>Address</td><td>User Agent<br>(Type)</td><td>Connected<br>Duration</td>";
const std::string headEnd =
    "<td>Kick<br>IP</td><td>Ban<br>IP</td><td>Ban<br>Subnet</td><td>Reserve<br>Client</td></tr>";

TEST(ListenerTable, TwoListenersSharingAnAddressAndOneAloneMakeTheGroupedTable) {
    // Records oldest first, as the snapshot gives them; the lone address connected between the other two.
    const std::vector<record> records = {listener("10.0.0.1", 65, 1), listener("10.0.0.2", 30, 3),
                                         listener("10.0.0.1", 5, 2)};
    const std::string span = " rowspan=\"2\"";
    // Rows are gathered by address in order of first appearance, so unique id 2, the newest
    // record, comes directly under id 1 and ahead of id 3. The second row of the pair leaves out
    // the cells that the first one spans.
    const std::string expected =
        headStart + "<td>Kick<br>Client</td>" + headEnd +
        // the shared address: its first row spans the address-wide cells over both rows
        "<tr><td" + span + ">10.0.0.1</td>" + agent() + "<td>1 minute 5 seconds</td><td>" + kick("1") +
        "</td><td" + span + ">" + kick("10.0.0.1") + "</td><td" + span + ">" + banIP("10.0.0.1", "10.0.0.1") +
        "</td><td" + span + ">" + banSubnet("10.0.0.1", "10.0.0.1") + "</td><td" + span + ">" +
        reserve("10.0.0.1") + "</td></tr><tr>" + agent() + "<td>5 seconds</td><td>" + kick("2") + "</td>" +
        // the lone address: one kick cell over both kick columns
        "<tr><td>10.0.0.2</td>" + agent() + "<td>30 seconds</td><td colspan=\"2\">" + kick("3") +
        "</td><td>" + banIP("10.0.0.2", "10.0.0.2") + "</td><td>" + banSubnet("10.0.0.2", "10.0.0.2") +
        "</td><td>" + reserve("10.0.0.2") + "</td>" +
        "<tr><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td "
        "colspan=\"2\"><a href=\"/admin.cgi?sid=1&mode=kickdst&kickdst=all&tk=T0K\"><b>Kick "
        "All</b></a></td></tr>"
        "</table></div>";
    EXPECT_EQ(table(records, 3, 2), expected);
}

TEST(ListenerTable, ListenersOnTheirOwnAddressesMakeTheFlatTable) {
    const std::vector<record> records = {listener("10.0.0.1", 3600, 1), listener("10.0.0.2", 61, 2),
                                         listener("10.0.0.3", 0, 3)};
    std::string rows;
    // In the order of the ages 3600, 61 and 0: zero parts are dropped, a single unit is written in
    // the singular, and no elapsed time reads "Starting...".
    const char *durations[] = {"1 hour", "1 minute 1 second", "Starting..."};
    for (int i = 0; i < 3; ++i) {
        const std::string a = "10.0.0." + std::to_string(i + 1);
        const std::string uid = std::to_string(i + 1);
        rows += "<tr><td>" + a + "</td>" + agent() + "<td>" + durations[i] + "</td><td>" + kick(uid) +
                "</td><td>" + banIP(a, uid) + "</td><td>" + banSubnet(a, uid) + "</td><td>" + reserve(a) +
                "</td></tr>";
    }
    // With one kick column here, the "Kick All" cell needs no colspan, unlike in the grouped
    // table.
    const std::string expected =
        headStart + headEnd + rows +
        "<tr><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td style=\"border:0;\"></td><td><a "
        "href=\"/admin.cgi?sid=1&mode=kickdst&kickdst=all&tk=T0K\"><b>Kick "
        "All</b></a></td></tr></table></div>";
    EXPECT_EQ(table(records, 3, 3), expected);
}

TEST(ListenerTable, RowCountDecidesKickAllAndWhetherThereIsATable) {
    EXPECT_EQ(table({}, 0, 0), "");

    const std::string one = table({listener("10.0.0.1", 10, 1)}, 1, 1);
    EXPECT_TRUE(has(one, kick("1")));
    EXPECT_FALSE(has(one, "Kick All"));

    // Pending kicks are counted in the figures but get no row; with none left there is not even a head.
    std::vector<record> kicked = {listener("10.0.0.1", 10, 1), listener("10.0.0.1", 5, 2)};
    for (record &r : kicked)
        r.kicked = true;
    EXPECT_EQ(table(kicked, 2, 1), "");

    // Two records of one address, one of them kicked: the group of one left has no Kick All.
    kicked[1].kicked = false;
    // The figures still say two listeners on one address, so the layout is grouped, and the
    // remaining row takes the lone-address form with its kick cell over both kick columns.
    const std::string rest = table(kicked, 2, 1);
    EXPECT_FALSE(has(rest, kick("1")));
    EXPECT_TRUE(has(rest, "<td colspan=\"2\">" + kick("2") + "</td>"));
    EXPECT_FALSE(has(rest, "Kick All"));
}

TEST(ListenerTable, OnlyTheTwoLocalAddressesAreItalicAndCannotBeBannedOrReserved) {
    struct {
        const char *address;
        bool local;
    } cases[] = {{"127.0.0.1", true}, {"127.0.1.1", true}, {"127.0.0.10", false}, {"127.0.0.2", false}};
    for (const auto &c : cases) {
        const std::string flat = table({listener(c.address, 10, 7)}, 1, 1);
        EXPECT_EQ(has(flat, "<tr style=\"font-style:italic;\"><td>"), c.local) << c.address;
        EXPECT_TRUE(has(flat, kick("7"))) << c.address;
        // The three cells are Ban IP, Ban Subnet and Reserve. They must be adjacent and close the
        // row, which leaves the kick cell before them as a link.
        EXPECT_EQ(has(flat, "<td>N/A</td><td>N/A</td><td>N/A</td></tr>"), c.local) << flat;
        EXPECT_EQ(has(flat, "mode=bandst"), !c.local) << c.address;
    }
    // Grouped: the address-wide Kick stays, the three others read N/A over both rows.
    const std::string grouped = table({listener("127.0.0.1", 20, 1), listener("127.0.0.1", 10, 2)}, 2, 1);
    EXPECT_TRUE(has(grouped, "<tr style=\"font-style:italic;\"><td rowspan=\"2\">127.0.0.1</td>")) << grouped;
    EXPECT_TRUE(has(grouped, "<td rowspan=\"2\">" + kick("127.0.0.1") +
                                 "</td><td rowspan=\"2\">N/A</td><td rowspan=\"2\">N/A</td><td "
                                 "rowspan=\"2\">N/A</td></tr><tr style=\"font-style:italic;\">"))
        << grouped;
}

// A stream's own administrator without a list of the stream's own opens no ban or reserve: those cells read
// N/A instead of a link that answers 401, in both layouts; the kicks stay.
TEST(ListenerTable, ListLinksTheCredentialDoesNotOpenReadNA) {
    const std::vector<record> flat = {listener("10.0.0.1", 5, 1)};
    const std::vector<record> grouped = {listener("10.0.0.1", 5, 1), listener("10.0.0.1", 4, 2),
                                         listener("10.0.0.2", 3, 3)};
    // The ban flag governs two cells, address and subnet, and the reserve flag one. The four cases
    // cover every combination, so neither flag can leak into the other's cells.
    const struct {
        adminListenerTable::listLinks shown;
        bool ban, reserve;
    } cases[] = {{{true, true}, true, true},
                 {{true, false}, true, false},
                 {{false, true}, false, true},
                 {{false, false}, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ban) + std::to_string(c.reserve));
        const std::string one =
            adminListenerTable::build(1, flat, 1, 1, now, "&tk=T0K", c.shown).toStdString();
        EXPECT_EQ(
            has(one, "<td>" + banIP("10.0.0.1", "1") + "</td><td>" + banSubnet("10.0.0.1", "1") + "</td>"),
            c.ban);
        EXPECT_EQ(has(one, "<td>" + reserve("10.0.0.1") + "</td>"), c.reserve);
        // Ban without reserve gives 0 + 1 = 1 such cell, and neither gives 2 + 1 = 3.
        EXPECT_EQ(count(one, "<td>N/A</td>"), (c.ban ? 0u : 2u) + (c.reserve ? 0u : 1u)) << one;
        EXPECT_TRUE(has(one, kick("1")));
        const std::string two =
            adminListenerTable::build(1, grouped, 3, 2, now, "&tk=T0K", c.shown).toStdString();
        EXPECT_EQ(has(two, "mode=bandst"), c.ban);
        EXPECT_EQ(has(two, "mode=ripdst"), c.reserve);
        // Doubled because the records hold two addresses, one shared and one alone: with neither
        // flag that makes 6. The pattern starts at ">" since the shared address's cells carry a
        // rowspan.
        EXPECT_EQ(count(two, ">N/A</td>"), ((c.ban ? 0u : 2u) + (c.reserve ? 0u : 1u)) * 2) << two;
        EXPECT_TRUE(has(two, kick("10.0.0.1")));
    }
}

TEST(ListenerTable, ResolvedHostNamesShowBesideTheAddressAndReserveByName) {
    const std::string flat = table({listener("10.0.0.5", 10, 1, "player.example.org")}, 1, 1);
    EXPECT_TRUE(has(flat, "<td>player.example.org (10.0.0.5)</td>"));
    EXPECT_TRUE(has(
        flat, "<a href=\"/admin.cgi?sid=1&mode=ripdst&ripdst=player.example.org&ripdstraw=10.0.0.5&tk=T0K\">"
              "Reserve</a>"));
    EXPECT_FALSE(has(table({listener("10.0.0.5", 10, 1)}, 1, 1), "ripdstraw"));
}

TEST(ListenerTable, AReservedListenerMakesItsGroupUnreservable) {
    std::vector<record> records = {listener("10.0.0.1", 30, 1), listener("10.0.0.1", 20, 2),
                                   listener("10.0.0.1", 10, 3)};
    // The middle record is the reserved one, so the italic first row and the "Unreserve" link must
    // come from looking through the whole group, not from its first record.
    records[1].reserved = true;
    const std::string grouped = table(records, 3, 1);
    EXPECT_TRUE(has(grouped, "<tr style=\"font-style:italic;\"><td rowspan=\"3\">10.0.0.1</td>")) << grouped;
    EXPECT_TRUE(
        has(grouped, "<a href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=10.0.0.1&tk=T0K\">Unreserve</a>"));
    // Only the reserved listener's own row is italic besides the group's first.
    EXPECT_EQ(count(grouped, "</tr><tr style=\"font-style:italic;\"><td style"), 1u) << grouped;
    // Rows after a group's first have no address cell and start with the styled agent cell, which
    // is what both patterns look for. Id 2 is the italic one, id 3 the plain one.
    EXPECT_EQ(count(grouped, "</tr><tr><td style"), 1u) << grouped;

    records = {listener("10.0.0.9", 10, 9)};
    records[0].reserved = true;
    const std::string flat = table(records, 1, 1);
    EXPECT_TRUE(has(flat, "<tr style=\"font-style:italic;\"><td>10.0.0.9</td>"));
    EXPECT_TRUE(has(flat, "mode=unripdst&ripdst=10.0.0.9&tk=T0K\">Unreserve</a>"));
}

TEST(ListenerTable, PeerTextsAreEscapedAndUniqueIdsSigned) {
    // 0x80000001 is 2147483649 unsigned but -2147483647 as a signed 32-bit number, and the links
    // must use the signed form.
    record r = listener("10.0.0.1", 10, 0x80000001u, "<&'\">.example.org");
    r.userAgent = utf8("<&'\"> ExamplePlayer");
    r.type = static_cast<streamData::source_t>(0x04);
    const std::string flat = table({r}, 1, 1);
    EXPECT_TRUE(has(flat, "<td>&lt;&amp;&apos;&quot;&gt;.example.org (10.0.0.1)</td>")) << flat;
    EXPECT_TRUE(has(flat, agent(0x04, "&lt;&amp;&apos;&quot;&gt; ExamplePlayer")));
    // The same name needs two encodings: HTML entities where it is shown, percent escapes inside
    // the link's query.
    EXPECT_TRUE(has(flat, "ripdst=%3C%26%27%22%3E.example.org&ripdstraw=10.0.0.1"));
    EXPECT_TRUE(has(flat, kick("-2147483647")));
    EXPECT_TRUE(has(flat, "&banmsk=255&kickdst=-2147483647&tk=T0K\">"));
    EXPECT_FALSE(has(flat, "2147483649"));
}

TEST(ListenerTable, AConnectTimeAheadOfTheClockShowsStarting) {
    const std::string flat = table({listener("10.0.0.1", -3600, 1)}, 1, 1);
    EXPECT_TRUE(has(flat, "<td>Starting...</td>")) << flat;
}

// n listeners behind one address (a reverse proxy or a carrier's NAT), plus a few of their own.
std::vector<record> sharedAddress(std::size_t n) {
    std::vector<record> records;
    // One record in fifty gets an address of its own. The indices 7, 57, 107 and 157 repeat modulo
    // 200, so with the shared address there are five distinct ones, the unique figure used by the
    // grouped runs below. Ages fall from n to 1, keeping the records oldest first.
    for (std::size_t i = 0; i < n; ++i)
        records.push_back(listener(i % 50 == 7 ? "10.0.1." + std::to_string(i % 200) : "192.0.2.1",
                                   static_cast<time_t>(n - i), static_cast<uint32_t>(i + 1)));
    return records;
}

TEST(ListenerTable, WorkGrowsWithTheRowsNotTheirSquare) {
    // The work of a table (bytes appended and bytes copied as the page grows) for n and 2n listeners that
    // mostly share one address, flat and grouped: about twice, never four times.
    for (const bool grouped : {true, false}) {
        std::size_t work[2] = {};
        for (int k = 0; k < 2; ++k) {
            const std::size_t n = 3000u << k;
            const std::vector<record> records = sharedAddress(n);
            // The records are the same for both layouts; passing n as the unique figure is enough
            // to get the flat one.
            adminListenerTable::writer w(1, records, static_cast<unsigned>(n),
                                         grouped ? 5u : static_cast<unsigned>(n), now, "&tk=T0K");
            utf8 page;
            // The body is empty because writeSome does the work in its condition and returns true
            // once the table is complete.
            while (!w.writeSome(page, 64 * 1024)) {
            }
            work[k] = w.bytesMoved();
        }
        const double ratio = static_cast<double>(work[1]) / static_cast<double>(work[0]);
        // Doubling the rows gives a ratio near 2 for linear work and near 4 for quadratic. The
        // bounds leave room for fixed costs and for copying when the page grows.
        EXPECT_GT(ratio, 1.5) << (grouped ? "grouped" : "flat");
        EXPECT_LT(ratio, 2.7) << (grouped ? "grouped" : "flat");
    }
}

TEST(ListenerTable, WrittenInPiecesItIsTheWholeTable) {
    // A page spread over slices gets exactly the table built at once, each piece about its share.
    std::vector<record> records = sharedAddress(700);
    // Both indices fall on the shared address, so the pieces must also get a skipped row and a
    // reserved group right.
    records[3].kicked = true;
    records[400].reserved = true;
    for (const bool grouped : {true, false}) {
        const unsigned unique = grouped ? 5u : 700u;
        const std::string whole = table(records, 700, unique);
        adminListenerTable::writer w(1, records, 700, unique, now, "&tk=T0K");
        // Text already on the page shows that the writer appends and leaves what was there alone.
        utf8 page("<html>");
        std::size_t pieces = 0, before = page.size();
        while (!w.writeSome(page, 4096)) {
            // A piece may run past its 4096 bytes, but by less than 2048.
            EXPECT_LT(page.size() - before, 4096u + 2048u);
            before = page.size();
            ++pieces;
        }
        // Guards against a writer that puts out everything in one call, which would pass the size
        // check without ever entering the loop.
        EXPECT_GT(pieces, 10u);
        EXPECT_EQ(page.toStdString(), "<html>" + whole) << (grouped ? "grouped" : "flat");
        // A further call after the end reports completion again and adds nothing.
        EXPECT_TRUE(w.writeSome(page, 4096));
        EXPECT_EQ(page.toStdString(), "<html>" + whole);
    }
}
} // namespace
