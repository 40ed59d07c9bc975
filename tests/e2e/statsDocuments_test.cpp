// The statistics documents of the real server with an ICY source on air whose name needs escaping and holds
// a control byte: XML, JSON, JSONP and gzip, and the hidestats rule that only a password opens.
#include "e2e/harness.h"

#include "foundation/ktqxml.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <memory>
#include <string>

namespace {

// The space after \x01 ends the escape: a hex escape takes every hex digit that follows, so
// "\x01FM" would be read as \x01F and then M.
const std::string stationName = std::string("Rock & <Roll>\x01 FM");

// A failure comes back as a marker text in angle brackets, so the caller's search for a piece of
// JSON simply finds nothing.
std::string gunzip(const std::string &in) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a zlib or raw deflate
    // body ends as "<bad gzip>".
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return "<inflateInit2 failed>";
    std::string out;
    // next_in is not const by default, but inflate only reads the input.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[4096];
    int rc = Z_OK;
    // Each pass drains one buffer: 10000 bytes of output arrive as 4096, 4096 and 1808. Input that
    // is cut short ends the loop too, because inflate then returns Z_BUF_ERROR instead of Z_OK.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    }
    inflateEnd(&z);
    // Z_STREAM_END comes only after the gzip trailer's checksum and length have matched, so
    // partial output is never returned.
    return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Starts the server, puts the source on air and waits until the documents (asked with pass) see it.
int onAir(e2e::serverProcess &server, const std::string &extraConfig, const std::string &pass) {
    server.start(server.standardConfig(extraConfig));
    EXPECT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections")) << server.log();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", stationName);
    EXPECT_GE(source, 0) << server.log();
    // ASSERT macros need a void function, hence the explicit return; the callers assert on the
    // result. A socket that is returned is the caller's to close.
    if (source < 0)
        return source;
    EXPECT_TRUE(e2e::sendAll(source, std::string(4096, 'a')));
    e2e::httpReply r;
    // The reply starts empty, so at least one request is made; 600 tries with 50 ms between them
    // allow about 30 seconds.
    for (int i = 0; i < 600 && r.body.find("<STREAMSTATUS>1</STREAMSTATUS>") == std::string::npos; ++i) {
        if (i > 0)
            ::usleep(50 * 1000);
        // pass is appended as it stands, so it is either empty or begins with "&".
        r = e2e::httpGet(server.basePort(), "/stats?sid=1" + pass);
    }
    EXPECT_NE(r.body.find("<STREAMSTATUS>1</STREAMSTATUS>"), std::string::npos)
        << r.head << r.body << server.log();
    return source;
}

TEST(StatsDocuments, ServedByTheRunningServerInEveryForm) {
    e2e::serverProcess server;
    const int source = onAir(server, "", "");
    ASSERT_GE(source, 0);
    const int port = server.basePort();

    const e2e::httpReply xml = e2e::httpGet(port, "/stats?sid=1");
    EXPECT_EQ(xml.head.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n", 0), 0u) << xml.head;
    EXPECT_EQ(xml.header("Content-Length"), std::to_string(xml.body.size()));
    // XML 1.0 cannot express U+0001 even as a character reference, so the byte is gone here, while
    // JSON keeps it as an escape.
    EXPECT_NE(xml.body.find("<SERVERTITLE>Rock &amp; &lt;Roll&gt; FM</SERVERTITLE>"), std::string::npos)
        << xml.body;
    // The source's address is left out for a request without a password.
    EXPECT_EQ(xml.body.find("<STREAMSOURCE>"), std::string::npos);
    std::unique_ptr<ktqxml::node> root(ktqxml::node::parse(xml.body));
    EXPECT_NE(ktqxml::findNode(root.get(), "/QUORVANESERVER/BITRATE"), nullptr);

    const e2e::httpReply all = e2e::httpGet(port, "/statistics");
    EXPECT_NE(all.body.find("<TOTALSTREAMS>1</TOTALSTREAMS><ACTIVESTREAMS>1</ACTIVESTREAMS>"),
              std::string::npos)
        << all.body;
    EXPECT_NE(all.body.find("<STREAM id=\"1\">"), std::string::npos) << all.body;
    root.reset(ktqxml::node::parse(all.body));

    const e2e::httpReply jsonp = e2e::httpGet(port, "/stats?sid=1&json=1&callback=cb");
    EXPECT_EQ(jsonp.header("Content-Type"), "text/javascript;charset=utf-8");
    EXPECT_EQ(jsonp.body.rfind("cb({\"currentlisteners\":", 0), 0u) << jsonp.body;
    EXPECT_NE(jsonp.body.find("\"servertitle\":\"Rock & <Roll>\\u0001 FM\""), std::string::npos)
        << jsonp.body;
    EXPECT_NE(jsonp.body.find("\"bitrate\":\"128\""), std::string::npos) << jsonp.body;
    EXPECT_EQ(jsonp.body.substr(jsonp.body.size() - 2), "})");

    const e2e::httpReply zipped = e2e::httpGet(port, "/statistics?json=1", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip") << zipped.head;
    // The length counts the compressed bytes, since the body has not been unpacked yet.
    EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
    EXPECT_NE(gunzip(zipped.body).find("\"streams\":[{\"id\":1,"), std::string::npos);

    // The callback is written into a script, so one that is more than a name is refused. The whole
    // head is compared, so an extra header would fail too.
    EXPECT_EQ(e2e::httpGet(port, "/statistics?json=1&callback=alert(1)//").head,
              "HTTP/1.1 400 Bad Request\r\nConnection:close\r\n\r\n");
    ::close(source);
}

// A hidden document sends the browser to the stream list; a Referer opens nothing.
TEST(StatsDocuments, HiddenStatisticsOpenOnlyWithAPassword) {
    e2e::serverProcess server;
    // The wait needs the administrator's password here: without it each poll would get the
    // redirect and never see the status.
    const int source = onAir(server, "hidestats=stats\n", "&pass=admin-test-secret");
    ASSERT_GE(source, 0);
    const int port = server.basePort();

    // All four replies are fetched before the first is checked. The source's password is tried on
    // both documents and opens neither.
    for (const e2e::httpReply &hidden :
         {e2e::httpGet(port, "/stats?sid=1"),
          e2e::httpGet(port, "/stats?sid=1", "Referer: http://example.org/admin.cgi?sid=1\r\n"),
          e2e::httpGet(port, "/statistics?pass=source-test-secret"),
          e2e::httpGet(port, "/stats?sid=1&pass=source-test-secret")}) {
        EXPECT_EQ(hidden.head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << hidden.head;
        EXPECT_EQ(hidden.header("Location"), "/index.html");
    }

    const e2e::httpReply open = e2e::httpGet(port, "/stats?sid=1&pass=admin-test-secret");
    // The source connected over loopback, hence this address.
    EXPECT_NE(open.body.find("<STREAMSOURCE>127.0.0.1</STREAMSOURCE>"), std::string::npos) << open.body;
    const e2e::httpReply admin = e2e::httpGet(port, "/statistics?json=1&pass=admin-test-secret");
    EXPECT_NE(admin.body.find("\"streamsource\":\"127.0.0.1\""), std::string::npos) << admin.body;
    ::close(source);
}

} // namespace
