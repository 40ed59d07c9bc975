// The ban list over admin requests: which list a request changes, the log line each outcome writes, the
// masks as the query gives them, the file rewrite, the two return targets, the kicks that follow every
// outcome, the list page and its remove links, and list 0 kept for the global administrator.
#include "admin/listAdminTestKit.h"

#include <gtest/gtest.h>

using namespace listAdminTestKit;

namespace {

// "address/mask" or "address/mask=resolved", in list order.
std::vector<std::string> bans(unsigned long sid) {
    // The id 0 selects the global list, and a stream's own id selects the list of that stream.
    std::vector<banList::ban_t> entries;
    banListInstance.getList(entries, sid);
    std::vector<std::string> out;
    for (const auto &e : entries)
        out.push_back(e.address.toStdString() + "/" + std::to_string(e.mask) +
                      (e.resolvedAddress.empty() ? "" : "=" + e.resolvedAddress.toStdString()));
    return out;
}

using strings = std::vector<std::string>;

// One row is one request with everything it may change: the log, the redirect and both lists. Both
// lists are stated in full, so an entry landing in the wrong one is noticed.
struct banCase {
    const char *name;
    strings listedBefore; // "address/mask" in the global list
    pairs query;
    // The page the request claims to come from. It matters only for the choice of the return
    // target.
    const char *referer;
    // Expected in full, so an empty list means that the request must log nothing about bans.
    strings logLines;
    // An accepted request returns to the list page unless it came from the listeners page. A
    // refused one does the reverse: it returns to the listeners page unless it came from the list
    // page. With an empty referer, success therefore ends in mode=viewban and a bad mask does not.
    const char *location;
    strings globalAfter;
    strings twoAfter; // stream 2's own list
};
// googletest finds this overload by argument lookup and prints the row's name; without it, a
// failing case would show the struct as raw bytes.
void PrintTo(const banCase &c, std::ostream *os) { *os << c.name; }

const banCase banCases[] = {
    {"NoMaskBansOneAddressGlobally",
     {},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}},
     "",
     {"INFO [BAN] Added `10.0.0.5/255' to global ban list"},
     "/admin.cgi?sid=1&mode=viewban",
     {"10.0.0.5/255"},
     {}},
    {"FromTheListenersPageGoesBackThere",
     {},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}},
     "admin.cgi?sid=1",
     {"INFO [BAN] Added `10.0.0.5/255' to global ban list"},
     "/admin.cgi?sid=1",
     {"10.0.0.5/255"},
     {}},
    {"StreamWithItsOwnFileUsesItsOwnList",
     {},
     {{"sid", "2"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}},
     "",
     {"INFO [BAN] Added `10.0.0.5/255' to sid=2 ban list"},
     "/admin.cgi?sid=2&mode=viewban",
     {},
     {"10.0.0.5/255"}},
    {"EmptyMaskIsASubnetBan",
     {},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}, {"banmsk", ""}},
     "",
     {"INFO [BAN] Added `10.0.0.5/0' to global ban list"},
     "/admin.cgi?sid=1&mode=viewban",
     {"10.0.0.5/0"},
     {}},
    {"SameMaskedSubnetIsADuplicate",
     {"10.0.0.0/0"},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}, {"banmsk", "0"}},
     "",
     {"INFO [BAN] `10.0.0.5' already in the global ban list"},
     "/admin.cgi?sid=1&mode=viewban",
     {"10.0.0.0/0"},
     {}},
    {"OtherMaskBesideASubnetIsNew",
     {"10.0.0.0/0"},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}, {"banmsk", "255"}},
     "",
     {"INFO [BAN] Added `10.0.0.5/255' to global ban list"},
     "/admin.cgi?sid=1&mode=viewban",
     {"10.0.0.0/0", "10.0.0.5/255"},
     {}},
    {"MaskOf256IsRefused",
     {},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}, {"banmsk", "256"}},
     "admin.cgi?sid=1&mode=viewban",
     {"ERROR [BAN] Invalid MASK specified - `256'"},
     "/admin.cgi?sid=1&mode=viewban",
     {},
     {}},
    {"NegativeMaskShowsAsUnsigned",
     {},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}, {"banmsk", "-1"}},
     "",
     {"ERROR [BAN] Invalid MASK specified - `4294967295'"},
     "/admin.cgi?sid=1",
     {},
     {}},
    {"MaskPast32BitsIsRefusedNotWrapped",
     {},
     {{"sid", "1"},
      {"mode", "banip"},
      {"ip1", "10"},
      {"ip2", "0"},
      {"ip3", "0"},
      {"ip4", "5"},
      {"banmsk", "4294967296"}},
     "",
     {"ERROR [BAN] Invalid MASK specified - `2147483647'"},
     "/admin.cgi?sid=1",
     {},
     {}},
    {"OctetOutOfRangeIsRefused",
     {},
     {{"sid", "1"},
      {"mode", "banip"},
      {"ip1", "300"},
      {"ip2", "0"},
      {"ip3", "0"},
      {"ip4", "1"},
      {"banmsk", "255"}},
     "admin.cgi?sid=1",
     {"ERROR [BAN] Invalid IP specified - `300.0.0.1'"},
     "/admin.cgi?sid=1",
     {},
     {}},
    {"HostNameKeepsItsResolvedAddress",
     {},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "localhost"}},
     "",
     {"INFO [BAN] Added `localhost/255' to global ban list"},
     "/admin.cgi?sid=1&mode=viewban",
     {"localhost/255=127.0.0.1"},
     {}},
    {"BanIpWithoutLastOctetFromTheListPage",
     {},
     {{"sid", "1"},
      {"mode", "banip"},
      {"ip1", "10"},
      {"ip2", "0"},
      {"ip3", "0"},
      {"ip4", ""},
      {"banmsk", "255"}},
     "admin.cgi?sid=1&mode=viewban",
     {},
     "/admin.cgi?sid=1&mode=viewban",
     {},
     {}},
    {"RemoveByAddressAndMask",
     {"10.0.0.0/0", "10.0.0.5/255"},
     {{"sid", "1"}, {"mode", "unbandst"}, {"bandst", "10.0.0.5"}, {"banmsk", "255"}},
     "",
     {"INFO [BAN] Removed `10.0.0.5/255' from global ban list"},
     "/admin.cgi?sid=1&mode=viewban",
     {"10.0.0.0/0"},
     {}},
    {"RemoveWithAnotherMaskFails",
     {"10.0.0.5/255"},
     {{"sid", "1"}, {"mode", "unbandst"}, {"bandst", "10.0.0.5"}, {"banmsk", "0"}},
     "",
     {"INFO [BAN] Unable to remove `10.0.0.5' from global ban list"},
     "/admin.cgi?sid=1&mode=viewban",
     {"10.0.0.5/255"},
     {}},
};

