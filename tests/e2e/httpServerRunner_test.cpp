// The HTTP library's server runner as the directory of a real qv_serv: the stream's first listing
// request reaches the listener's default queued action, an application thread takes it off the queue
// (a POST with its whole XML body) and answers, and qv_serv logs the listing the answer gives.
#include "e2e/harness.h"
#include "httplib/httpServer_Runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// The same reply answers each request the application thread takes, whatever command it carries.
const std::string listedReply =
    "<yp><resp><status><statuscode>200</statuscode></status><updatefreq>60</updatefreq>"
    "<station><name>Test Stream</name><genre>Test</genre></station><id>31</id>"
    "<stnid>4031</stnid></resp></yp>";

TEST(HttpServerRunner, AnswersTheDirectoryRequestsOfARealServer) {
    int drain = 1000000;
    httpServer_Runner runner(drain);
    const int port = e2e::freePort();
    auto listener = runner.createListener(socketOps::endpoint("127.0.0.1", port), {}, {});
    listener->actions.setDefaultQueuedAction(1);

    std::atomic<bool> stopping{false};
    // Plain strings need no lock: the application thread writes them, and the test reads them only
    // after join().
    std::string method, path, body, contentLength;
    std::atomic<int> answered{0};
    std::thread application([&] {
        while (!stopping) {
            listener->requestQueued.wait();
            // Empties the queue on each wakeup, so requests that piled up behind one signal are
            // all answered.
            for (refPtr<httpServer_RequestEntry> e = listener->popRequest(); e; e = listener->popRequest()) {
                // Only the first request is kept for the checks; later ones are answered but leave
                // the strings alone.
                if (answered == 0) {
                    method = e->method;
                    path = e->path;
                    body = e->body;
                    contentLength = e->getHeader("content-length");
                }
                e->setResponse(listedReply.data(), listedReply.size(), "text/xml");
                ++answered;
            }
        }
    });

    e2e::serverProcess server;
    // The directory address is the listener created above, which exists before the server can send
    // its first request.
    server.start(server.standardConfig("ypaddr=127.0.0.1\nypport=" + std::to_string(port) +
                                       "\nyppath=/yp2\nypminreportinterval=1\nstreamid_1=1\n"
                                       "streamauthhash_1=Abcdefghij0123456789\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
    const int source = e2e::connectIcySource(server.legacyPort(), "source-test-secret");
    ASSERT_GE(source, 0);
    const std::string audio(1024, '\x55');
    bool listed = false;
    // Gives up after 3000 writes, at least 60 s at 20 ms each.
    for (int i = 0; i < 3000 && !listed; ++i) { // every write may report to the directory
        e2e::sendAll(source, audio);
        ::usleep(20000);
        listed = server.log().find("[YP] Stream #1 will be listed in the Directory.") != std::string::npos;
    }
    EXPECT_TRUE(listed) << server.log();
    // Set before the signal: a thread woken first could still read false and go back to waiting,
    // and join() would hang.
    stopping = true;
    listener->requestQueued.set();
    application.join();
    // With no request answered, body would be empty and body.size() - 11 below would wrap around.
    ASSERT_GE(answered.load(), 1);
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(path, "/yp2");
    // The declared length matching the stored body shows that the entry was queued with its body
    // complete.
    EXPECT_EQ(contentLength, std::to_string(body.size()));
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(
        body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"add\" seq=\"1\">",
                   0),
        0u)
        << body;
    // The closing tags are 6 + 5 = 11 characters.
    EXPECT_EQ(body.substr(body.size() - 11), "</cmd></yp>");
    ::close(source);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
