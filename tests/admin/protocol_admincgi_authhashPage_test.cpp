// The registration page as mode "register" serves it: its own frame and menu, the create form's cut values,
// the manual form's list of existing authhashes (the global administrator's only, each hash once), the check
// or remove request an update or remove page starts under its first id, values in the script escaped so that
// it still parses, and no password anywhere in the page.
#include "admin/actionTokens.h"
#include "admin/authhashPageScript.h"
#include "admin/authhashTestKit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

using namespace authhashTestKit;

namespace {

class authhashPage : public authhashFixture {
protected:
    static std::string page(const pairs &extra, const std::string &credential = "admin:own") {
        pairs query = {{"sid", "1"}, {"mode", "register"}};
        query.insert(query.end(), extra.begin(), extra.end());
        return askAs(credential, query);
    }
    static std::string script(const std::string &page) {
        const std::size_t from = page.find("</body></html><script type=\"text/javascript\">");
        if (from == std::string::npos)
            return "";
        return page.substr(from + 45, page.rfind("</script>") - from - 45);
    }
    // node's own syntax check of the script, where node is installed.
    static std::string syntaxFault(const std::string &code) {
        if (std::system("command -v node >/dev/null 2>&1") != 0)
            return "";
        const std::string file = testKit::tempDir().path() + ".js";
        {
            std::FILE *f = std::fopen(file.c_str(), "w");
            std::fwrite(code.data(), 1, code.size(), f);
            std::fclose(f);
        }
        const int rc = std::system(("node --check " + file + " >/dev/null 2>&1").c_str());
        std::remove(file.c_str());
        return rc == 0 ? "" : "node --check failed";
    }
};

TEST_F(authhashPage, TheCreatePageHasItsFrameFormAndScriptAndNoPassword) {
    liveStream();
    T::editInfo(streamData::accessStream(1), [](streamData::streamInfo &i) {
        i.streamName = utf8(std::string(120, 'n'));
        i.streamURL = utf8("http://example.org/" + std::string(200, 'u'));
    });
    streamData::releaseStream("[test] ", streamData::accessStream(1)); // the edit's own reference
    const std::string reply =
        askAs("admin:adminpw", {{"sid", "1"}, {"mode", "register"}, {"pass", "adminpw"}});
    EXPECT_EQ(
        reply.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
                    "Referrer-Policy:same-origin\r\n"
                    "Content-Length:",
                    0),
        0u)
        << reply.substr(0, 200);
    EXPECT_TRUE(has(reply, "<title>Quorvane Authhash Management</title>"));
    EXPECT_TRUE(has(reply, "<font class=\"logo\">&nbsp;Quorvane Authhash Management</font>"));
    EXPECT_TRUE(has(reply, "<td align=\"center\"><a href=\"admin.cgi\">Server Summary</a></td>"));
    EXPECT_FALSE(has(reply, "id=\"up\""));
    EXPECT_TRUE(has(reply, "<form id=\"processing\" method=\"GET\" autocomplete=\"off\" onsubmit=\"return "
                           "validateForm();\">"));
    EXPECT_TRUE(has(reply, "maxlength=\"100\" value=\"" + std::string(100, 'n') + "\">"));
    EXPECT_TRUE(has(reply, "maxlength=\"128\" value=\"http://example.org/" + std::string(109, 'u') + "\">"));
    for (const char *id :
         {"id=\"description\" maxlength=\"150\"", "id=\"keywords\" name=\"keywords\" maxlength=\"120\"",
          "id=\"city\" maxlength=\"128\"", "id=\"primarygenre\"", "id=\"subgenre\"", "id=\"lang\"",
          "id=\"ctry\"", "id=\"us_states\"", "name=\"private\" id=\"private\"",
          "id=\"confirm\" class=\"submit\" type=\"submit\" value=\"Create Authhash\" disabled"})
        EXPECT_TRUE(has(reply, id)) << id;
    EXPECT_FALSE(has(reply, "adminpw"));
    EXPECT_FALSE(has(reply, "pass="));
    const std::string code = script(reply);
    ASSERT_FALSE(code.empty());
    // The global administrator asked: the page's script carries that credential's token.
    EXPECT_TRUE(has(code, "var kind=0,sid=\"1\",tk=\"" +
                              actionTokens::tokenOf(0, globalConfig().adminPassword()).toStdString() +
                              "\",tempId=\""))
        << code.substr(0, 300);
    EXPECT_TRUE(has(code, "ypBase=\"http://127.0.0.1:" + std::to_string(directory.port()) + "/\""));
    EXPECT_EQ(syntaxFault(code), "");
}