// Joins the fixture of the plain tests below with the table, so that each row runs in a setup of
// its own.
class banListAdmin : public listAdminTest, public ::testing::WithParamInterface<banCase> {};

TEST_P(banListAdmin, ChangesTheRightListLogsAndReturns) {
    const banCase &c = GetParam();
    for (const std::string &entry : c.listedBefore) {
        const auto slash = entry.find('/');
        banListInstance.add(utf8(entry.substr(0, slash)), std::stoul(entry.substr(slash + 1)), utf8(), 0,
                            localhostAnswer());
    }
    const std::string reply = act(c.query, c.referer);
    EXPECT_EQ(location(reply), c.location);
    EXPECT_EQ(listLines(), c.logLines);
    EXPECT_EQ(bans(0), c.globalAfter);
    EXPECT_EQ(bans(2), c.twoAfter);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, banListAdmin, ::testing::ValuesIn(banCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The same incomplete request as in the table, but sent from the listeners page. From the list
// page it is a form left half filled and leads back there without a word; from elsewhere it is an
// error page. Neither adds a ban.
TEST_F(listAdminTest, BanIpMissingAFieldFromElsewhereIsAnInvalidResource) {
    const std::string reply = act({{"sid", "1"},
                                   {"mode", "banip"},
                                   {"ip1", "10"},
                                   {"ip2", "0"},
                                   {"ip3", "0"},
                                   {"ip4", ""},
                                   {"banmsk", "255"}},
                                  "admin.cgi?sid=1");
    EXPECT_NE(reply.find("Invalid resource"), std::string::npos) << reply;
    EXPECT_TRUE(bans(0).empty());
}

// A change is written at once, and only to the file of the list it belongs to. An entry is one
// line with the address, the mask and a last field that is empty here, each of the first two
// closed by a semicolon.
TEST_F(listAdminTest, EachChangeRewritesTheListsOwnFile) {
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}});
    EXPECT_EQ(dir.read("global.ban"), "10.0.0.5;255;\n");
    act({{"sid", "2"}, {"mode", "bandst"}, {"bandst", "10.0.0.6"}, {"banmsk", "0"}});
    EXPECT_EQ(dir.read("two.ban"), "10.0.0.6;0;\n");
    // The ban for stream 2 went to two.ban and left the global file as it was.
    EXPECT_EQ(dir.read("global.ban"), "10.0.0.5;255;\n");
    // A duplicate changes nothing, so it writes nothing either.
    ::unlink(dir.at("global.ban").c_str());
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}});
    // The file was deleted just before, so it would exist again had the duplicate caused a write.
    EXPECT_FALSE(dir.exists("global.ban"));
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.7"}});
    // The first address is back although its file was deleted: the whole list is written from
    // memory, not just the new entry.
    EXPECT_EQ(dir.read("global.ban"), "10.0.0.5;255;\n10.0.0.7;255;\n");
}

