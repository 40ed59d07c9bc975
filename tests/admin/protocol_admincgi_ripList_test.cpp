// The reserved list over admin requests: the address fields or host, the fallback text on add and remove,
// the log line of each outcome, the file rewrite, the two return targets, the reserved marks of listeners
// already connected, the list page and its remove links, and list 0 kept for the global administrator.
#include "admin/listAdminTestKit.h"

#include <gtest/gtest.h>

using namespace listAdminTestKit;

namespace {

// "address" or "address=resolved", in list order.
std::vector<std::string> reserved(unsigned long sid) {
    // List 0 is the global one; any other number names that stream's own list.
    std::vector<ripList::rip_t> entries;
    ripListInstance.getList(entries, sid);
    std::vector<std::string> out;
    for (const auto &e : entries)
        out.push_back(e.address.toStdString() +
                      (e.resolvedAddress.empty() ? "" : "=" + e.resolvedAddress.toStdString()));
    return out;
}

using strings = std::vector<std::string>;

// The .invalid domain is reserved for names that do not exist, so the lookup is bound to fail and
// the fallback text comes into play.
const char *const unresolvable = "no-such-host.invalid";

// One change request with the state before it and everything it may touch after it. Both lists are
// stated in each row, so an entry that lands in the wrong list fails the row even when the log
// line is right.
struct ripCase {
    const char *name;
    strings listedBefore; // in the global list
    pairs query;
    // Decides the return target. A request from the list page, or with an empty referer, goes back
    // to viewrip; one from another admin page goes to the stream's page.
    const char *referer;
    // Compared as a whole, so an empty list means that the request must log nothing.
    strings logLines;
    const char *location;
    strings globalAfter;
    strings twoAfter; // stream 2's own list
};
void PrintTo(const ripCase &c, std::ostream *os) { *os << c.name; }

const ripCase ripCases[] = {
    {"FourFieldsReserveGlobally",
     {},
     {{"sid", "1"},
      {"mode", "ripip"},
      {"ip1", "10"},
      {"ip2", "0"},
      {"ip3", "0"},
      {"ip4", "7"},
      {"host", "ignored.example.org"}},
     "",
     {"INFO [RIP] Added `10.0.0.7' to global rip list"},
     "/admin.cgi?sid=1&mode=viewrip",
     {"10.0.0.7"},
     {}},
    {"StreamWithItsOwnFileUsesItsOwnList",
     {},
     {{"sid", "2"}, {"mode", "ripip"}, {"ip1", "10"}, {"ip2", "0"}, {"ip3", "0"}, {"ip4", "7"}},
     "admin.cgi?sid=2",
     {"INFO [RIP] Added `10.0.0.7' to sid=2 rip list"},
     "/admin.cgi?sid=2",
     {},
     {"10.0.0.7"}},
    {"HostKeepsItsResolvedAddress",
     {},
     {{"sid", "1"}, {"mode", "ripip"}, {"host", "localhost"}},
     "",
     {"INFO [RIP] Added `localhost' to global rip list"},
     "/admin.cgi?sid=1&mode=viewrip",
     {"localhost=127.0.0.1"},
     {}},
    {"UnresolvableHostWithoutFallbackAddsNothing",
     {},
     {{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", unresolvable}},
     "",
     {std::string("ERROR [RIP] Invalid IP specified - `") + unresolvable + "'"},
     "/admin.cgi?sid=1&mode=viewrip",
     {},
     {}},
    {"UnresolvableHostFallsBackToTheAddress",
     {},
     {{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", unresolvable}, {"ripdstraw", "10.0.0.8"}},
     "admin.cgi?sid=1",
     {"INFO [RIP] Added `10.0.0.8' to global rip list"},
     "/admin.cgi?sid=1",
     {"10.0.0.8"},
     {}},
    {"RefusedFallbackFromTheListPage",
     {},
     {{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", unresolvable}, {"ripdstraw", "0.0.0.0"}},
     "admin.cgi?sid=1&mode=viewrip",
     {"ERROR [RIP] Invalid IP specified - `0.0.0.0'"},
     "/admin.cgi?sid=1&mode=viewrip",
     {},
     {}},
    {"RefusedFallbackFromElsewhere",
     {},
     {{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", unresolvable}, {"ripdstraw", "0.0.0.0"}},
     "admin.cgi?mode=viewrip&sid=1",
     {"ERROR [RIP] Invalid IP specified - `0.0.0.0'"},
     "/admin.cgi?sid=1",
     {},
     {}},
    {"ResolvedAddressOfAHostEntryIsADuplicate",
     {"localhost"},
     {{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", "127.0.0.1"}},
     "",
     {"INFO [RIP] `127.0.0.1' already in the global rip list"},
     "/admin.cgi?sid=1&mode=viewrip",
     {"localhost=127.0.0.1"},
     {}},
    {"RemoveFallsBackToTheAddress",
     {"10.0.0.5", "10.0.0.8"},
     {{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", unresolvable}, {"ripdstraw", "10.0.0.8"}},
     "",
     {"INFO [RIP] Removed `10.0.0.8' from global rip list"},
     "/admin.cgi?sid=1&mode=viewrip",
     {"10.0.0.5"},
     {}},
    {"UnableToRemoveNamesTheFirstText",
     {"10.0.0.5"},
     {{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", "10.9.9.9"}, {"ripdstraw", "10.9.9.8"}},
     "",
     {"INFO [RIP] Unable to remove `10.9.9.9' from global rip list"},
     "/admin.cgi?sid=1&mode=viewrip",
     {"10.0.0.5"},
     {}},
    {"ThreeFieldsAndNoHostFromTheListPage",
     {},
     {{"sid", "1"}, {"mode", "ripip"}, {"ip1", "10"}, {"ip2", "0"}, {"ip3", "0"}, {"host", ""}},
     "admin.cgi?sid=1&mode=viewrip",
     {},
     "/admin.cgi?sid=1&mode=viewrip",
     {},
     {}},
};

// Adds the row parameter to listAdminTest, which the TEST_F tests below use directly.
class ripListAdmin : public listAdminTest, public ::testing::WithParamInterface<ripCase> {};

// Seeds the global list, sends the row's request once, then checks the redirect, the log and both
// lists.
TEST_P(ripListAdmin, ChangesTheRightListLogsAndReturns) {
    const ripCase &c = GetParam();
    for (const std::string &entry : c.listedBefore)
        ripListInstance.add(utf8(entry), 0, false, localhostAnswer());
    const std::string reply = act(c.query, c.referer);
    EXPECT_EQ(location(reply), c.location);
    EXPECT_EQ(listLines(), c.logLines);
    EXPECT_EQ(reserved(0), c.globalAfter);
    EXPECT_EQ(reserved(2), c.twoAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, ripListAdmin, ::testing::ValuesIn(ripCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The first query lacks both the fourth address field and `host`; the second has the fallback text
// but no `ripdst`, which the fallback cannot replace. Coming from a stream's page they get an
// error, while the table's row with missing fields from the list page is sent back there.
TEST_F(listAdminTest, ReserveMissingFieldsFromElsewhereIsAnInvalidResource) {
    for (const pairs &q : std::vector<pairs>{
             {{"sid", "1"}, {"mode", "ripip"}, {"ip1", "10"}, {"ip2", "0"}, {"ip3", "0"}},
             {{"sid", "1"}, {"mode", "unripdst"}, {"ripdstraw", "10.0.0.1"}},
         })
        EXPECT_NE(act(q, "admin.cgi?sid=1").find("Invalid resource"), std::string::npos);
}

// Each change is written at once to the file of the list it touched, and only there. With saving
// off, changes still take effect in memory.
TEST_F(listAdminTest, ReserveChangesRewriteTheFileUnlessSavingIsOff) {
    act({{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", "10.0.0.7"}});
    act({{"sid", "2"}, {"mode", "ripdst"}, {"ripdst", "10.0.0.8"}});
    EXPECT_NE(dir.read("global.rip").find("10.0.0.7"), std::string::npos);
    EXPECT_NE(dir.read("two.rip").find("10.0.0.8"), std::string::npos);
    EXPECT_EQ(dir.read("global.rip").find("10.0.0.8"), std::string::npos);

    configure({{"saveriplistonexit", "0"}});
    // Read after saving is turned off and before the next changes, so it still holds 10.0.0.7.
    const std::string before = dir.read("global.rip");
    act({{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", "10.0.0.9"}});
    act({{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", "10.0.0.7"}});
    EXPECT_EQ(reserved(0), strings{"10.0.0.9"});
    EXPECT_EQ(dir.read("global.rip"), before);
}

// The reserved mark of each listener, in the order given.
std::vector<bool> marks(const std::vector<std::pair<unsigned long, testListener *>> &who) {
    std::vector<bool> out;
    // Records are fetched anew for each listener and matched by owner, because two of the
    // listeners share stream 1 and the stream number alone would not tell them apart.
    for (const auto &[sid, l] : who) {
        std::vector<stats::clientData_t> records;
        stats::getClientData(sid, records);
        // Stays false if no record belongs to this listener.
        bool mark = false;
        for (const auto &r : records)
            if (r.owner == l)
                mark = r.reserved;
        out.push_back(mark);
    }
    return out;
}

// Walks one set of connected listeners through a chain of list changes. Each step starts from the
// lists the previous one left, so the order of the requests matters.
TEST_F(listAdminTest, ChangesMarkTheListenersAlreadyConnected) {
    testListener one, two, three, elsewhere;
    const std::vector<std::pair<unsigned long, testListener *>> who = {
        {1, &one}, {2, &two}, {3, &three}, {1, &elsewhere}};
    // All connect while the lists are still empty, so a mark seen later can only come from a list
    // change.
    for (const auto &[sid, l] : who)
        ASSERT_TRUE(stats::addClient(sid, l, utf8("h"), utf8(l == &elsewhere ? "10.0.0.1" : "127.0.0.1"), 1,
                                     utf8("ExamplePlayer/1.0"), false, streamData::ICY_SOURCE, false));

    // A global host-name entry marks its resolved address on every stream.
    act({{"sid", "1"}, {"mode", "ripip"}, {"host", "localhost"}});
    EXPECT_EQ(marks(who), (std::vector<bool>{true, true, true, false}));
    // Its page link (the stored text) removes it and takes the marks away again.
    act({{"sid", "3"}, {"mode", "unripdst"}, {"ripdst", "localhost"}});
    // Sent for stream 3 although the entry was added through stream 1: both work on the global
    // list.
    EXPECT_EQ(marks(who), (std::vector<bool>{false, false, false, false}));
    // While another entry still holds the address, removing one keeps the marks.
    act({{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", "127.0.0.1"}});
    act({{"sid", "1"}, {"mode", "ripip"}, {"host", "localhost"}});
    act({{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", "localhost"}});
    EXPECT_EQ(marks(who), (std::vector<bool>{true, true, true, false}));
    act({{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", "127.0.0.1"}});
    EXPECT_EQ(marks(who), (std::vector<bool>{false, false, false, false}));
    // A stream's own list marks that stream's listeners only.
    act({{"sid", "2"}, {"mode", "ripdst"}, {"ripdst", "127.0.0.1"}});
    EXPECT_EQ(marks(who), (std::vector<bool>{false, true, false, false}));
    // A refused text changes no mark.
    act({{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", unresolvable}});
    // The second mark is still the one from stream 2's own list, which the refused request left
    // alone.
    EXPECT_EQ(marks(who), (std::vector<bool>{false, true, false, false}));

    // The records point to the listeners, which are local to this test, so they must be removed
    // before those go out of scope.
    for (const auto &[sid, l] : who)
        stats::removeClient(sid, l);
}

// Checks the page empty and filled, then sends the removals its links stand for.
TEST_F(listAdminTest, ReservedPageListsEntriesAndItsRemoveLinksWork) {
    EXPECT_NE(body(act({{"sid", "1"}, {"mode", "viewrip"}})).find("<b>&nbsp;No Reserved Entries</b><br>"),
              std::string::npos);
    ripListInstance.add(utf8("10.0.0.5"), 0, false);
    ripListInstance.add(utf8("localhost"), 0, false, localhostAnswer());
    const std::string reply = act({{"sid", "1"}, {"mode", "viewrip"}});
    // The length must equal the body's size in bytes, and the header is matched as written, with
    // no space after the colon.
    EXPECT_NE(reply.find("\r\nContent-Length:" + std::to_string(body(reply).size()) + "\r\n"),
              std::string::npos);
    // Tokens are replaced by the fixed text TK so that the links and forms can be compared with
    // literals.
    const std::string page = withTokensShownAsTK(body(reply));
    // A host entry shows its resolved address in parentheses, but its link carries the stored text
    // "localhost", which is what a removal has to name.
    for (const char *piece :
         {"&nbsp;Quorvane Reserved List",
          "<b>&nbsp;Reserved Entry List:</b><ol><li><b>10.0.0.5</b> - <a "
          "href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=10.0.0.5&tk=TK\">remove</a><li><b>localhost</b> "
          "(127.0.0.1) - "
          "<a href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=localhost&tk=TK\">remove</a></ol>",
          "Reserve&nbsp;Connection Slot by IP", "Enter the IP address:", "<i>(example 127.0.0.1)</i>",
          "<input type=\"hidden\" name=\"mode\" value=\"ripip\"><input type=\"hidden\" name=\"sid\" "
          "value=\"1\"><input type=\"hidden\" name=\"tk\" value=\"TK\">"
          "<input type=\"text\" name=\"ip1\" size=\"3\" maxlength=\"3\">.",
          "value=\"Reserve IP\">&nbsp;<input class=\"submit\" type=\"reset\" value=\"Clear\">",
          "Reserve Connection Slot by Host", "Enter the hostname:", ".example.org)</i>",
          "<input type=\"text\" name=\"host\" size=\"30\" maxlength=\"256\">", "value=\"Reserve Host\">"})
        EXPECT_NE(page.find(piece), std::string::npos) << piece;
    // No script may start before the closing tags.
    EXPECT_LT(page.find("</body></html>"), page.find("<script"));

    act({{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", "10.0.0.5"}});
    act({{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", "localhost"}});
    EXPECT_TRUE(reserved(0).empty());
}

// Stream 3 has no list of its own, so its administrator would reach the global list and is refused
// for viewing, adding and removing alike. Stream 2's administrator may change that stream's own
// list.
TEST_F(listAdminTest, GlobalReservedListNeedsTheGlobalAdministrator) {
    ripListInstance.add(utf8("10.0.0.1"), 0, false);
    for (const pairs &q : std::vector<pairs>{
             {{"sid", "3"}, {"pass", "s3admin"}, {"mode", "viewrip"}},
             {{"sid", "3"}, {"pass", "s3admin"}, {"mode", "ripdst"}, {"ripdst", "10.0.0.2"}},
             {{"sid", "3"}, {"pass", "s3admin"}, {"mode", "unripdst"}, {"ripdst", "10.0.0.1"}},
         })
        EXPECT_EQ(act(q), unauthorized);
    // Neither the refused add nor the refused removal left a trace.
    EXPECT_EQ(reserved(0), strings{"10.0.0.1"});
    EXPECT_EQ(location(act({{"sid", "2"}, {"pass", "s2admin"}, {"mode", "ripdst"}, {"ripdst", "10.0.0.2"}})),
              "/admin.cgi?sid=2&mode=viewrip");
    EXPECT_EQ(reserved(2), strings{"10.0.0.2"});
}

} // namespace
