// Who gets in where: the global administrator everywhere, a stream's admin password on that stream only, a
// stream's source password on that stream's metadata update only; `pass` before the Authorization header,
// the header's second word, and no credential from an empty password, "admin:" alone or a Referer. A JSONP
// request counts no header; a browser's action on its saved login needs its credential's action token.
#include "admin/actionTokens.h"
#include "admin/adminTestKit.h"
#include "service/cannedReplies.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

using namespace adminTestKit;

namespace {

// Fixture for requests sent through serve() against known passwords, which SetUp loads anew for
// each test. As the cases use them, `adminpw` is the global administrator's password, `srcpw` the
// source password that works on stream 1, and `s2admin` and `s2src` the two passwords of stream 2.
// Tests judge a reply either by its whole text or by the call that outcome() reads from it.
class admincgiRights : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        loadPasswords();
    }
};

// One request and what must come of it. The row's name also becomes the name of its test, so it
// must be unique and made of letters and digits.
struct rightsCase {
    const char *name;
    // The first inner braces hold the query parameters, the second the headers. A row with one
    // pair of braces sends no header, and a leading `{}` means no query.
    request req;
    std::string expected; // a recorded call, "401", or "updated" for the metadata update's answer
};

// Defined before the table because both are initialised at run time, in order of definition. The
// value is two words, "Basic" and the encoded credential, so substr(6) in the rows drops "Basic "
// and leaves the second word alone.
const std::string adminHeader = basic("admin:adminpw");

// Rows are best read in pairs that differ in one point. "a:adminpw" is cut after its first colon
// and gives "adminpw", while "adminpw:x" gives "x" and is refused. A wrong `pass` is not rescued
// by a right header beside it. Stream 2's administrator may open page 1 of viewxml but not page 6.
// An empty `callback` is no JSONP, so the header counts again there.
const rightsCase rightsCases[] = {
    // How `pass` is read.
    {"PassAfterLeadingColon", {{{"pass", ":adminpw"}}}, "sendServerSummaryPage(0)"},
    {"PassAfterFirstColon", {{{"pass", "a:adminpw"}}}, "sendServerSummaryPage(0)"},
    {"PassWithoutColon", {{{"pass", "adminpw"}}}, "sendServerSummaryPage(0)"},
    {"PassOnlyAfterTheFirstColon", {{{"pass", "adminpw:x"}}}, "401"},
    {"PassAsCredentialText",
     {{{"pass", base64::encode(utf8("admin:adminpw")).toStdString()}}},
     "sendServerSummaryPage(0)"},
    // The header: its second word, any scheme word; one word is no header.
    {"BasicHeader", {{}, {{"authorization", adminHeader}}}, "sendServerSummaryPage(0)"},
    {"AnySchemeWord",
     {{}, {{"authorization", "Whatever " + adminHeader.substr(6)}}},
     "sendServerSummaryPage(0)"},
    {"OneWordHeader", {{}, {{"authorization", adminHeader.substr(6)}}}, "401"},
    {"WrongPassBesideRightHeader", {{{"pass", "nope"}}, {{"authorization", adminHeader}}}, "401"},
    {"GlobalHeaderOnAStream",
     {{{"sid", "2"}, {"mode", "kicksrc"}}, {{"authorization", adminHeader}}},
     "kickSource(2,'')"},
    {"GlobalPassOnAStream", {{{"sid", "2"}, {"pass", "adminpw"}, {"mode", "rotate"}}}, "rotateAction('')"},
    // Source passwords: the metadata update of their own stream, nothing else.
    {"SourcePassUpdatesItsStream", {{{"sid", "1"}, {"pass", "srcpw"}, {"mode", "updinfo"}}}, "updated"},
    {"OwnSourcePassUpdatesItsStream", {{{"sid", "2"}, {"pass", "s2src"}, {"mode", "updinfo"}}}, "updated"},
    {"SourcePassOfAnotherStream", {{{"sid", "1"}, {"pass", "s2src"}, {"mode", "updinfo"}}}, "401"},
    {"SourcePassCannotKick", {{{"sid", "1"}, {"pass", "srcpw"}, {"mode", "kicksrc"}}}, "401"},
    {"SourcePassCannotRotate", {{{"sid", "1"}, {"pass", "srcpw"}, {"mode", "rotate"}}}, "401"},
    {"SourcePassCannotSeeTheSummary", {{{"pass", "srcpw"}}}, "401"},
    {"SourcePassNeverThroughTheHeader",
     {{{"sid", "1"}, {"mode", "updinfo"}}, {{"authorization", basic("admin:srcpw")}}},
     "401"},
    // A stream's admin password: its own stream only.
    {"StreamAdminOwnStream", {{{"sid", "2"}, {"pass", "s2admin"}, {"mode", "kicksrc"}}}, "kickSource(2,'')"},
    {"StreamAdminHeaderOwnStream",
     {{{"sid", "2"}}, {{"authorization", basic("admin:s2admin")}}},
     "sendListenersPage(2,0)"},
    {"StreamAdminUpdatesItsStream", {{{"sid", "2"}, {"pass", "s2admin"}, {"mode", "updinfo"}}}, "updated"},
    {"StreamAdminAnotherStream", {{{"sid", "1"}, {"pass", "s2admin"}, {"mode", "kicksrc"}}}, "401"},
    {"StreamAdminSummary", {{{"pass", "s2admin"}}}, "401"},
    {"StreamAdminServerWideMode", {{{"sid", "2"}, {"pass", "s2admin"}, {"mode", "reload"}}}, "401"},
    {"StreamAdminOwnBanList",
     {{{"sid", "2"}, {"pass", "s2admin"}, {"mode", "viewban"}}},
     "sendBanListPage(2)"},
    {"StreamAdminGlobalReservedList", {{{"sid", "2"}, {"pass", "s2admin"}, {"mode", "viewrip"}}}, "401"},
    {"StreamAdminConfigurationsPage",
     {{{"sid", "2"}, {"pass", "s2admin"}, {"mode", "viewxml"}, {"page", "6"}}},
     "401"},
    {"StreamAdminStatisticsPage",
     {{{"sid", "2"}, {"pass", "s2admin"}, {"mode", "viewxml"}, {"page", "1"}}},
     "sendViewXML(2,1,0)"},
    // Nothing from nothing.
    {"NoCredential", {{{"sid", "2"}}}, "401"},
    {"EmptyPass", {{{"pass", ""}}}, "401"},
    {"ColonAlone", {{{"pass", ":"}}}, "401"},
    {"EmptyBasicPassword", {{{"sid", "3"}}, {{"authorization", "Basic YWRtaW46"}}}, "401"},
    {"EmptyBasicPasswordAsPass", {{{"sid", "3"}, {"pass", "YWRtaW46"}}}, "401"},
    // JSONP counts only pass: a page of any site may load it as a script with the saved login.
    {"JsonpNeverCountsTheHeader",
     {{{"sid", "1"}, {"mode", "viewjson"}, {"callback", "f"}}, {{"authorization", adminHeader}}},
     "401"},
    {"JsonpOfAStreamAdminNeverCountsTheHeader",
     {{{"sid", "2"}, {"mode", "viewjson"}, {"callback", "f"}}, {{"authorization", basic("admin:s2admin")}}},
     "401"},
    {"JsonpCountsPass",
     {{{"sid", "1"}, {"mode", "viewjson"}, {"callback", "f"}, {"pass", "adminpw"}}},
     "sendViewJSON(1,0,0,'f')"},
    {"JsonWithoutCallbackCountsTheHeader",
     {{{"sid", "1"}, {"mode", "viewjson"}, {"callback", ""}}, {{"authorization", adminHeader}}},
     "sendViewJSON(1,0,0,'')"},
    {"BandwidthJsonpNeverCountsTheHeader",
     {{{"mode", "bandwidth"}, {"type", "json"}, {"callback", "f"}}, {{"authorization", adminHeader}}},
     "401"},
    {"RefererGrantsNothing",
     {{{"sid", "0"}, {"mode", "viewxml"}, {"pass", "nope"}}, {{"referer", "http://h.example.org/admin.cgi"}}},
     "401"},
};