TEST_F(listAdminTest, WithSavingOffTheListChangesButNoFile) {
    // Turns the saving off before the first change. The bans below must still work in memory, for
    // additions and for a removal.
    configure({{"savebanlistonexit", "0"}});
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.5"}});
    EXPECT_EQ(bans(0), strings{"10.0.0.5/255"});
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.6"}});
    act({{"sid", "1"}, {"mode", "unbandst"}, {"bandst", "10.0.0.5"}, {"banmsk", "255"}});
    EXPECT_EQ(bans(0), strings{"10.0.0.6/255"});
    // Three changes were made and none of them created the file.
    EXPECT_FALSE(dir.exists("global.ban"));
}

// The kick is carried out whatever became of the ban: added, already listed or refused. Its target
// is given by kickdst alone.
TEST_F(listAdminTest, KickListFollowsEveryOutcomeAndAllIsIdZero) {
    testListener a, b, other;
    ASSERT_TRUE(stats::addClient(1, &a, utf8("a"), utf8("10.0.0.9"), 1, utf8("ExamplePlayer/1.0"), false,
                                 streamData::ICY_SOURCE, false));
    ASSERT_TRUE(stats::addClient(1, &b, utf8("b"), utf8("10.0.0.8"), 1, utf8("ExamplePlayer/1.0"), false,
                                 streamData::ICY_SOURCE, false));
    ASSERT_TRUE(stats::addClient(3, &other, utf8("o"), utf8("10.0.0.9"), 1, utf8("ExamplePlayer/1.0"), false,
                                 streamData::ICY_SOURCE, false));
    // "all" is the id 0 here: nobody.
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.9"}, {"kickdst", "all"}});
    // The ban alone removes nobody either: a is connected from the address just banned and stays.
    EXPECT_FALSE(a.m_kicked || b.m_kicked || other.m_kicked);
    // A duplicate still kicks, by address, in the request's stream only.
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "10.0.0.9"}, {"kickdst", "10.0.0.9"}});
    EXPECT_TRUE(a.m_kicked);
    EXPECT_FALSE(b.m_kicked || other.m_kicked);
    // A refused ban still kicks, by id.
    act({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "300.1.1.1"}, {"kickdst", std::to_string(b.uid())}});
    EXPECT_TRUE(b.m_kicked);
    EXPECT_FALSE(other.m_kicked);
    // The statistics were given pointers to these local objects, so each must be taken out before
    // it goes out of scope.
    stats::removeClient(1, &a);
    stats::removeClient(1, &b);
    stats::removeClient(3, &other);
}

TEST_F(listAdminTest, BanPageListsEntriesAndItsRemoveLinksWork) {
    // The note contains markup, which the page must show as text and not as bold type.
    banListInstance.add(utf8("10.0.0.0"), 0, utf8("<b>office</b>"), 0);
    banListInstance.add(utf8("localhost"), 255, utf8(), 0, localhostAnswer());
    const std::string reply = act({{"sid", "1"}, {"mode", "viewban"}});
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n", 0), 0u) << reply;
    // The announced length must be that of the body in bytes, measured before the tokens are
    // replaced.
    EXPECT_NE(reply.find("\r\nContent-Length:" + std::to_string(body(reply).size()) + "\r\n"),
              std::string::npos);
    // The tokens in the links vary, so they are replaced by a fixed TK to make the page comparable
    // as text.
    const std::string page = withTokensShownAsTK(body(reply));
    EXPECT_NE(page.find("&nbsp;Quorvane Ban List"), std::string::npos);
    // Mask 0 is shown as a subnet ban and 255 as a single one. Each remove link carries the
    // address and the mask of its entry, because a removal has to match both.
    EXPECT_NE(
        page.find(
            "<b>&nbsp;Ban Entry List:</b><ol><li><b>10.0.0.0</b> : <b>&lt;b&gt;office&lt;/b&gt;</b>"
            " - Subnet&nbsp;ban&nbsp;-&nbsp;<a href=\"/admin.cgi?sid=1&mode=unbandst&bandst=10.0.0.0"
            "&banmsk=0&tk=TK\">remove</a><li><b>localhost</b> - Single&nbsp;IP&nbsp;ban&nbsp;-&nbsp;"
            "<a href=\"/admin.cgi?sid=1&mode=unbandst&bandst=localhost&banmsk=255&tk=TK\">remove</a></ol>"),
        std::string::npos)
        << page;
    // The script comes after the closing tags of the page.
    EXPECT_LT(page.find("</body></html>"), page.find("<script"));

    // Following each remove link empties the list.
    for (const char *link : {"bandst=10.0.0.0&banmsk=0", "bandst=localhost&banmsk=255"}) {
        const std::string q(link);
        const auto amp = q.find('&');
        act({{"sid", "1"},
             {"mode", "unbandst"},
             {"bandst", q.substr(7, amp - 7)},
             {"banmsk", q.substr(amp + 8)}});
    }
    EXPECT_TRUE(bans(0).empty());
}

