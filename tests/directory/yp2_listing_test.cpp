// The directory client's listings against a scripted directory on 127.0.0.1: the add, update and remove
// documents byte for byte with their X-Forwarded-For rule, when a request is sent at all (authhash checks,
// re-adds, a remove meeting a pending add), and what each reply or final failure does to the listing, the
// client's result fields and the log.
#include "yp2TestKit.h"

#include "foundation/bandWidth.h"
#include "foundation/serverIdentity.h"
#include "service/runState.h"

#include <algorithm>

using namespace webClientTestKit;
using protocolTestKit::sliceDriver;
using testKit::fakeHttpServer;
using uniString::utf8;

namespace {

// Twenty letters and digits, a form the adds below accept. The rejected samples are "too-short"
// and a value of the same twenty characters that ends in a dash, so both length and alphabet are
// probed.
const std::string hash = "Abcdefghij0123456789";

// Content-Length is taken from the finished body in bytes, so a test that alters a reply must do
// so before wrapping it. It is the one header sent, which the received-bytes check in the add test
// counts on.
std::string httpOk(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Tests rely on these values: id 77 is what later updates and removes must name, 4242 is the
// station id, and 60 is what an update of the listing returns. The extra text lands inside resp,
// after the other elements.
std::string listedReply(const std::string &extra = "") {
    return "<yp><resp><status><statuscode>200</statuscode></status><updatefreq>60</updatefreq>"
           "<backupserver>b.example.org</backupserver><backupservers><server>c.example.org</server>"
           "<server>d.example.org</server></backupservers><publicip>192.0.2.1</publicip>"
           "<station><name>Example FM</name><genre>Jazz</genre><url>http://example.org/</url></station>"
           "<id>77</id><stnid>4242</stnid>" +
           extra + "</resp></yp>";
}

// The request must contain the blank line that ends its header; the 4 skips exactly that CR LF CR
// LF, leaving the bare document for comparison.
std::string body(const std::string &request) { return request.substr(request.find("\r\n\r\n") + 4); }
// Keeps the blank line, so a search for a header together with its CR LF also matches when that
// header is the last one.
std::string head(const std::string &request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

// Sets nothing but port and path. An empty path leaves the choice to the document code: stream 1
// gets "/", stream 3 gets "/stream/3/".
urlUtils::urlBuilder publicURL(const std::string &path = "") {
    urlUtils::urlBuilder u;
    u.authority.port = "8000";
    u.path = path;
    return u;
}

// Points the client's configuration at the scripted server before a test builds its client. The
// static yp2 calls in the helpers take no client argument, so a test has to create one first, then
// queue work through the helpers and drive it with requestsDone.
class yp2ListingTest : public webClientTest {
protected:
    void SetUp() override {
        webClientTest::SetUp();
        // Adds are refused while the run state is 1, so each test has to start from 0.
        setRunState(0);
        globalConfig().setOption("ypaddr", "127.0.0.1");
        globalConfig().setOption("ypport", std::to_string(server.port()));
    }
    void TearDown() override {
        // Resets the state even when a test ends early after raising it, so that the next test's
        // adds are not refused.
        setRunState(0);
        webClientTest::TearDown();
    }

    // Returns the listing's key and whether a request was queued; a refusal for the authhash or
    // the run state gives (0, false). Key 0 asks for a new listing, which gets key 1 in a fresh
    // client, while an existing key addresses that listing again.
    std::pair<unsigned, bool> addStream(unsigned long sid, const std::string &metadata = "",
                                        const std::string &source = "ExampleEncoder/1.0",
                                        const std::string &authhash = hash, unsigned key = 0) {
        return yp2::add(key, authhash, sid, 128000, publicURL(), 32, "audio/mpeg", "", metadata, source, 0);
    }
    // The first value returned is a time, the second tells whether something was queued. The tests
    // see (60, true) for a listed stream, (60, false) while an update waits, (300, false) for a
    // failed one within its wait, (0, true) for a re-add and the configured report interval for an
    // unknown key.
    std::pair<int, bool> updateStream(unsigned key) {
        return yp2::update(key, hash, 5, 120, 2, 3, publicURL(), "<title seq=\"1\">Song</title>", "enc");
    }
    // Runs the client until the server has answered n requests and the client took the last reply in.
    bool requestsDone(sliceDriver &d, yp2 &client, std::size_t n) {
        // Both halves are needed: the server has a request on record before the client has handled
        // the reply, and an empty queue alone would not show that anything was sent. n is the
        // server's total for the whole test, so callers add to a count taken earlier.
        return runUntil(d, [&] { return server.requests().size() >= n && client.queueSize() == 0; });
    }
    // An add answered with a listing: key 1, listed.
    unsigned listed(sliceDriver &d, yp2 &client) {
        // The reply is scripted before the client runs, since replies are handed out in the order
        // they were scripted.
        server.script(httpOk(listedReply()));
        const auto added = addStream(1);
        // Reading the count after the add still works because an add only queues its request;
        // nothing goes out until the driver runs. EXPECT is used here since GoogleTest's fatal
        // assertions cannot stand in a function that returns a value.
        EXPECT_TRUE(requestsDone(d, client, server.requests().size() + 1));
        EXPECT_EQ(yp2TestAccess::entry(client, added.first).state, yp2::addListed);
        return added.first;
    }

    // GoogleTest builds a new fixture for each test, so the request count starts at zero there,
    // but it keeps growing across the passes of a loop inside one test.
    fakeHttpServer server;
};

TEST_F(yp2ListingTest, DocumentsAreWrittenByteForByte) {
    // Version and platform word differ between builds, so the expected text is put together at run
    // time to keep the comparison exact to the byte.
    const std::string version = getVersionInfo().toStdString() + "/" + serverIdentity::platformWord;
    // An empty relay address and empty metadata leave no element behind in an add, and stream 1
    // without a path is written as "/".
    EXPECT_EQ(yp2::addDocument(1, 128000, publicURL(), 32, "audio/mpeg", hash, "", "", "ExampleEncoder/1.0"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"add\" seq=\"1\"><url>"
              "<protocol>http</protocol><port>8000</port><path>/</path></url><bitrate>128000</bitrate>"
              "<mimetype>audio/mpeg</mimetype><maxclients>32</maxclients><authhash>" +
                  hash + "</authhash><source>ExampleEncoder/1.0</source><veld>" + version +
                  "</veld></cmd></yp>");
    // Differs from the add in several ways: the url has no protocol, and the metadata element is
    // written even when empty. The id "7<" shows escaping, an empty source falls back to "Legacy /
    // Unknown", and an average of -1 is written as it is.
    EXPECT_EQ(yp2::updateDocument(3, publicURL(), "7<", hash, "", 5, -1, 2, 3, ""),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"update\" seq=\"1\"><url>"
              "<port>8000</port><path>/stream/3/</path></url><id>7&lt;</id><authhash>" +
                  hash + "</authhash><source>Legacy / Unknown</source><stats><listeners>5</listeners>"
                         "<avglistentime>-1</avglistentime><newsessions>2</newsessions><connects>3</connects>"
                         "</stats><metadata></metadata></cmd></yp>");
    // A default urlBuilder has no port, so the port element stays but is empty. The client's own
    // removes, issued from an add reply, have this form, and later tests use it to tell them from
    // a caller's remove.
    EXPECT_EQ(yp2::removeDocument(urlUtils::urlBuilder(), "77", hash),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"remove\" seq=\"1\"><url>"
              "<port></port></url><id>77</id><authhash>" +
                  hash + "</authhash></cmd></yp>");

    struct Case {
        std::string path, relay, metadata, source, expect;
        unsigned long sid;
    };
    // An explicit path wins over the one derived from the stream number. Source and relay address
    // are plain text and get escaped, while metadata is already XML and goes in unchanged;
    // escaping it again would turn "&amp;" into "&amp;amp;".
    const Case cases[] = {
        {"", "", "", "", "<path>/stream/3/</path>", 3},
        {"/live", "", "", "", "<path>/live</path>", 3},
        {"", "", "", "Enc<oder>", "<source>Enc&lt;oder&gt;</source>", 1},
        {"", "", "", "", "<source>Legacy / Unknown</source>", 1},
        {"", "http://example.org/a?b&c", "", "", "<relayurl>http://example.org/a?b&amp;c</relayurl>", 1},
        {"", "", "<title seq=\"1\">A &amp; B</title>", "", "<metadata><title seq=\"1\">A &amp; B</title></metadata>",
         1},
    };
    for (const Case &c : cases) {
        const std::string d =
            yp2::addDocument(c.sid, 1, publicURL(c.path), 1, "audio/aac", hash, c.relay, c.metadata, c.source);
        EXPECT_NE(d.find(c.expect), std::string::npos) << d;
    }
    // Guards the difference from an update, which would write an empty metadata element here.
    EXPECT_EQ(yp2::addDocument(1, 1, publicURL(), 1, "a", hash, "", "", "").find("<metadata>"), std::string::npos);
}

TEST_F(yp2ListingTest, RequestsCarryTheDestinationAddressExceptARemove) {
    struct Case {
        const char *destip;
        const char *header; // empty: none
    };
    // "any" in whatever case, with or without blanks around it, and an empty value all mean no
    // header. An address loses its surrounding blanks, and the header line ends in one blank
    // before CR LF, which the expected text includes.
    const Case cases[] = {{"  ANY ", ""}, {"aNy", ""}, {"", ""}, {" 127.0.0.1 ", "X-Forwarded-For:127.0.0.1 \r\n"}};
    for (const Case &c : cases) {
        globalConfig().setOption("destip", c.destip);
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        server.script(httpOk(listedReply()));
        server.script(httpOk(listedReply()));
        server.script(httpOk("<yp><resp/></yp>"));
        // The server outlives the client of each pass, so requests are indexed from this mark:
        // before is the add, before + 1 the update, before + 2 the remove.
        const std::size_t before = server.requests().size();
        const auto added = addStream(1);
        ASSERT_TRUE(added.second);
        // The add must be answered before the next call. With the add still pending the update
        // would not be sent, and the remove would be held back and later issued without the port.
        ASSERT_TRUE(requestsDone(d, client, before + 1));
        ASSERT_TRUE(updateStream(added.first).second);
        ASSERT_TRUE(requestsDone(d, client, before + 2));
        yp2::remove(added.first, hash, publicURL());
        ASSERT_TRUE(requestsDone(d, client, before + 3));
        const auto requests = server.requests();
        const std::string add = requests[before], update = requests[before + 1], remove = requests[before + 2];
        // rfind with position 0 can match at the start alone, so this tests for a prefix.
        EXPECT_EQ(add.rfind("POST /yp2 HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(add.find("Content-Type:text/xml; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(body(add), yp2::addDocument(1, 128000, publicURL(), 32, "audio/mpeg", hash, "", "",
                                              "ExampleEncoder/1.0"));
        // The caller passes no id to the update; 77 has come from the add reply and was kept with
        // the listing.
        EXPECT_EQ(body(update), yp2::updateDocument(1, publicURL(), "77", hash, "enc", 5, 120, 2, 3,
                                                    "<title seq=\"1\">Song</title>"));
        EXPECT_EQ(body(remove), yp2::removeDocument(publicURL(), "77", hash));
        for (const std::string *r : {&add, &update}) {
            const bool has = head(*r).find("X-Forwarded-For:") != std::string::npos;
            // One comparison covers both directions: a first character of zero means an empty
            // expectation, so the header must be absent, and otherwise it must be present.
            EXPECT_EQ(has, *c.header != 0) << c.destip;
            if (*c.header) {
                EXPECT_NE(head(*r).find(c.header), std::string::npos) << *r;
            }
        }
        // Checked on every pass, including the one with a real address, where the add and the
        // update do carry the header.
        EXPECT_EQ(head(remove).find("X-Forwarded-For"), std::string::npos);
    }
}

TEST_F(yp2ListingTest, AuthhashProblemsAreReportedOnceForTheWholeClient) {
    // This client is never driven, so accepted adds stay queued and no server reply plays a part.
    yp2 client;
    // Three refusals for two streams and of two kinds, empty and too short, yet one line in the
    // log: the report is held back per client, not per stream or per reason. The ERROR count below
    // proves that the later two were silent.
    EXPECT_EQ(addStream(1, "", "", ""), std::make_pair(0u, false));
    EXPECT_EQ(addStream(2, "", "", ""), std::make_pair(0u, false));
    EXPECT_EQ(addStream(2, "", "", "too-short"), std::make_pair(0u, false));
    EXPECT_EQ(log.count("[YP] No authhash specified for stream #1. Aborting registering the stream in the "
                        "Directory."),
              1);
    EXPECT_EQ(log.texts("ERROR").size(), 1u);
    // A valid one arms the report again.
    EXPECT_TRUE(addStream(3).second);
    // The accepted add before this re-armed the report, so the dash in stream 4's value is logged.
    // That uses the report up again, and the refusal of stream 5 right after it stays silent.
    EXPECT_EQ(addStream(4, "", "", "Abcdefghij012345678-"), std::make_pair(0u, false));
    EXPECT_EQ(yp2::add(0, "", 5, 1, publicURL(), 1, "a", "", "", "", 2), std::make_pair(0u, false));
    EXPECT_EQ(log.count("[YP] Invalid authhash specified for stream #4. Aborting registering the stream in the "
                        "Directory."),
              1);
    EXPECT_TRUE(addStream(6).second);
    // The same call as the silent one above. Stream 6's accepted add lies between them, so this
    // time its own message appears.
    EXPECT_EQ(yp2::add(0, "", 5, 1, publicURL(), 1, "a", "", "", "", 2), std::make_pair(0u, false));
    EXPECT_EQ(log.count("[YP] Manual authhash creation for stream #5 is required. Aborting registering the "
                        "stream in the Directory."),
              1);

    // Stopping: nothing is added, but the key order goes on afterwards.
    setRunState(1);
    EXPECT_EQ(addStream(7), std::make_pair(0u, false));
    setRunState(0);
    // The two entries are streams 3 and 6. Refused adds leave none behind, whether the authhash or
    // the run state was the reason.
    EXPECT_EQ(yp2TestAccess::entries(client), 2u);
}

TEST_F(yp2ListingTest, AddRepliesSetTheListingAndTheClientResult) {
    struct Case {
        const char *what;
        std::string reply;
        yp2::addState_t state;
        int lastCode;
        std::vector<std::string> lines; // expected log lines at INFO, WARN or ERROR
    };
    // Without a status code the reply counts as 200, so the listing succeeds. Its update frequency
    // of 0 is raised to 1, as checked at the end of the loop.
    const std::string noStatus = "<yp><resp><updatefreq>0</updatefreq><station><name>N</name><genre>G</genre>"
                                 "</station><id>5</id><stnid>6</stnid></resp></yp>";
    // A reply without a genre is refused with 400 and an empty message. In the maintenance case
    // the code in the error element, 505, decides the result over the 400 in the status, although
    // both are logged. The last case has no expected lines because the parser's wording is matched
    // separately.
    const Case cases[] = {
        {"listed", listedReply(), yp2::addListed, 200,
         {"INFO [YP] Stream #1 will be listed in the Directory.",
          "INFO [YP] Note: It usually takes up to 10 minutes for streams to appear in the Directory search "
          "results."}},
        {"no status code", noStatus, yp2::addListed, 200,
         {"INFO [YP] Stream #1 will be listed in the Directory.",
          "INFO [YP] Note: It usually takes up to 10 minutes for streams to appear in the Directory search "
          "results."}},
        {"no genre",
         "<yp><resp><updatefreq>60</updatefreq><station><name>N</name></station><id>5</id><stnid>6</stnid>"
         "</resp></yp>",
         yp2::addFailed, 400, {"ERROR [YP] Stream #1 connection attempt failed. YP2 error code is 400 []"}},
        {"maintenance",
         "<yp><resp><status><statuscode>400</statuscode><statustext>Busy</statustext></status><error>"
         "<code>505</code><message>Down for maintenance</message><messagedetail>Back soon</messagedetail>"
         "</error></resp></yp>",
         yp2::addFailed, 505,
         {"ERROR [YP] Add error. key=1 code=400 text=Busy",
          "ERROR [YP] Stream #1 connection attempt ignored. YP2 error code is 505 [Down for maintenance]",
          "ERROR [YP] Back soon"}},
        {"not a document", "<yp>", yp2::addFailed, 400, {}},
    };
    for (const Case &c : cases) {
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        // The counter goes on from pass to pass, so the difference is what counts. For the reply
        // "<yp>" it must be 4 for the body, 14 for the header name, 1 for the digit of its value
        // and 2 more: 21.
        const uint64_t received = bandWidth::getAmount(bandWidth::YP_RECV);
        server.script(httpOk(c.reply));
        const std::size_t before = server.requests().size();
        // Empties the log, so that the lines compared below belong to this pass.
        log.take();
        ASSERT_EQ(addStream(1), std::make_pair(1u, true)) << c.what;
        ASSERT_TRUE(requestsDone(d, client, before + 1)) << c.what;
        // A copy taken now; it would not follow later changes of the entry.
        const yp2::yp2_server_state e = yp2TestAccess::entry(client, 1);
        EXPECT_EQ(e.state, c.state) << c.what;
        yp2::stationInfo out;
        int status = 0, code = 0;
        yp2::getStationInfo(1, out, status, code);
        EXPECT_EQ(code, c.lastCode) << c.what;
        // The reply's body and its one header are counted as received.
        EXPECT_EQ(bandWidth::getAmount(bandWidth::YP_RECV) - received,
                  c.reply.size() + std::string("content-length").size() + std::to_string(c.reply.size()).size() + 2)
            << c.what;
        std::vector<std::string> lines;
        for (const std::string &l : log.take())
            if (l.rfind("DEBUG", 0) != 0)
                lines.push_back(l);
        // The XML parser writes the rest of the first line, so its prefix alone is compared. The
        // second line shows that an unreadable reply ends as an ordinary refusal with code 400.
        if (std::string(c.what) == "not a document") {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].rfind("ERROR [YP] [XML] ", 0), 0u) << lines[0];
            EXPECT_EQ(lines[1], "ERROR [YP] Stream #1 connection attempt failed. YP2 error code is 400 []");
        } else {
            EXPECT_EQ(lines, c.lines) << c.what;
        }
        if (c.state == yp2::addListed) {
            // A listing that succeeds leaves its add count at zero.
            EXPECT_EQ(e.addCount, 0);
            EXPECT_EQ(e.stationInfo.updateFrequency, std::string(c.what) == "listed" ? 60 : 1); // 0 clamped
        }
    }
    // The full details of a listing.
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    listed(d, client);
    const yp2::yp2_server_state e = yp2TestAccess::entry(client, 1);
    EXPECT_EQ(plain(e.serverId), "77");
    EXPECT_EQ(yp2::getStnId(1), 4242);
    EXPECT_EQ(plain(e.stationInfo.name), "Example FM");
    EXPECT_EQ(plain(e.stationInfo.publicIP), "192.0.2.1");
    // The reply names three servers, but b.example.org stands in its own element and is not part
    // of this list, which holds c and d in the order of the reply.
    ASSERT_EQ(e.stationInfo.backupServers.size(), 2u);
    EXPECT_EQ(plain(e.stationInfo.backupServers[1]), "d.example.org");
}

// The single byte E9 is an accented e in Latin-1 but, followed by a blank, no valid UTF-8. The
// client must still list the stream and keep the name converted, as the two bytes C3 A9.
TEST_F(yp2ListingTest, ReplyTextsNotInUtf8AreReadAsLatin1) {
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    std::string reply = listedReply();
    // Replaced before httpOk measures the body: the new name has 7 bytes instead of 10, and the
    // Content-Length has to match that.
    reply.replace(reply.find("Example FM"), 10, "Caf\xe9 FM");
    server.script(httpOk(reply));
    const std::size_t before = server.requests().size();
    ASSERT_EQ(addStream(1), std::make_pair(1u, true));
    ASSERT_TRUE(requestsDone(d, client, before + 1));
    const yp2::yp2_server_state e = yp2TestAccess::entry(client, 1);
    EXPECT_EQ(e.state, yp2::addListed);
    EXPECT_EQ(plain(e.stationInfo.name), "Caf\xc3\xa9 FM");
}

TEST_F(yp2ListingTest, ARemoveThatMeetsAPendingAddIsSettledByTheAddReply) {
    // The accepted pass comes first on purpose of order: the refused pass sends no remove and so
    // leaves its second scripted reply unused, which a following pass would receive as the answer
    // to its add.
    for (const bool accepted : {true, false}) {
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        server.script(httpOk(accepted ? listedReply() : "<yp><resp><status><statuscode>500</statuscode>"
                                                       "</status></resp></yp>"));
        server.script(httpOk("<yp><resp/></yp>"));
        const std::size_t before = server.requests().size();
        log.take();
        const auto added = addStream(1);
        // The driver has not run yet, so the add is still queued and no id is known. The remove
        // cannot name a listing, and the entry is kept in a state of its own until the add reply
        // decides.
        yp2::remove(added.first, hash, publicURL());
        EXPECT_EQ(yp2TestAccess::entry(client, added.first).state, yp2::addRemovePending);
        // Neither another add nor an update is sent for it meanwhile.
        EXPECT_FALSE(addStream(1, "", "x", hash, added.first).second);
        EXPECT_FALSE(updateStream(added.first).second);
        if (accepted) {
            // One run covers both requests, because the client queues the remove itself while it
            // handles the add reply.
            ASSERT_TRUE(requestsDone(d, client, before + 2));
            // The id is from the add reply, and the port is empty: the URL given to the earlier
            // remove call is not carried over to this one.
            EXPECT_EQ(body(server.requests()[before + 1]), yp2::removeDocument(urlUtils::urlBuilder(), "77", hash));
            EXPECT_TRUE(log.contains("WARN [YP] Remove called while add was pending. Re-issuing remove. key=1"));
            EXPECT_TRUE(log.contains("INFO [YP] Stream #1 should now be de-listed from the Directory."));
            EXPECT_FALSE(log.contains("INFO [YP] Stream #1 will be listed in the Directory."));
        } else {
            ASSERT_TRUE(requestsDone(d, client, before + 1));
            EXPECT_TRUE(log.contains("WARN [YP] Remove called while add was pending. Deleting serverMap entry key=1"));
        }
        EXPECT_EQ(yp2TestAccess::entries(client), 0u);
        // A refused add gave no id, so there is nothing to remove at the directory and the entry
        // is simply dropped, with no second request.
        EXPECT_EQ(server.requests().size(), before + (accepted ? 2u : 1u));
    }
}

TEST_F(yp2ListingTest, UpdateRepliesRefreshOrFailTheListing) {
    struct Case {
        const char *what;
        std::string reply;
        yp2::addState_t state;
        int lastCode;
        const char *name;
        std::string line;
    };
    // An empty name in a reply keeps the old one, while a filled genre replaces it. Status codes
    // 500 and 505 pass through as the listing's code; a reply with an error message but no update
    // frequency becomes 400, although its log line shows an empty code.
    const Case cases[] = {
        {"refreshed", "<yp><resp><updatefreq>90</updatefreq><station><name></name><genre>Blues</genre></station>"
                      "</resp></yp>",
         yp2::addListed, 200, "Example FM", "INFO [YP] Updating listing details for stream #1 succeeded."},
        {"status 500",
         "<yp><resp><status><statuscode>500</statuscode><statustext>Oops</statustext></status>"
         "</resp></yp>",
         yp2::addUpdateFailed, 500, "Example FM",
         "ERROR [YP] Update error. key=1 code=500 msg=Oops for stream #1's update."},
        // A refusal in the status: the listing tells it, never a success waiting for its re-add.
        {"status 505",
         "<yp><resp><status><statuscode>505</statuscode><statustext>Busy</statustext></status>"
         "</resp></yp>",
         yp2::addUpdateFailed, 505, "Example FM",
         "ERROR [YP] Update error. key=1 code=505 msg=Busy for stream #1's update."},
        {"no updatefreq", "<yp><resp><error><message>Slow down</message></error></resp></yp>",
         yp2::addUpdateFailed, 400, "Example FM",
         "ERROR [YP] Updating listing details for stream #1 failed. YP2 error code is  [Slow down]"},
    };
    for (const Case &c : cases) {
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        const unsigned key = listed(d, client);
        server.script(httpOk(c.reply));
        log.take();
        // With the client's own code at 400, the refreshed case can report 200 only if the answer
        // comes from the listing itself.
        yp2TestAccess::setStatus(client, false, 400); // another stream's add was refused meanwhile
        // The 60 is the frequency from the add reply. The new value of 90 is known only once this
        // update has been answered.
        EXPECT_EQ(updateStream(key), std::make_pair(60, true)) << c.what;
        ASSERT_TRUE(requestsDone(d, client, server.requests().size() + 1)) << c.what;
        const yp2::yp2_server_state e = yp2TestAccess::entry(client, key);
        EXPECT_EQ(e.state, c.state) << c.what;
        EXPECT_EQ(plain(e.stationInfo.name), c.name) << c.what;
        yp2::stationInfo out;
        int status = 0, code = 0;
        yp2::getStationInfo(key, out, status, code);
        EXPECT_EQ(code, c.lastCode) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
        if (c.state == yp2::addListed) {
            EXPECT_EQ(plain(e.stationInfo.genre), "Blues");
            // The listing began with two backup servers; a successful update that names none
            // clears the list rather than keeping it.
            EXPECT_TRUE(e.stationInfo.backupServers.empty());
            EXPECT_EQ(e.stationInfo.updateFrequency, 90);
        }
    }
}

TEST_F(yp2ListingTest, NoUpdateIsQueuedWhileOneForTheSameListingWaits) {
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    const unsigned key = listed(d, client);
    const unsigned other = [&] {
        server.script(httpOk(listedReply()));
        const unsigned k = addStream(2).first;
        // The count is 2 because the first listing has already used one request on this server.
        EXPECT_TRUE(requestsDone(d, client, 2));
        return k;
    }();
    const std::size_t before = server.requests().size();
    // Three replies for the four update calls below, since one of those calls must not lead to a
    // request.
    server.script(httpOk("<yp><resp><updatefreq>60</updatefreq></resp></yp>"));
    server.script(httpOk("<yp><resp><updatefreq>60</updatefreq></resp></yp>"));
    server.script(httpOk("<yp><resp><updatefreq>60</updatefreq></resp></yp>"));
    EXPECT_EQ(updateStream(key), std::make_pair(60, true));
    EXPECT_EQ(updateStream(key), std::make_pair(60, false)); // the first still waits
    EXPECT_EQ(updateStream(other), std::make_pair(60, true)); // another listing's is not held back
    // One waiting update for each of the two listings; the refused call has added nothing.
    EXPECT_EQ(client.queueSize(), 2);
    ASSERT_TRUE(requestsDone(d, client, before + 2));
    EXPECT_EQ(updateStream(key), std::make_pair(60, true)); // answered: the next one goes
    ASSERT_TRUE(requestsDone(d, client, before + 3));
    // Confirms that the refused call was dropped and not merely put off until the queue had room.
    EXPECT_EQ(server.requests().size(), before + 3);
}

TEST_F(yp2ListingTest, AnEndedStreamRemovesTheIdItWasEverGiven) {
    // Listed, its update refused, its re-add refused (or still on its way): the remove of the known id
    // goes out all the same, and its reply erases the entry.
    const std::string refused = "<yp><resp><status><statuscode>500</statuscode></status></resp></yp>";
    for (const bool reAddAnswered : {true, false}) {
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        const unsigned key = listed(d, client);
        const std::size_t before = server.requests().size();
        server.script(httpOk(refused));
        ASSERT_TRUE(updateStream(key).second);
        ASSERT_TRUE(requestsDone(d, client, before + 1));
        ASSERT_EQ(yp2TestAccess::entry(client, key).state, yp2::addUpdateFailed);
        // Moves the last add an hour back, well beyond the 300 that an update within the wait
        // returns, so the next update turns into a re-add without the test having to wait.
        yp2TestAccess::entry(client, key).lastAddTime -= 3600;
        server.script(httpOk(refused));
        ASSERT_EQ(updateStream(key), std::make_pair(0, true)); // the re-add
        // In the other pass the re-add is still queued when the remove is called, so the remove
        // meets a pending add although the listing already has an id from before.
        if (reAddAnswered) {
            ASSERT_TRUE(requestsDone(d, client, before + 2));
            ASSERT_EQ(yp2TestAccess::entry(client, key).state, yp2::addFailed);
        }
        server.script(httpOk("<yp><resp/></yp>"));
        log.take();
        yp2::remove(key, hash, publicURL());
        ASSERT_TRUE(requestsDone(d, client, before + 3)) << reAddAnswered;
        // Tells the two routes apart. After an answered re-add the remove goes out directly with
        // the caller's port 8000; otherwise the client issues it on the re-add's reply, with an
        // empty port. Both name 77, the id from the first add.
        const urlUtils::urlBuilder port = reAddAnswered ? publicURL() : urlUtils::urlBuilder();
        EXPECT_EQ(body(server.requests()[before + 2]), yp2::removeDocument(port, "77", hash)) << reAddAnswered;
        EXPECT_EQ(yp2TestAccess::entries(client), 0u);
        EXPECT_TRUE(log.contains("INFO [YP] Stream #1 should now be de-listed from the Directory."));
    }
}

TEST_F(yp2ListingTest, RemoveRepliesEraseTheListingWhateverTheySay) {
    struct Case {
        const char *code;
        std::string line;
    };
    // The two codes lie on either side of the limit: 400 is logged as a failure, 399 as a success.
    // The entry is erased in both cases.
    const Case cases[] = {
        {"400", "ERROR [YP] De-listing stream #1 failed. YP2 error code is 400 [Unknown id]"},
        {"399", "INFO [YP] Stream #1 should now be de-listed from the Directory."},
    };
    for (const Case &c : cases) {
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        const unsigned key = listed(d, client);
        server.script(httpOk(std::string("<yp><resp><error><code>") + c.code +
                             "</code><message>Unknown id</message></error></resp></yp>"));
        yp2::remove(key, hash, publicURL());
        ASSERT_TRUE(requestsDone(d, client, server.requests().size() + 1));
        EXPECT_EQ(yp2TestAccess::entries(client), 0u);
        EXPECT_TRUE(log.contains(c.line)) << c.code;
        EXPECT_EQ(yp2TestAccess::clientCode(client), 200); // a remove reply leaves the client's result alone
    }
}

TEST_F(yp2ListingTest, UpdatesReAddAFailedListingAfterTheWaitWithTheStoredAdd) {
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    // The first reply refuses the add, the second is kept for the re-add.
    server.script(httpOk("<yp><resp><status><statuscode>500</statuscode></status></resp></yp>"));
    server.script(httpOk(listedReply()));
    const auto added = addStream(1, "<title seq=\"1\">First</title>");
    ASSERT_TRUE(requestsDone(d, client, 1));
    ASSERT_EQ(yp2TestAccess::entry(client, added.first).state, yp2::addFailed);

    // 45 differs from the 300 of the wait and the 60 of a listing, so the result for the unknown
    // key at the end can have come from this option alone.
    globalConfig().setOption("ypreportinterval", "45");
    EXPECT_EQ(updateStream(added.first), std::make_pair(300, false)); // within the wait: nothing
    EXPECT_EQ(server.requests().size(), 1u);
    yp2TestAccess::entry(client, added.first).lastAddTime -= 3600;
    // Changed between the two adds to show which part of a request is stored: the document is sent
    // again as it was, while the destination header follows the current setting.
    globalConfig().setOption("destip", "192.0.2.9");
    EXPECT_EQ(updateStream(added.first), std::make_pair(0, true));
    ASSERT_TRUE(requestsDone(d, client, 2));
    const std::string readd = server.requests()[1];
    // The metadata is still "First" from the original add; the "Song" passed to the update that
    // set off the re-add does not get in.
    EXPECT_EQ(body(readd), body(server.requests()[0])); // the stored document, unchanged
    EXPECT_NE(head(readd).find("X-Forwarded-For:192.0.2.9 \r\n"), std::string::npos);
    EXPECT_EQ(yp2TestAccess::entry(client, added.first).state, yp2::addListed);

    // A key the client does not know.
    log.take();
    EXPECT_EQ(updateStream(99), std::make_pair(45, false));
    EXPECT_TRUE(log.contains("ERROR [YP] Internal error. key=99 does not exist in server map."));
}

TEST_F(yp2ListingTest, FinalFailuresSettleTheListing) {
    // Replaces the port chosen in SetUp with one that refuses connections, so every attempt fails
    // and the retry limit of 2 ends each request without a reply.
    globalConfig().setOption("ypport", std::to_string(fakeHttpServer::refusedPort()));
    globalConfig().setOption("ypmaxretries", "2");
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    const auto pending = addStream(1);
    const auto ending = addStream(2);
    yp2::remove(ending.first, hash, publicURL());
    // The scripted server sees none of these requests, so the empty queue is the sole sign that
    // the client has given up.
    ASSERT_TRUE(runUntil(d, [&] { return client.queueSize() == 0; }));
    EXPECT_EQ(yp2TestAccess::entry(client, pending.first).state, yp2::addFailed);
    // The stream that was to be removed is erased by the final failure of its add; the other stays
    // as a failed listing that a later update can add again.
    EXPECT_EQ(yp2TestAccess::entries(client), 1u);
    yp2::stationInfo out;
    int status = 0, code = 0;
    EXPECT_EQ(yp2::getStationInfo(pending.first, out, status, code), yp2::addFailed);
    // No directory code was ever received, and -1 takes its place.
    EXPECT_EQ(code, -1);
    EXPECT_EQ(status, 1);
}

TEST_F(yp2ListingTest, AReplyWhoseListingIsGoneIsDroppedNotSentAgain) {
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    server.script(httpOk(listedReply()));
    const auto added = addStream(1);
    // Done before the driver runs, so the request is still sent and its reply finds no entry for
    // the key.
    yp2TestAccess::eraseEntry(client, added.first); // the listing disappears while its add is on the way
    ASSERT_TRUE(requestsDone(d, client, 1));
    EXPECT_TRUE(log.contains("ERROR [YP] Internal error in response_add serverMap entry missing for key=1"));
    // The queue is empty after a single request: the missing entry is logged and the reply counts
    // as handled, not as a failed transfer to be tried again.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(yp2TestAccess::entries(client), 0u);
}

TEST_F(yp2ListingTest, EachListingKeepsItsOwnStanding) {
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    // Starts both values at -7, which no case here expects, so a result that was left unwritten
    // would show. The last check, for key 99, proves that an unknown key still sets both to 0.
    const auto standing = [](unsigned key) {
        yp2::stationInfo out;
        int status = -7, code = -7;
        yp2::getStationInfo(key, out, status, code);
        return std::make_pair(status, code);
    };
    server.script(httpOk("<yp><resp><error><code>505</code><message>Down</message></error></resp></yp>"));
    const unsigned one = addStream(1).first;
    ASSERT_TRUE(requestsDone(d, client, 1));
    const unsigned two = listed(d, client);
    ASSERT_NE(one, two);
    // Refusal code 505 comes with status 1, whereas the 470 further down comes with status 0, so
    // the status depends on the code and not just on being refused.
    EXPECT_EQ(standing(one), std::make_pair(1, 505));
    EXPECT_EQ(standing(two), std::make_pair(0, 200));
    // Stream 2's updates succeed; stream 1 is still the one the directory turned away.
    server.script(httpOk("<yp><resp><updatefreq>60</updatefreq></resp></yp>"));
    ASSERT_TRUE(updateStream(two).second);
    // The total so far: stream 1's add, stream 2's add and this update.
    ASSERT_TRUE(requestsDone(d, client, 3));
    EXPECT_EQ(standing(one), std::make_pair(1, 505));
    EXPECT_EQ(standing(two), std::make_pair(0, 200));
    // Stream 1's re-add refused with another code: stream 2 stays listed.
    server.script(httpOk("<yp><resp><error><code>470</code><message>No</message></error></resp></yp>"));
    yp2TestAccess::entry(client, one).lastAddTime -= 3600;
    ASSERT_EQ(updateStream(one), std::make_pair(0, true));
    ASSERT_TRUE(requestsDone(d, client, 4));
    EXPECT_EQ(standing(one), std::make_pair(0, 470));
    EXPECT_EQ(standing(two), std::make_pair(0, 200));
    EXPECT_EQ(standing(99), std::make_pair(0, 0)); // no listing, no answer
}

TEST_F(yp2ListingTest, AListingAddedAgainUnderANewIdRemovesItsEarlierOne) {
    // Listed as 77, its update refused, the re-add listed as 78: 77 is removed at once, and the stream's
    // remove at its end names 78. The same when the stream ends while the re-add is on its way.
    const std::string refused = "<yp><resp><status><statuscode>500</statuscode></status></resp></yp>";
    std::string again = listedReply();
    // The pattern "<id>77</id>" is 11 characters long and so is its replacement. The station id
    // stays the same; a changed listing id is enough to retire the old one.
    again.replace(again.find("<id>77</id>"), 11, "<id>78</id>");
    for (const bool endedMeanwhile : {false, true}) {
        SCOPED_TRACE(endedMeanwhile);
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        const unsigned key = listed(d, client);
        const std::size_t before = server.requests().size();
        server.script(httpOk(refused));
        ASSERT_TRUE(updateStream(key).second);
        ASSERT_TRUE(requestsDone(d, client, before + 1));
        yp2TestAccess::entry(client, key).lastAddTime -= 3600;
        server.script(httpOk(again));
        // Two remove replies, one for the retired 77 and one for 78, are used up in both passes.
        server.script(httpOk("<yp><resp/></yp>"));
        server.script(httpOk("<yp><resp/></yp>"));
        log.take();
        ASSERT_EQ(updateStream(key), std::make_pair(0, true));
        // Called while the re-add is still queued, so the client has to settle two ids when its
        // reply comes: the old one and the one just given.
        if (endedMeanwhile)
            yp2::remove(key, hash, publicURL());
        // Update, re-add and the remove of 77. If the stream has ended, the remove of 78 may
        // already be out as well, which the "at least n" test in requestsDone allows for.
        ASSERT_TRUE(requestsDone(d, client, before + 3));
        EXPECT_EQ(body(server.requests()[before + 2]),
                  yp2::removeDocument(urlUtils::urlBuilder(), "77", hash));
        EXPECT_TRUE(log.contains("INFO [YP] Stream #1 was listed again under a new id: removing its earlier "
                                 "listing from the Directory."));
        if (!endedMeanwhile) {
            EXPECT_EQ(yp2TestAccess::entries(client), 1u); // the retired id's record is gone with its reply
            EXPECT_EQ(yp2TestAccess::entry(client, key).state, yp2::addListed);
            EXPECT_EQ(plain(yp2TestAccess::entry(client, key).serverId), "78");
            yp2::remove(key, hash, publicURL());
        }
        ASSERT_TRUE(requestsDone(d, client, before + 4));
        // Follows who asked for the last remove: the client itself after the re-add's reply, with
        // an empty port, or the test's own call, with port 8000.
        const urlUtils::urlBuilder port = endedMeanwhile ? urlUtils::urlBuilder() : publicURL();
        EXPECT_EQ(body(server.requests()[before + 3]), yp2::removeDocument(port, "78", hash));
        EXPECT_EQ(yp2TestAccess::entries(client), 0u);
    }
}

TEST_F(yp2ListingTest, FailureLinesNameTheStreamAndTheRequest) {
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    struct Case {
        int cmd, streamId, key;
        const char *label;
    };
    // A stream number in userData names the stream. When it is 0, as for authhash requests made
    // before a stream is known, the key is shown as a temporary id instead; the two creation cases
    // show both forms.
    const Case cases[] = {
        {yp2::cmdAdd, 1, 4, "for stream #1's add"},
        {yp2::cmdUpdate, 2, 5, "for stream #2's update"},
        {yp2::cmdRemove, 3, 6, "for stream #3's remove"},
        {yp2::cmdCreateAuthhash, 1, 1, "for stream #1's authhash creation"},
        {yp2::cmdCreateAuthhash, 0, 4711, "for the authhash creation (temporary id 4711)"},
        {yp2::cmdCheckAuthhash, 0, 12, "for the authhash check (temporary id 12)"},
        {yp2::cmdUpdateAuthhash, 0, 13, "for the authhash update (temporary id 13)"},
        {yp2::cmdRemoveAuthhash, 0, 14, "for the authhash removal (temporary id 14)"},
    };
    for (const Case &c : cases) {
        // Built by hand and never queued, since the label depends on nothing but the command, the
        // stream number and the key.
        webClient::request r;
        r.cmd = c.cmd;
        r.userData = c.streamId;
        r.userKey = c.key;
        EXPECT_EQ(plain(yp2TestAccess::label(client, r)), c.label);
    }
    // Requests carry their stream from the start.
    server.script(httpOk(listedReply()));
    const unsigned key = addStream(3).first;
    // Checked before the driver runs, so even a failure on the very first attempt can name stream
    // 3.
    EXPECT_EQ(yp2TestAccess::entry(client, key).request.userData, 3);
    ASSERT_TRUE(requestsDone(d, client, 1));
}

} // namespace