// Found by googletest through the type's namespace. Without it a failing row would be printed as
// raw bytes instead of its name.
void PrintTo(const rightsCase &c, std::ostream *os) { *os << c.name; }

// Adds the row parameter to the password fixture. The plain fixture stays separate because TEST_F
// tests below use it without a parameter.
class admincgiRightsTable : public admincgiRights, public ::testing::WithParamInterface<rightsCase> {};

// Sends one row's request and picks the comparison from `expected`. A refusal and a metadata
// update are compared as whole replies, so a changed header or body fails too; all other rows
// compare the recorded call with its arguments.
TEST_P(admincgiRightsTable, AdmitsOnlyWhatTheCredentialOpens) {
    const rightsCase &c = GetParam();
    const std::string reply = serve(c.req);
    // "401" and "updated" are markers for this choice, not reply text, so they must be tested
    // before outcome() is used.
    if (c.expected == "401")
        EXPECT_EQ(reply, unauthorized);
    else if (c.expected == "updated")
        EXPECT_EQ(reply, std::string(replyMetadataUpdated));
    else
        EXPECT_EQ(outcome(reply), c.expected);
}

// The generator turns the row's name into the test's suffix, for example
// Cases/admincgiRightsTable.AdmitsOnlyWhatTheCredentialOpens/OneWordHeader, so a single row can be
// run by filter.
INSTANTIATE_TEST_SUITE_P(Cases, admincgiRightsTable, ::testing::ValuesIn(rightsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An empty configured password must not be matched by an empty given one, whether it comes as
// `pass` or in the header. A stream's source password does not stand in for it either.
TEST_F(admincgiRights, EmptyAdminPasswordAdmitsNobodyAsAdministrator) {
    // Drops what SetUp loaded before the passwords are loaded again with the administrator's left
    // empty.
    globalConfig().clearAll();
    loadPasswords({{"adminpassword", ""}});
    EXPECT_EQ(serve({{{"pass", ""}}}), unauthorized);
    EXPECT_EQ(serve({{}, {{"authorization", "Basic YWRtaW46"}}}), unauthorized);
    EXPECT_EQ(serve({{{"pass", "srcpw"}}}), unauthorized);
}

// Which token a browser's action on its saved login must carry: its own credential's, whatever else it sends.
TEST_F(admincgiRights, ABrowserOnItsSavedLoginActsOnlyWithItsCredentialsToken) {
    const std::string browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";
    // A token is derived from a stream number and a password; 0 goes with the global
    // administrator, 2 with stream 2's own admin password.
    const std::string global = actionTokens::tokenOf(0, globalConfig().adminPassword()).toStdString();
    const std::string own = actionTokens::tokenOf(2, globalConfig().stream_adminPassword(2)).toStdString();
    // The row with a token cut short takes 31 characters, which is one too few only if the full
    // length is 32.
    ASSERT_EQ(global.size(), 32u);
    // With equal tokens the rows that swap them could not tell whose token was accepted, so the
    // test stops here.
    ASSERT_NE(global, own);
    struct Case {
        const char *name;
        request req;
        std::string expected; // a recorded call, or "403" for the token refusal
    };
    const std::string streamHeader = basic("admin:s2admin");
    // The credential decides which token counts, not the stream acted on: the global administrator
    // kicking stream 2 needs the global token, and stream 2's token is refused. The later rows
    // mark the limits of the rule. A client such as curl, a `pass` in the query, a view and a
    // metadata update all go through without a token.
    const Case cases[] = {
        {"GlobalWithItsToken",
         {{{"sid", "2"}, {"mode", "kicksrc"}, {"tk", global}},
          {{"authorization", adminHeader}, {"user-agent", browser}}},
         "kickSource(2,'')"},
        {"GlobalWithoutToken",
         {{{"sid", "2"}, {"mode", "kicksrc"}}, {{"authorization", adminHeader}, {"user-agent", browser}}},
         "403"},
        {"GlobalWithTheStreamsToken",
         {{{"sid", "2"}, {"mode", "kicksrc"}, {"tk", own}},
          {{"authorization", adminHeader}, {"user-agent", browser}}},
         "403"},
        {"GlobalWithATokenCutShort",
         {{{"sid", "2"}, {"mode", "kicksrc"}, {"tk", global.substr(0, 31)}},
          {{"authorization", adminHeader}, {"user-agent", browser}}},
         "403"},
        {"StreamAdminWithItsToken",
         {{{"sid", "2"}, {"mode", "kicksrc"}, {"tk", own}},
          {{"authorization", streamHeader}, {"user-agent", browser}}},
         "kickSource(2,'')"},
        {"StreamAdminWithTheGlobalToken",
         {{{"sid", "2"}, {"mode", "kicksrc"}, {"tk", global}},
          {{"authorization", streamHeader}, {"user-agent", browser}}},
         "403"},
        {"OperaToo",
         {{{"mode", "reload"}}, {{"authorization", adminHeader}, {"user-agent", "Opera/9.80 (X11; Linux)"}}},
         "403"},
        {"NotABrowser",
         {{{"mode", "reload"}}, {{"authorization", adminHeader}, {"user-agent", "curl/8.5.0"}}},
         "reloadAction(false)"},
        {"PassFromABrowser",
         {{{"mode", "reload"}, {"pass", "adminpw"}}, {{"user-agent", browser}}},
         "reloadAction(false)"},
        {"ViewsNeedNoToken",
         {{{"sid", "2"}, {"mode", "viewban"}}, {{"authorization", adminHeader}, {"user-agent", browser}}},
         "sendBanListPage(2)"},
        {"MetadataUpdateNeedsNoToken",
         {{{"sid", "1"}, {"mode", "updinfo"}, {"song", "x"}},
          {{"authorization", adminHeader}, {"user-agent", browser}}},
         "updated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one line below covers this request alone.
        testKit::capturedLog log;
        const std::string reply = serve(c.req);
        if (c.expected == "403") {
            // Only the status line is compared, cut at the first line break.
            EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 403 Forbidden");
            EXPECT_NE(reply.find("use its own links"), std::string::npos) << reply;
            // Must be an ASSERT, since the next checks index the first line. It ends the whole
            // test, so the cases after a failing one do not run.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_NE(log.lines()[0].find("from a browser without the admin page's action token"),
                      std::string::npos)
                << log.lines()[0];
            // Neither token is ever logged.
            EXPECT_EQ(log.lines()[0].find(global), std::string::npos);
            EXPECT_EQ(log.lines()[0].find(own), std::string::npos);
        } else if (c.expected == "updated") {
            EXPECT_EQ(reply, std::string(replyMetadataUpdated));
        } else {
            EXPECT_EQ(outcome(reply), c.expected);
        }
    }
}

// A wrong password leaves no trace in the log, even for an action. This differs from a missing
// action token above, which is answered with 403 and logs one line.
TEST_F(admincgiRights, RefusalLogsNothing) {
    testKit::capturedLog log;
    EXPECT_EQ(serve({{{"pass", "guess"}, {"mode", "kicksrc"}}}), unauthorized);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