// Both forms send mode banip and differ in what they fix. The one for a single address asks for
// all four octets with a hidden mask of 255; the one for a subnet asks for three and sends 0 for
// both ip4 and the mask.
TEST_F(listAdminTest, EmptyBanPageShowsBothForms) {
    const std::string page = withTokensShownAsTK(body(act({{"sid", "2"}, {"mode", "viewban"}})));
    for (const char *piece :
         {"<b>&nbsp;No Banned Entries</b><br>", "Ban a Single IP",
          "Enter&nbsp;the&nbsp;IP&nbsp;address:", "<i>(example 127.0.0.1)</i>", "Ban an Entire Subnet",
          "Enter the Subnet address:", "<i>(example 255.255.255)</i>",
          "<form method=\"url\" action=\"/admin.cgi\">",
          "<input type=\"hidden\" name=\"mode\" value=\"banip\"><input type=\"hidden\" name=\"sid\" "
          "value=\"2\"><input type=\"hidden\" name=\"tk\" value=\"TK\">",
          "<input type=\"text\" name=\"ip4\" size=\"3\" maxlength=\"3\"><input type=\"hidden\" "
          "name=\"banmsk\" "
          "value=\"255\">",
          "<input type=\"text\" name=\"ip3\" size=\"1\" maxlength=\"3\">.0-255<input type=\"hidden\" "
          "name=\"ip4\" value=\"0\"><input type=\"hidden\" name=\"banmsk\" value=\"0\">",
          "value=\"Ban Single IP\">&nbsp;<input class=\"submit\" type=\"reset\" value=\"Clear\">",
          "value=\"Ban Whole Subnet\">", "class=\"ent\" align=\"right\"", "class=\"ent\" align=\"left\"",
          "<td class=\"inp\" align=\"center\">"})
        EXPECT_NE(page.find(piece), std::string::npos) << piece;
}

// A stream without a ban file of its own falls back to list 0, which counts for other streams as
// well. The rights are therefore checked against the list a request would reach, and not just
// against its sid.
TEST_F(listAdminTest, GlobalListNeedsTheGlobalAdministrator) {
    // This entry gives the refused removal something it could have removed.
    banListInstance.add(utf8("10.0.0.1"), 255, utf8(), 0);
    // Stream 3 has no list of its own, so its administrator would reach list 0.
    for (const pairs &q : std::vector<pairs>{
             {{"sid", "3"}, {"pass", "s3admin"}, {"mode", "viewban"}},
             {{"sid", "3"}, {"pass", "s3admin"}, {"mode", "bandst"}, {"bandst", "10.0.0.2"}},
             {{"sid", "3"},
              {"pass", "s3admin"},
              {"mode", "unbandst"},
              {"bandst", "10.0.0.1"},
              {"banmsk", "255"}},
         })
        EXPECT_EQ(act(q), unauthorized);
    // Neither the ban nor the removal got through, so the list still holds just its first entry.
    EXPECT_EQ(bans(0), strings{"10.0.0.1/255"});
    // Stream 2's administrator keeps stream 2's own list.
    EXPECT_EQ(location(act({{"sid", "2"}, {"pass", "s2admin"}, {"mode", "bandst"}, {"bandst", "10.0.0.2"}})),
              "/admin.cgi?sid=2&mode=viewban");
    EXPECT_EQ(bans(2), strings{"10.0.0.2/255"});
    // Viewing follows the same rule as changing: the administrator of stream 2 may also open the
    // page of that list.
    EXPECT_NE(body(act({{"sid", "2"}, {"pass", "s2admin"}, {"mode", "viewban"}})).find("<b>10.0.0.2</b>"),
              std::string::npos);
}

} // namespace
