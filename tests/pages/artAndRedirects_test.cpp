// Artwork, the home and common redirects, the player file and the cross-domain policy over loopback,
// through the router with the writers installed.
#include "pages/pageWriters.h"
#include "pages/redirects.h"

#include "config/config.h"
#include "foundation/gunzipForTests.h"
#include "foundation/serverLinks.h"
#include "listeners/frontDoorTestKit.h"
#include "listeners/listenerTestKit.h"
#include "listeners/pageWriterHooks.h"
#include "streams/browserSafetyHeads.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using uniString::utf8;

namespace {

using T = streamDataTestAccess;
// Art is a data document: never sniffed, never run.
const std::string noSniff = std::string(browserSafetyHeads::noSniff) + browserSafetyHeads::dataDocument;

const std::string zip = "Accept-Encoding: gzip\r\n";

// Streams, configuration and page writer hooks are shared by the whole process, so each test
// starts from an emptied state with the real writers installed and puts the former hooks back
// afterwards.
class ArtAndRedirects : public ::testing::Test {
protected:
    void SetUp() override {
        clean();
        // Installing returns the hooks that were in place, which TearDown needs to restore them.
        m_previous = setPageWriterHooks(pages::pageWriters());
    }
    void TearDown() override {
        setPageWriterHooks(m_previous);
        clean();
    }
    static void clean() {
        T::reset();
        globalConfig().clearAll();
        config::resourceLock guard(globalConfig());
        // The kept player and policy files, plain and gzip, are emptied under the resource lock so
        // that no test is served content loaded by an earlier one.
        for (utf8 *kept : {&globalConfig().quorvaneSWFData, &globalConfig().quorvaneSWFDataGz,
                           &globalConfig().crossDomainPolicyData, &globalConfig().crossDomainPolicyDataGz})
            kept->clear();
    }
    // Runs one request through the front door and returns the parsed reply. The optional headers
    // must bring their own line ends, as zip does.
    static frontDoorTestKit::reply get(const std::string &target, const std::string &headers = "") {
        return frontDoorTestKit::request("GET " + target + " HTTP/1.1", headers);
    }

private:
    pageWriterHooks m_previous;
};

std::string location(const frontDoorTestKit::reply &r) { return r.header("Location"); }

// The player file is looked for in the working directory: this moves there and back.
struct workingDirectory {
    // The old directory is stored in the initializer list, before the body changes it.
    explicit workingDirectory(const std::string &path) : previous(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~workingDirectory() { std::filesystem::current_path(previous); }
    std::filesystem::path previous;
};

TEST_F(ArtAndRedirects, ArtworkIsTheKeptImageByteForByteAndNeverCompressed) {
    // A PNG signature, a NUL and a long compressible run: any gzip or text handling would show.
    std::string png = "\x89PNG\r\n\x1a\n";
    // The NUL is added as a counted string because one inside a literal would end the text there.
    // The image comes to 8 + 1 + 2000 = 2009 bytes.
    png += std::string(1, '\0') + std::string(2000, 'A');
    streamData *s = T::registerStream(1);
    // Slot 1 is what /playingart serves and slot 0 what /streamart serves. The last argument is
    // the type code, here 1 for PNG and 0 for JPEG below.
    T::setCachedArtwork(s, 1, T::bytes(png.begin(), png.end()), 1);
    T::setCachedArtwork(s, 0, T::bytes{0xFF, 0xD8, 0xFF}, 0);

    // The request accepts gzip, yet the whole reply must match the plain form, with no encoding
    // line and the full image length.
    const frontDoorTestKit::reply playing = get("/playingart?sid=1", zip);
    EXPECT_EQ(playing.all, "HTTP/1.1 200 OK\r\n" + noSniff + "Content-Type:image/png\r\nContent-Length:" +
                               std::to_string(png.size()) + "\r\n\r\n" + png);
    EXPECT_EQ(get("/streamart?sid=1").all,
              "HTTP/1.1 200 OK\r\n" + noSniff +
                  "Content-Type:image/jpeg\r\nContent-Length:3\r\n\r\n\xFF\xD8\xFF");
    EXPECT_EQ(T::refCount(s), 1); // every reference taken was given back
}

// A type outside the table (0x10 is the low byte of a framed 0x4010 message) is bytes, never a page.
TEST_F(ArtAndRedirects, ArtworkTypeCodesOutsideTheTableAreSentAsOctetStream) {
    struct Case {
        int code;
        const char *line;
    };
    const Case cases[] = {{0, "Content-Type:image/jpeg\r\n"},
                          {1, "Content-Type:image/png\r\n"},
                          {2, "Content-Type:image/bmp\r\n"},
                          {3, "Content-Type:image/gif\r\n"},
                          {7, "Content-Type:application/octet-stream\r\n"},
                          {0x10, "Content-Type:application/octet-stream\r\n"},
                          {-1, "Content-Type:application/octet-stream\r\n"}};
    streamData *s = T::registerStream(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Each pass replaces the image in the same slot, so one stream is enough for all the
        // codes.
        T::setCachedArtwork(s, 0, T::bytes{'i', 'm', 'g'}, c.code);
        EXPECT_EQ(get("/streamart?sid=1").all,
                  "HTTP/1.1 200 OK\r\n" + noSniff + c.line + "Content-Length:3\r\n\r\nimg");
    }
}

// Stream 1 exists but holds no image, and stream 9 does not exist. Both give the same reply:
// status 200, no Content-Type line and a length of 0.
TEST_F(ArtAndRedirects, NoStreamOrNoImageGivesAnEmpty200) {
    T::registerStream(1);
    for (const char *target : {"/streamart?sid=1", "/playingart?sid=1", "/playingart?sid=9"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(target).all, "HTTP/1.1 200 OK\r\n" + noSniff + "Content-Length:0\r\n\r\n");
    }
}

TEST_F(ArtAndRedirects, HomeTargetsKeepOnlyWebSchemes) {
    struct Case {
        const char *url;
        std::string target;
    };
    const Case cases[] = {
        {"www.x/y", "http://www.x/y"},
        {"https://x", "https://x"},
        {"HTTP://x", "HTTP://x"},
        {"javascript:alert(1)", "http://javascript:alert(1)"},
        {"www.x/?next=http://y", "http://www.x/?next=http://y"},
        {"", serverLinks::homePageURL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(pages::homeTarget(utf8(c.url)), c.target);
    }
}

TEST_F(ArtAndRedirects, HomeRedirectsToTheStreamsSiteOrTheProductHomePage) {
    // The line break in this URL would start a header of its own if copied as it is. The redirect
    // must drop the CR and LF, leaving the rest as part of one Location value.
    T::registerStream(1,
                      [](streamData::streamInfo &i) { i.streamURL = "www.example.org/a\r\nSet-Cookie:x=1"; });
    T::registerStream(2);
    const frontDoorTestKit::reply one = get("/home?sid=1");
    EXPECT_EQ(one.head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u);
    EXPECT_EQ(location(one), "http://www.example.org/aSet-Cookie:x=1");
    EXPECT_EQ(one.header("Set-Cookie"), "<none>");
    // Stream 2 is registered without a URL and stream 9 is not registered; both lead to the
    // product's home page.
    for (const char *target : {"/home.html?sid=2", "/home?sid=9"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(location(get(target)), serverLinks::homePageURL);
    }
    const frontDoorTestKit::reply zipped = get("/home?sid=2", zip);
    // Whichever form the body is sent in, the length must describe the bytes actually sent.
    EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
}

// With only stream 3 on air the redirect names it. With streams 1 and 3, or with none, there is no
// single choice and the plain index page is the target.
TEST_F(ArtAndRedirects, RedirectNamesTheOneStreamOnAirElseTheList) {
    struct Case {
        const char *name;
        std::vector<unsigned long> onAir;
        std::string target;
    };
    const Case cases[] = {
        {"One", {3}, "/index.html?sid=3"},
        {"Two", {1, 3}, "/index.html"},
        {"None", {}, "/index.html"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one test, so streams from the case before must go, or they would count as on
        // air.
        clean();
        // Streams without a source do not count, whatever they hold.
        T::setSourceConnected(
            T::registerStream(5, [](streamData::streamInfo &i) { i.streamURL = "http://example.org/"; }),
            false);
        T::setSourceConnected(T::registerStream(6), false);
        // These are left as registered, which counts as having a source; only streams 5 and 6 are
        // disconnected explicitly.
        for (unsigned long sid : c.onAir)
            T::registerStream(sid);
        // An art path without a stream turns the request away through the common redirect.
        EXPECT_EQ(location(get("/streamart")), c.target);
    }
}

// With its statistics hidden, stream 2 must not show its played page. The redirect goes to the
// stream's /home.html path, not directly to its URL; without a URL the reply is a bare 403.
TEST_F(ArtAndRedirects, HiddenStreamRedirectsToItsHomeOnlyWhenItHasAURL) {
    struct Case {
        const char *name;
        const char *url;
        std::string all; // the whole reply, or empty when a redirect to location is expected
        std::string location;
    };
    const Case cases[] = {
        {"WithURL", "http://example.org/", "", "/home.html?sid=2"},
        {"WithoutURL", "", "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        // Options are loaded after clean(), which clears the whole configuration.
        listenerTestKit::loadOptions({{"streamid_2", "2"}, {"streamhidestats_2", "all"}});
        const std::string url = c.url;
        T::registerStream(2, [&](streamData::streamInfo &i) { i.streamURL = utf8(url); });
        const frontDoorTestKit::reply r = get("/played?sid=2");
        // An empty expected reply marks the redirect case, where only the Location is compared.
        if (c.all.empty())
            EXPECT_EQ(location(r), c.location);
        else
            EXPECT_EQ(r.all, c.all);
    }
}

TEST_F(ArtAndRedirects, KeptFilesPlainOrTheirGzipCopyWithOneLengthPerForm) {
    testKit::tempDir dir;
    const std::string player(5000, 'F');
    dir.write("quorvane.swf", player);
    // 21 + 400 + 22 = 443 bytes, and the run of spaces compresses well, so this policy has a gzip
    // form, unlike the 22-byte one in the next test.
    const std::string policy = "<cross-domain-policy>" + std::string(400, ' ') + "</cross-domain-policy>";
    dir.write("policy.xml", policy);
    listenerTestKit::loadOptions({{"flashpolicyfile", dir.path() + "/policy.xml"}});
    // Declared after dir, so it is destroyed first and the process leaves the directory before dir
    // itself goes away.
    const workingDirectory in(dir.path());

    struct Case {
        const char *target;
        std::string head; // up to the encoding line
        std::string text;
    };
    const Case cases[] = {
        {"/quorvane.swf", "HTTP/1.1 200 OK\r\nContent-Type:application/x-shockwave-flash\r\n", player},
        {"/crossdomain.xml",
         "HTTP/1.1 200 OK\r\nContent-Type:text/x-cross-domain-policy\r\nConnection:close\r\n" +
             std::string(browserSafetyHeads::dataDocument),
         policy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        // The second round repeats both forms once they have been served, so a kept copy must give
        // the same replies as the first load and the gzip form must not disturb the plain one.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(get(c.target).all,
                      c.head + "Content-Length:" + std::to_string(c.text.size()) + "\r\n\r\n" + c.text);
            const frontDoorTestKit::reply zipped = get(c.target, zip);
            // The compressed size is not fixed in advance: the header is checked against the body
            // received, and unpacking then proves the content. Comparing the whole head also rules
            // out a second length line.
            EXPECT_EQ(zipped.head, c.head + "Content-Encoding:gzip\r\nContent-Length:" +
                                       std::to_string(zipped.body.size()) + "\r\n\r\n");
            // A body that does not unpack becomes "<bad gzip>", so the comparison fails with a
            // readable text.
            EXPECT_EQ(gunzipForTests::gunzip(zipped.body).value_or("<bad gzip>"), c.text);
        }
    }
}

// The policy is 22 bytes long. Although the client accepts gzip, the reply carries no encoding
// line and gives the plain length.
TEST_F(ArtAndRedirects, ShortPolicyGoesPlainEvenToGzipClients) {
    testKit::tempDir dir;
    dir.write("policy.xml", "<cross-domain-policy/>");
    listenerTestKit::loadOptions({{"flashpolicyfile", dir.path() + "/policy.xml"}});
    EXPECT_EQ(get("/crossdomain.xml", zip).all,
              "HTTP/1.1 200 OK\r\nContent-Type:text/x-cross-domain-policy\r\nConnection:close\r\n" +
                  std::string(browserSafetyHeads::dataDocument) +
                  "Content-Length:22\r\n\r\n<cross-domain-policy/>");
}

TEST_F(ArtAndRedirects, MissingPlayerFileIsA404Alone) {
    testKit::tempDir dir;
    // The working directory is an empty temporary one, so no player file can be found at first.
    const workingDirectory in(dir.path());
    // The request is made with and without gzip, and both must get the same 404 with no body.
    for (const std::string &headers : {std::string(), zip})
        EXPECT_EQ(get("/quorvane.swf", headers).all, "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n");
    // Remembered: a file that appears later is not looked for again.
    dir.write("quorvane.swf", "FWS");
    EXPECT_EQ(get("/quorvane.swf").all, "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n");
}

} // namespace