TEST_F(authhashPage, AGenreThatCouldEndTheScriptIsEscaped) {
    T::registerStream(1, [](streamData::streamInfo &i) {
        i.streamPublic = true;
        i.streamGenre = utf8("Rock \"n' Roll</script><script>alert(1)</script>\\");
    });
    const std::string reply = page({});
    const std::string code = script(reply);
    EXPECT_TRUE(has(code, "streamGenre=\"Rock \\\"n\\' Roll<\\/script><script>alert(1)<\\/script>\\\\\""))
        << code.substr(0, 400);
    EXPECT_EQ(reply.find("</script>"), reply.rfind("</script>")) << "only the script's own end tag";
    EXPECT_EQ(syntaxFault(code), "");
    EXPECT_EQ(authhashPageScript::jsString(utf8("a\r\nb\xE2\x80\xA8")).toStdString(), "a\\r\\nb\\u2028");
}

TEST_F(authhashPage, TheManualPageListsEveryStreamsAuthhashOnceToTheGlobalAdministratorOnly) {
    liveStream();
    EXPECT_FALSE(has(page({{"register", "manual"}}, "admin:adminpw"), "Existing Authhash"));
    EXPECT_FALSE(has(page({{"register", "manual"}}, "admin:adminpw"), "function changeExisting("));

    configure("streamauthhash_1=" + oldHash + "\nstreamid_2=2\nstreamauthhash_2=" + newHash +
              "\nstreamid_3=3\nstreamauthhash_3=" + oldHash + "\n");
    const std::string global = page({{"register", "manual"}}, "admin:adminpw");
    EXPECT_TRUE(
        has(global, "<select style=\"width:100%;\" id=\"existing\"><option value=\"select\">Select an "
                    "existing authhash to use if required...</option><option value=\"" +
                        newHash + "\">" + newHash + "</option><option value=\"" + oldHash + "\">" + oldHash +
                        "</option></select>"))
        << global;
    EXPECT_TRUE(has(global, "function changeExisting("));
    EXPECT_TRUE(has(global, "id=\"authhash\" maxlength=\"20\" value=\"\">"));
    EXPECT_TRUE(has(global, "id=\"submit\" class=\"submit\" type=\"submit\" value=\"Save Authhash\">"));
    EXPECT_EQ(syntaxFault(script(global)), "");

    const std::string own = page({{"register", "manual"}});
    EXPECT_FALSE(has(own, "Existing Authhash"));
    EXPECT_FALSE(has(own, newHash));
}

TEST_F(authhashPage, UpdateAndRemovePagesStartTheirRequestUnderTheFirstId) {
    startClient();
    liveStream(oldHash);
    directory.script(ok(""));
    const std::string update = page({{"register", "update"}});
    const std::string code = script(update);
    std::smatch ids;
    ASSERT_TRUE(std::regex_search(code, ids, std::regex("tempId=\"([0-9]{8})\",secondId=\"([0-9]{8})\"")))
        << code.substr(0, 200);
    EXPECT_NE(ids[1].str(), ids[2].str());
    EXPECT_EQ(syntaxFault(code), "");
    yp2::authhashResult pending;
    EXPECT_TRUE(yp2::getAuthHashResult(utf8(ids[1].str()), ownAdmin, pending, false));
    EXPECT_EQ(pending.cmd, yp2::cmdCheckAuthhash);
    EXPECT_FALSE(yp2::getAuthHashResult(utf8(ids[2].str()), ownAdmin, pending, false))
        << "the update waits for the form";
    runToAnswer(ids[1].str());
    auto requests = directory.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /checkauthhash HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_TRUE(has(requests[0], "\r\n\r\nauthhash=" + oldHash + "&k=" + developerKey + "&veld=1"))
        << requests[0];

    directory.script(ok(""));
    const std::string remove = page({{"register", "remove"}});
    std::smatch first;
    ASSERT_TRUE(std::regex_search(
        remove, first, std::regex("var kind=2,sid=\"1\",tk=\"[0-9a-f]{32}\",tempId=\"([0-9]{8})\"")));
    runToAnswer(first[1].str());
    requests = directory.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("POST /removeauthhash HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_TRUE(has(remove, "<tr><td id=\"status\" align=\"center\" colspan=\"3\"></td></tr>"));
}

} // namespace
