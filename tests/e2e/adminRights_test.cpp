// One rule for rights on the real server: every kind of credential, in `pass` and as HTTP Basic, against the
// hidden public outputs and every admin mode. The global administrator opens everything; a stream's own
// admin password opens that stream only, never a document of every stream; a source password opens only
// its stream's metadata update; no credential, a wrong one or a Referer opens nothing.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string base64(const std::string &in) {
    static const char *const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                           (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[n & 63] : '=';
    }
    return out;
}

enum level { nothing, source, streamAdmin, globalAdmin };

struct credential {
    const char *name;
    std::string pass;  // the `pass` value, or empty
    std::string basic; // the password sent as HTTP Basic "admin:...", or empty
    level onStream1, onStream2;
};

struct target {
    std::string path; // with its query; `pass` is added after it
    unsigned long sid;
    level needed;
    bool admin; // an admin.cgi mode: refused is the 401; else refused is the hidestats redirect
};

TEST(AdminRights, EveryCredentialOpensWhatItsRightsSayAndNothingMore) {
    e2e::serverProcess server;
    const std::string banFile2 = server.dir().path() + "/stream2.ban";
    server.start(
        server.standardConfig("hidestats=all\nstreamid_1=1\nstreamid_2=2\n"
                              "streampassword_2=source2-secret\nstreamadminpassword_2=stream2-admin\n"
                              "streambanfile_2=" +
                              banFile2 + "\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();

    // Stream 1 has no passwords of its own: the global ones are its.
    const credential credentials[] = {
        {"global admin (pass)", "admin-test-secret", "", globalAdmin, globalAdmin},
        {"global admin (Basic)", "", "admin-test-secret", globalAdmin, globalAdmin},
        {"global admin with a user name (pass)", "admin:admin-test-secret", "", globalAdmin, globalAdmin},
        {"stream 2 admin (pass)", "stream2-admin", "", nothing, streamAdmin},
        {"stream 2 admin (Basic)", "", "stream2-admin", nothing, streamAdmin},
        {"stream 2 source (pass)", "source2-secret", "", nothing, source},
        {"stream 2 source (Basic)", "", "source2-secret", nothing, nothing},
        {"global source (pass)", "source-test-secret", "", source, nothing},
        {"global source (Basic)", "", "source-test-secret", nothing, nothing},
        {"none", "", "", nothing, nothing},
        {"wrong (pass)", "admin-test-secre", "", nothing, nothing},
        {"wrong (Basic)", "", "wrong", nothing, nothing},
    };
    const std::string s2 = "/admin.cgi?sid=2&mode=";
    const target targets[] = {
        // The outputs that hidestats=all hides.
        {"/stats?sid=2", 2, streamAdmin, false},
        {"/stats?sid=1", 1, streamAdmin, false},
        // The document of every stream opens to any stream's administrator, holding only the streams that
        // credential may see (the test below, and the table in browserSafety_test.cpp).
        {"/statistics", 2, streamAdmin, false},
        {"/statistics?sid=1", 2, streamAdmin, false},
        {"/played?sid=2&type=xml", 2, streamAdmin, false},
        {"/played?sid=2&type=json", 2, streamAdmin, false},
        {"/streamart?sid=2", 2, streamAdmin, false},
        {"/playingart?sid=2", 2, streamAdmin, false},
        {"/currentsong?sid=2", 2, streamAdmin, false},
        {"/nextsongs?sid=2", 2, streamAdmin, false},
        // Every admin mode.
        {s2 + "updinfo&song=Rights%20Check", 2, source, true},
        {"/admin.cgi?sid=2", 2, streamAdmin, true},
        {"/admin.cgi?sid=2&refresh=1", 2, streamAdmin, true},
        {s2 + "kicksrc", 2, streamAdmin, true},
        {s2 + "kickdst&kickdst=all", 2, streamAdmin, true},
        {s2 + "resetxml", 2, streamAdmin, true},
        {s2 + "startrelay", 2, streamAdmin, true},
        {s2 + "history", 2, streamAdmin, true},
        {s2 + "art", 2, streamAdmin, true},
        {s2 + "art&art=playing", 2, streamAdmin, true},
        {s2 + "register", 2, streamAdmin, true},
        {s2 + "processing&tempid=1", 2, streamAdmin, true},
        {s2 + "manualauthhash&authhash=abc", 2, streamAdmin, true},
        {s2 + "viewxml", 2, streamAdmin, true},
        {s2 + "viewxml&page=6", 2, globalAdmin, true},
        {s2 + "viewjson&page=3", 2, streamAdmin, true},
        {s2 + "viewjson&page=6", 2, globalAdmin, true},
        // Stream 2 keeps a ban list of its own, but not a reserved list.
        {s2 + "viewban", 2, streamAdmin, true},
        {s2 + "bandst&bandst=192.0.2.77", 2, streamAdmin, true},
        {s2 + "unbandst&bandst=192.0.2.77&banmsk=255", 2, streamAdmin, true},
        {s2 + "banip&ip1=192&ip2=0&ip3=2&ip4=79&banmsk=255", 2, streamAdmin, true},
        {s2 + "viewrip", 2, globalAdmin, true},
        {s2 + "ripdst&ripdst=192.0.2.78", 2, globalAdmin, true},
        {s2 + "ripip&ip1=192&ip2=0&ip3=2&ip4=80", 2, globalAdmin, true},
        {s2 + "unripdst&ripdst=192.0.2.78", 2, globalAdmin, true},
        {"/admin.cgi?sid=1&mode=viewban", 1, globalAdmin, true},
        // The server-wide modes, with a stream named or not.
        {"/admin.cgi", 1, globalAdmin, true},
        {"/admin.cgi?sid=0&refresh=1", 1, globalAdmin, true},
        {s2 + "viewlog", 2, globalAdmin, true},
        {"/admin.cgi?mode=viewlog&server=1", 1, globalAdmin, true},
        {s2 + "clearcache", 2, globalAdmin, true},
        {s2 + "reservelist", 2, globalAdmin, true},
        {s2 + "reload", 2, globalAdmin, true},
        {s2 + "rotate&files=none", 2, globalAdmin, true},
        {s2 + "bandwidth", 2, globalAdmin, true},
        {s2 + "bandwidth&type=xml", 2, globalAdmin, true},
        {s2 + "ypstatus", 2, globalAdmin, true},
        {s2 + "sources", 2, globalAdmin, true},
    };

    const int port = server.basePort();
    for (const target &t : targets) {
        for (const credential &c : credentials) {
            std::string path = t.path;
            if (!c.pass.empty())
                path += std::string(path.find('?') == std::string::npos ? "?" : "&") + "pass=" + c.pass;
            // The admin pages' own Referer rides along: it must not grant anything by itself.
            std::string headers =
                "Referer: http://127.0.0.1:" + std::to_string(port) + "/admin.cgi?sid=2\r\n";
            if (!c.basic.empty())
                headers += "Authorization: Basic " + base64("admin:" + c.basic) + "\r\n";
            const e2e::httpReply r = e2e::httpGet(port, path, headers);
            const level have = t.sid == 1 ? c.onStream1 : c.onStream2;
            const bool opens = have >= t.needed;
            SCOPED_TRACE(t.path + " with " + c.name);
            ASSERT_FALSE(r.head.empty()) << server.log();
            // A hidden output stands in with the redirect to the stream list or, under "all", the 403.
            const bool refused = t.admin ? r.head.rfind("HTTP/1.0 401 Unauthorized\r\n", 0) == 0
                                         : r.head.rfind("HTTP/1.1 403 ", 0) == 0 ||
                                               (r.head.rfind("HTTP/1.1 302 Found\r\n", 0) == 0 &&
                                                r.header("Location").rfind("/index.html", 0) == 0);
            EXPECT_EQ(refused, !opens) << r.head;
        }
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The exact case of a stream with its own admin password under hidestats=stats: the global administrator
// opens the stream's statistics in both forms, the stream's administrator opens them too, but the document
// of every stream shows it only its own stream.
TEST(AdminRights, AStreamsOwnAdminPasswordOpensOnlyItsOwnStreamOfTheDocumentOfEveryStream) {
    e2e::serverProcess server;
    server.start(
        server.standardConfig("hidestats=stats\nstreamid_1=1\nstreamid_2=2\nstreamadminpassword_1=s1admin\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const std::string global = "Authorization: Basic " + base64("admin:admin-test-secret") + "\r\n";
    const std::string own = "Authorization: Basic " + base64("admin:s1admin") + "\r\n";
    const struct {
        std::string path;
        std::string headers;
        bool opens;
        bool secondStream = false; // the document of every stream shows stream 2
    } cases[] = {
        {"/stats?sid=1", global, true},
        {"/stats?sid=1&pass=admin-test-secret", "", true},
        {"/stats?sid=1", own, true},
        {"/stats?sid=1&pass=s1admin", "", true},
        {"/statistics", global, true, true},
        {"/statistics?pass=admin-test-secret", "", true, true},
        {"/statistics", own, true},
        {"/statistics?pass=s1admin", "", true},
        {"/statistics", "", false},
        {"/stats?sid=1", "", false},
    };
    const int port = server.basePort();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + c.headers);
        const e2e::httpReply r = e2e::httpGet(port, c.path, c.headers);
        if (c.opens) {
            EXPECT_EQ(r.head.rfind("HTTP/1.1 200 ", 0), 0u) << r.head;
            if (c.path.rfind("/statistics", 0) == 0) {
                EXPECT_NE(r.body.find("<STREAM id=\"1\">"), std::string::npos) << r.body;
                EXPECT_EQ(r.body.find("<STREAM id=\"2\">") != std::string::npos, c.secondStream) << r.body;
            }
        } else {
            EXPECT_EQ(r.head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << r.head;
            EXPECT_EQ(r.header("Location"), "/index.html");
        }
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
