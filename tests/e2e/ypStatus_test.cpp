// The directory status reports of the running qv_serv: an ICY source on stream 1, stream 2 configured only,
// stream 3 moved away. The global administrator gets every stream in XML and as JSONP; a stream
// administrator is refused.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// "admin:admin-test-secret", the standard configuration's administrator, and a stream administrator.
const std::string &globalAdmin = e2e::globalAdminAuth;
const std::string streamAdmin = "Authorization: Basic YWRtaW46b3du\r\n"; // admin:own

TEST(YPStatus, ReportsEveryKnownStreamToTheGlobalAdministratorOnly) {
    e2e::heldPort directory; // nothing answers there
    e2e::serverProcess server;
    server.start(server.standardConfig("ypaddr=127.0.0.1\nypport=" + std::to_string(directory.port()) +
                                       "\nstreamid_1=1\nstreamadminpassword_1=own\nstreamid_2=2\n"
                                       "streamid_3=3\nstreammovedurl_3=http://moved.example.org/\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log() << server.err();
    const int port = server.basePort();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret", "Status Radio");
    ASSERT_GE(source, 0) << server.log();
    std::vector<std::string> head; // the listener gets in once the stream is on air
    const int listener = e2e::connectV1Listener(port, "User-Agent: ExamplePlayer/1.0\r\n", head);
    ASSERT_GE(listener, 0) << server.log();

    const e2e::httpReply xml = e2e::httpGet(port, "/admin.cgi?mode=ypstatus", globalAdmin);
    EXPECT_EQ(xml.head, "HTTP/1.1 200 OK\r\n" + e2e::adminDataSafetyHeads +
                            "Content-Type:text/xml\r\nContent-Length:" + std::to_string(xml.body.size()) +
                            "\r\n\r\n");
    EXPECT_EQ(xml.body, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><QUORVANESERVER>"
                        "<STREAM id=\"1\"><STATUS>EMPTY_AUTHHASH</STATUS></STREAM>"
                        "<STREAM id=\"2\"><STATUS>NOSOURCE</STATUS></STREAM>"
                        "<STREAM id=\"3\"><STATUS>MOVED</STATUS></STREAM></QUORVANESERVER>");

    // JSONP counts no saved login, only pass=, and goes as a script.
    const e2e::httpReply basicJsonp =
        e2e::httpGet(port, "/admin.cgi?mode=ypstatus&type=json&callback=f", globalAdmin);
    EXPECT_EQ(basicJsonp.head.substr(0, basicJsonp.head.find("\r\n")), "HTTP/1.0 401 Unauthorized");
    const e2e::httpReply json =
        e2e::httpGet(port, "/admin.cgi?mode=ypstatus&type=json&callback=f&pass=admin-test-secret");
    EXPECT_EQ(json.header("Content-Type"), "text/javascript;charset=utf-8") << json.head;
    EXPECT_EQ(json.body, "f({\"streams\":[{\"id\":1,\"status\":\"empty_authhash\"},"
                         "{\"id\":2,\"status\":\"nosource\"},{\"id\":3,\"status\":\"moved\"}]})");

    const e2e::httpReply refused = e2e::httpGet(port, "/admin.cgi?sid=1&mode=ypstatus", streamAdmin);
    EXPECT_EQ(refused.head.substr(0, refused.head.find("\r\n")), "HTTP/1.0 401 Unauthorized") << refused.head;

    close(listener);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
