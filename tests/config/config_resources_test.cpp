// Cached resource files in a temporary working directory: the built-in policy, the 404 stand-in, the
// style sheet, gzip copies kept only when shorter, and no second read.
#include "config/config.h"

#include "configTestFiles.h"
#include "foundation/gunzipForTests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using uniString::utf8;

const char *notFound = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";

class CachedResources : public ::testing::Test {
protected:
    // legacySourcePort is shared by the whole process. At -1 the built-in policy lists no second
    // port, so a value left over would change the next test's text.
    void TearDown() override { legacySourcePort = -1; }
    tempDir dir;
    // Declared after dir because it needs the folder's path, and destroyed before it.
    workingDir inDir{dir.path()};
};

std::string builtInPolicy(const std::string &ports) {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\n"
           "<cross-domain-policy>\n"
           "<allow-access-from domain=\"*\" to-ports=\"" +
           ports + "\"/>\n</cross-domain-policy>";
}

TEST_F(CachedResources, BuiltInPolicyListsBothPortsAndKeepsAGzipCopy) {
    legacySourcePort = 8001;
    config cfg;
    const std::string policy = cfg.getCrossDomainPolicy().toStdString();
    // 8000 is portbase at its default and 8001 the legacy port set above, joined with a comma.
    EXPECT_EQ(policy, builtInPolicy("8000,8001"));
    EXPECT_EQ(cfg.crossDomainPolicyData.toStdString(), policy);
    ASSERT_FALSE(cfg.crossDomainPolicyDataGz.empty());
    EXPECT_LT(cfg.crossDomainPolicyDataGz.size(), policy.size());
    EXPECT_EQ(gunzipForTests::gunzip(cfg.crossDomainPolicyDataGz.toStdString()), policy);

    // A file that appears later is not read: the cache answers.
    dir.write("crossdomain.xml", "<other/>");
    EXPECT_EQ(cfg.getCrossDomainPolicy().toStdString(), policy);
    EXPECT_EQ(cfg.getCrossDomainPolicy().toStdString(), policy);
}

TEST_F(CachedResources, PolicyFromItsFileAndAnEmptyFileCountsAsMissing) {
    {
        legacySourcePort = -1;
        config cfg;
        cfg.setOption("portbase", "9000");
        dir.write("crossdomain.xml", "");
        // The empty file is passed over for the built-in text, and with the legacy port at -1 only
        // 9000 is listed.
        EXPECT_EQ(cfg.getCrossDomainPolicy().toStdString(), builtInPolicy("9000"));
    }
    // A new object is needed: the first one already keeps a policy and would not look at own.xml.
    config cfg;
    dir.write("own.xml", "<cross-domain-policy/>");
    cfg.setOption("flashpolicyfile", "own.xml");
    EXPECT_EQ(cfg.getCrossDomainPolicy().toStdString(), "<cross-domain-policy/>");
    EXPECT_TRUE(cfg.crossDomainPolicyDataGz.empty()); // gzip would be longer
}

TEST_F(CachedResources, PlayerFileIsThe404UntilTheCacheIsCleared) {
    config cfg;
    // The 404 answer is kept like a body but gets no gzip copy. Because it is kept, a player file
    // added later stays unseen until the member is emptied.
    EXPECT_EQ(cfg.getQuorvaneSWF().toStdString(), notFound);
    EXPECT_EQ(cfg.quorvaneSWFData.toStdString(), notFound);
    EXPECT_TRUE(cfg.quorvaneSWFDataGz.empty());

    const std::string player(5000, 'F');
    dir.write("quorvane.swf", player);
    EXPECT_EQ(cfg.getQuorvaneSWF().toStdString(), notFound);
    cfg.quorvaneSWFData.clear();
    cfg.quorvaneSWFDataGz.clear();
    EXPECT_EQ(cfg.getQuorvaneSWF().toStdString(), player);
    EXPECT_EQ(gunzipForTests::gunzip(cfg.quorvaneSWFDataGz.toStdString()), player);
}

TEST_F(CachedResources, StyleSheetCachedOnlyWhenTheFileGaveText) {
    config cfg;
    EXPECT_TRUE(cfg.getCustomAdminCSS().empty()); // "v2": no such file
    cfg.setOption("admincssfile", "admin.css");
    dir.write("admin.css", "");
    EXPECT_TRUE(cfg.getCustomAdminCSS().empty());
    // An empty result is not kept, so the next call looks at the file again and finds the real
    // sheet.
    EXPECT_TRUE(cfg.adminCSSData.empty());

    // The 300 spaces make the gzip copy shorter than the text; without a shorter copy none would
    // be kept to unpack below.
    const std::string css = "body { color: red; }\n" + std::string(300, ' ') + "p { margin: 0; }\n";
    dir.write("admin.css", css);
    EXPECT_EQ(cfg.getCustomAdminCSS().toStdString(), css);
    EXPECT_EQ(cfg.adminCSSData.toStdString(), css);
    EXPECT_EQ(gunzipForTests::gunzip(cfg.adminCSSDataGz.toStdString()), css);
    // With the file gone, the right answer can only come from the kept text.
    std::filesystem::remove(dir.path() + "admin.css");
    EXPECT_EQ(cfg.getCustomAdminCSS().toStdString(), css);
}

TEST_F(CachedResources, ClearingEmptiesEveryKeptBodyAndBothTimesAndKeepsTheHeads) {
    config cfg;
    utf8 *bodies[] = {
        &cfg.robotsTxtData,   &cfg.robotsTxtDataGz,  &cfg.faviconData,           &cfg.faviconDataGz,
        &cfg.adminCSSData,    &cfg.adminCSSDataGz,   &cfg.crossDomainPolicyData, &cfg.crossDomainPolicyDataGz,
        &cfg.quorvaneSWFData, &cfg.quorvaneSWFDataGz};
    utf8 *heads[] = {&cfg.robotsTxtHead, &cfg.robotsTxtHeadGz, &cfg.faviconHead,
                     &cfg.faviconHeadGz, &cfg.adminCSSHead,    &cfg.adminCSSHeadGz};
    for (utf8 *text : bodies)
        *text = "body";
    for (utf8 *text : heads)
        *text = "head";
    // Nonzero times, so that the reset to 0 shows.
    cfg.faviconTime = 100;
    cfg.adminCSSTime = 200;

    // Taken with the configuration mutex free: nothing here may wait on it.
    cfg.clearPageResourceCache();
    for (utf8 *text : bodies)
        EXPECT_TRUE(text->empty());
    for (utf8 *text : heads)
        EXPECT_EQ(text->toStdString(), "head");
    EXPECT_EQ(cfg.faviconTime, 0);
    EXPECT_EQ(cfg.adminCSSTime, 0);

    // A style sheet file is read again after the clearing.
    cfg.setOption("admincssfile", "admin.css");
    dir.write("admin.css", "p{}");
    // The kept body was set to "body" by hand, so "p{}" proves that the clearing made the getter
    // read the file.
    EXPECT_EQ(cfg.getCustomAdminCSS().toStdString(), "p{}");
}

} // namespace
