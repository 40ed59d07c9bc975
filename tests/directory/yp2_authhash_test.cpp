// The directory client's authhash requests against a scripted directory on 127.0.0.1: the form POST, the
// slot from pending to filled, a slot answering only its owner (never another stream, another credential,
// a malformed id or the automatic creation's slot), one creation per stream, a reply after the erase,
// update replies refreshing the listed entries, the give-up that ends a slot, listing failures marking the
// client, and debug lines without secrets.
#include "yp2TestKit.h"

#include <algorithm>

using namespace webClientTestKit;
using protocolTestKit::sliceDriver;
using testKit::fakeHttpServer;
using uniString::utf8;

namespace {

// The length is taken from the string's size, so a body with a NUL inside is still framed
// completely.
std::string httpOk(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string secretHash = "SecretHash1234567890";
// Stream 3's own administrator (the caller's number for that credential).
const yp2::authhashOwner own{3, 2};
const std::string developerKey = "DevKey0123456789";

// The map is ordered by key, and the posted form follows that order: genre, k, stationname, veld,
// website, whatever the order written here.
std::map<utf8, utf8> createParams() {
    return {{"veld", "1"},
            {"k", developerKey},
            {"stationname", "Example FM"},
            {"genre", "Jazz"},
            {"website", "http://example.org/"}};
}

// Points the directory client at the scripted server. The server is a member, so it exists and has
// its port before SetUp puts that port into the configuration.
class yp2AuthhashTest : public webClientTest {
protected:
    void SetUp() override {
        webClientTest::SetUp();
        globalConfig().setOption("ypaddr", "127.0.0.1");
        globalConfig().setOption("ypport", std::to_string(server.port()));
    }

    // Reads a slot without removing it. The code starts at -99, which no test expects, so a lookup
    // that finds nothing can't pass for a pending slot (0) or for one of the codes -1 and -2.
    yp2::authhashResult slot(const std::string &id, const yp2::authhashOwner &owner = own) {
        yp2::authhashResult r;
        r.replyCode = -99;
        EXPECT_TRUE(yp2::getAuthHashResult(id, owner, r, false)) << id;
        return r;
    }
    // Code 0 means the request is still pending; anything else ends the wait, the negative codes
    // included. It asks as the default owner, so slots of another owner have to be polled through
    // slot.
    bool answered(const std::string &id) {
        yp2::authhashResult r;
        return yp2::getAuthHashResult(id, own, r, false) && r.replyCode != 0;
    }
    // For tests where the form doesn't matter. The result tells whether the slot was opened or
    // restarted, not whether the directory answered.
    static bool run(const std::string &id, yp2::cmd_t cmd, const yp2::authhashOwner &owner = own) {
        return yp2::runAuthHashAction(id, cmd, "/x", {{"veld", "1"}}, owner);
    }

    fakeHttpServer server;
};

TEST_F(yp2AuthhashTest, CreateIsPostedAsAFormAndItsReplyFillsTheSlot) {
    // Switches on the debug lines that the end of this test searches for secrets.
    globalConfig().setOption("yp2debug", "1");
    const std::string body = "<response><statusCode>200</statusCode><data><authhash>" + secretHash +
                             "</authhash></data></response>";
    server.script(httpOk(body));
    sliceDriver d(new yp2);

    EXPECT_TRUE(yp2::runAuthHashAction("12", yp2::cmdCreateAuthhash, "/createauthhash", createParams(), own));
    // Before the driver has run, the slot already exists with its command and code 0, so a caller
    // can poll from the moment the request is accepted.
    yp2::authhashResult pending = slot("12");
    EXPECT_EQ(pending.cmd, yp2::cmdCreateAuthhash);
    EXPECT_EQ(pending.replyCode, 0);
    EXPECT_TRUE(pending.replyBody.empty());

    ASSERT_TRUE(runUntil(d, [&] { return answered("12"); }));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(requests[0].rfind("POST /createauthhash HTTP/1.1\r\n", 0), 0u) << requests[0];
    // Keys come in map order and values are percent-encoded: the blank in "Example FM" becomes
    // %20, and in the address ":" becomes %3A and "/" becomes %2F.
    const std::string form = "genre=Jazz&k=" + developerKey +
                             "&stationname=Example%20FM&veld=1&website=http%3A%2F%2Fexample.org%2F";
    // The form starts 4 bytes after the position found, behind the two line ends that close the
    // head.
    EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n") + 4), form);
    EXPECT_NE(requests[0].find("Content-Type:application/x-www-form-urlencoded\r\n"), std::string::npos);

    const yp2::authhashResult filled = slot("0012"); // the same number
    EXPECT_EQ(filled.replyCode, 200);
    EXPECT_EQ(plain(filled.replyBody), body);
    EXPECT_FALSE(filled.detailsNotApplied);
    yp2::authhashResult r;
    // With true as its last argument the lookup hands the result over and removes the slot, so the
    // second lookup finds nothing.
    EXPECT_TRUE(yp2::getAuthHashResult("12", own, r, true));
    EXPECT_FALSE(yp2::getAuthHashResult("12", own, r, false));

    // The debug lines are there, the authhash and the developer key are not.
    bool requestLine = false, replyLine = false;
    // Every line is searched for both secrets, while the two flags make sure the debug lines were
    // written at all; without them, an empty log would pass.
    for (const std::string &t : log.texts()) {
        EXPECT_EQ(t.find(secretHash), std::string::npos) << t;
        EXPECT_EQ(t.find(developerKey), std::string::npos) << t;
        requestLine |= t == "[YP] pvt_runAuthHashAction Request key=12 cmd=3";
        // The reply is logged with its body, but the authhash inside the tag is replaced by
        // asterisks.
        replyLine |= t.rfind("[YP] gotResponse Request key=12 cmd=3\nResponse body=[\n", 0) == 0 &&
                     t.find("<authhash>*****</authhash>") != std::string::npos;
    }
    EXPECT_TRUE(requestLine);
    EXPECT_TRUE(replyLine);
}

// An id is found only by the stream and credential that opened it. No step of the driver is made
// in this test, so the slots stay pending and the queue keeps everything that was accepted.
TEST_F(yp2AuthhashTest, ASlotAnswersOnlyTheStreamAndCredentialThatAskedAndOnlyWellFormedIds) {
    sliceDriver d(new yp2);
    ASSERT_TRUE(run("12345678", yp2::cmdCheckAuthhash));
    // Stream 1's automatic creation: its slot lies outside every temporary id ("1" included).
    ASSERT_TRUE(yp2::runAutomaticAuthhashCreation(1, createParams()));
    struct Case {
        const char *what;
        std::string id;
        yp2::authhashOwner owner;
        bool found;
    };
    // Nine digits are accepted and ten are not: "012345678" names the same slot as "12345678",
    // while "0012345678" is refused although its value would fit. 4294967296 is 2 to the 32nd, one
    // more than 32 bits can hold.
    const Case cases[] = {
        {"own slot", "12345678", own, true},
        {"own slot, leading zero", "012345678", own, true},
        {"another stream's administrator", "12345678", {1, 2}, false},
        {"another credential of the stream", "12345678", {3, 3}, false},
        {"unknown id", "87654321", own, false},
        {"the automatic creation's id", "1", {1, 2}, false},
        {"the automatic creation's id, server administrator", "1", {1, 3}, false},
        {"the automatic creation's negated id", "-1", {1, 2}, false},
        {"trailing garbage", "12345678abc", own, false},
        {"leading blank", " 12345678", own, false},
        {"sign", "+12345678", own, false},
        {"negative", "-12345678", own, false},
        {"overflow", "4294967296", own, false},
        {"ten digits", "0012345678", own, false},
        {"empty", "", own, false},
    };
    for (const Case &c : cases) {
        yp2::authhashResult r;
        EXPECT_EQ(yp2::getAuthHashResult(c.id, c.owner, r, false), c.found) << c.what;
        // Nobody else restarts or takes over the slot, and a malformed id opens none.
        if (!c.found && c.id != "87654321" && c.id != "1") {
            // Foreign owners and malformed ids are turned away here. The two ids left out by the
            // condition are well formed and free, so a request for them would rightly open a slot
            // and change the queue counted at the end.
            EXPECT_FALSE(run(c.id, yp2::cmdRemoveAuthhash, c.owner)) << c.what;
        }
    }
    // The attempts above used the remove command, so a slot taken over by one of them would now
    // show that command instead of the check.
    EXPECT_EQ(slot("12345678").cmd, yp2::cmdCheckAuthhash);
    // "1" is just another temporary id: the automatic creation's slot stays as it was.
    ASSERT_TRUE(run("1", yp2::cmdRemoveAuthhash, {1, 2}));
    yp2::authhashResult automatic;
    ASSERT_TRUE(yp2::getAutomaticAuthhashResult(1, automatic, false));
    EXPECT_EQ(automatic.cmd, yp2::cmdCreateAuthhash);
    // Stream 3 has a slot under a temporary id but no automatic creation, and the two kinds aren't
    // mixed up.
    EXPECT_FALSE(yp2::getAutomaticAuthhashResult(3, automatic, false));
    // Three requests were accepted: the check, the automatic creation and the removal under "1".
    // None of the refused ones was queued.
    EXPECT_EQ(yp2::requestQueueSize(), 3);
}

// Two creations for one stream would leave it with two authhashes, so whichever is under way
// blocks the other. The test goes through both orders, then through an administrator's answer that
// is replaced by the stream's own creation.
TEST_F(yp2AuthhashTest, AnAutomaticAndAnAdministratorsCreationForOneStreamNeverBothRun) {
    const std::string created = httpOk("<response><statusCode>200</statusCode><data><authhash>" + secretHash +
                                       "</authhash></data></response>");
    sliceDriver d(new yp2);
    const yp2::authhashOwner stream1Admin{1, 2};

    // The stream's own creation is under way: the administrator's is not sent and says so at once.
    ASSERT_TRUE(yp2::runAutomaticAuthhashCreation(1, createParams()));
    // The call succeeds and opens the slot, but nothing is sent: the refusal is reported as code
    // -2 in the slot, where the caller polls anyway.
    ASSERT_TRUE(run("100", yp2::cmdCreateAuthhash, stream1Admin));
    EXPECT_EQ(slot("100", stream1Admin).replyCode, -2);
    ASSERT_TRUE(run("101", yp2::cmdCreateAuthhash));              // stream 3 is not concerned
    ASSERT_TRUE(run("102", yp2::cmdCheckAuthhash, stream1Admin)); // nor is a check
    // The automatic creation, 101 and 102 are queued; 100 is not.
    EXPECT_EQ(yp2::requestQueueSize(), 3);

    // The administrator's creation is under way: the stream's own does not start.
    yp2::dropAutomaticAuthhashCreation(1);
    yp2::authhashResult r;
    // Dropping removes the slot at once. The request itself stays in the queue and is still sent,
    // which is why one of the scripted replies below belongs to it.
    EXPECT_FALSE(yp2::getAutomaticAuthhashResult(1, r, false));
    // The id that holds the refusal can be used again by its owner, and its code goes from -2 back
    // to pending.
    ASSERT_TRUE(run("100", yp2::cmdCreateAuthhash, stream1Admin));
    EXPECT_EQ(slot("100", stream1Admin).replyCode, 0);
    EXPECT_FALSE(yp2::runAutomaticAuthhashCreation(1, createParams()));
    EXPECT_TRUE(log.contains(
        "INFO [YP] No automatic authhash creation for stream #1: an administrator's creation for it is under "
        "way."));
    // The refused start leaves no slot behind, so the stream doesn't wait for an answer that can't
    // come.
    EXPECT_FALSE(yp2::getAutomaticAuthhashResult(1, r, false));

    // Answered but never collected: it is withdrawn once the stream makes its own, and its answer is gone.
    for (int i = 0; i < 5; ++i) // the dropped creation, 101, 102, 100 and the stream's new creation
        server.script(created);
    // Slot 100 belongs to stream 1's administrator, so it is read with that owner; answered would
    // ask as stream 3 and not find it.
    ASSERT_TRUE(runUntil(d, [&] { return answered("101") && slot("100", stream1Admin).replyCode != 0; }));
    EXPECT_EQ(slot("100", stream1Admin).replyCode, 200);
    // Allowed now, because the administrator's request has been answered and no longer counts as
    // under way.
    EXPECT_TRUE(yp2::runAutomaticAuthhashCreation(1, createParams()));
    const yp2::authhashResult withdrawn = slot("100", stream1Admin);
    EXPECT_EQ(withdrawn.replyCode, -2);
    EXPECT_TRUE(withdrawn.replyBody.empty());
    EXPECT_EQ(slot("101").replyCode, 200) << "another stream's creation keeps its answer";
    ASSERT_TRUE(
        runUntil(d, [&] { return yp2::getAutomaticAuthhashResult(1, r, false) && r.replyCode != 0; }));
    // The reply to the stream's own creation went to the automatic slot only; the withdrawn one
    // still holds -2.
    EXPECT_EQ(slot("100", stream1Admin).replyCode, -2);
}

TEST_F(yp2AuthhashTest, AReplyAfterTheEraseIsDroppedAndABodyEndsAtItsFirstNul) {
    server.script(httpOk("<response><statusCode>200</statusCode></response>"));
    // The length 12 is given because a plain literal would end at the NUL: 5 bytes, the NUL and 6
    // more. All 12 are sent, and only "first" may be kept.
    server.script(httpOk(std::string("first\0second", 12)));
    sliceDriver d(new yp2);
    const std::map<utf8, utf8> params = {{"veld", "1"}, {"k", developerKey}, {"authhash", secretHash}};

    yp2::runAuthHashAction("7", yp2::cmdCheckAuthhash, "/checkauthhash", params, own);
    yp2::authhashResult r;
    // Removes the slot while its request is still waiting in the queue.
    ASSERT_TRUE(yp2::getAuthHashResult("7", own, r, true));
    yp2::runAuthHashAction("8", yp2::cmdRemoveAuthhash, "/removeauthhash", params, own);
    ASSERT_TRUE(runUntil(d, [&] { return answered("8"); }));
    // Both requests went out, so erasing a slot doesn't take back its request. Its reply, read
    // before that of 8, must not open the slot again.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(yp2::getAuthHashResult("7", own, r, false));
    EXPECT_EQ(plain(slot("8").replyBody), "first");
    EXPECT_EQ(yp2::requestQueueSize(), 0);
}

// An accepted update changes name and address in the listed entries that have its authhash. A
// pending entry with the same authhash and a listed one with another stay as they are.
TEST_F(yp2AuthhashTest, UpdateReplyRefreshesTheListedEntriesOfItsAuthhash) {
    const std::string otherHash = "OtherHash12345678901";
    struct Case {
        const char *what;
        std::string body;
        // applied says whether the matching entries change. detailsNotApplied is expected only
        // where the directory accepted the update but its reply names no authhash to find the
        // entries by, not for a refused or unreadable reply.
        bool applied;
        bool detailsNotApplied;
        std::string name = "New Name"; // as applied
        std::string kept = "";         // the reply as kept when it is not the body
    };
    const std::string latin1 = "<response><statusCode>200</statusCode><data><authhash>" + secretHash +
                               "</authhash><stationname>Caf\xe9</stationname>"
                               "<website>http://new.example.org/</website></data></response>";
    // The reply is kept as UTF-8: the single Latin-1 byte e9 becomes the two bytes c3 a9, here and
    // in the name shown by the listing.
    std::string latin1Kept = latin1;
    latin1Kept.replace(latin1Kept.find("\xe9"), 1, "\xc3\xa9");
    const Case cases[] = {
        {"new details",
         "<response><statusCode>200</statusCode><data><authhash>" + secretHash +
             "</authhash><stationname>New Name</stationname><genre></genre>"
             "<website>http://new.example.org/</website></data></response>",
         true, false},
        {"status missing counts as 200",
         "<response><data><authhash>" + secretHash +
             "</authhash><stationname>New Name</stationname>"
             "<website>http://new.example.org/</website></data></response>",
         true, false},
        {"no authhash",
         "<response><statusCode>200</statusCode><data><stationname>New Name</stationname>"
         "</data></response>",
         false, true},
        {"refused",
         "<response><statusCode>400</statusCode><data><authhash>" + secretHash +
             "</authhash><stationname>New Name</stationname></data></response>",
         false, false},
        {"unreadable", "<response><statusCode>200", false, false},
        {"Latin-1 texts", latin1, true, false, "Caf\xc3\xa9", latin1Kept},
    };
    for (const Case &c : cases) {
        server.script(httpOk(c.body));
        sliceDriver d(new yp2);
        yp2 &client = *d.as<yp2>();
        struct Listing {
            unsigned key;
            yp2::addState_t state;
            std::string authhash;
        };
        // Entries 1 and 2 are the ones to change; 3 differs from them by its state and 4 by its
        // authhash.
        const Listing listings[] = {{1, yp2::addListed, secretHash},
                                    {2, yp2::addListed, secretHash},
                                    {3, yp2::addPending, secretHash},
                                    {4, yp2::addListed, otherHash}};
        for (const Listing &l : listings) {
            yp2::yp2_server_state &e = yp2TestAccess::entry(client, l.key);
            e.state = l.state;
            e.authhash = l.authhash;
            e.stationInfo.name = "Old Name";
            e.stationInfo.genre = "Jazz";
            e.stationInfo.url = "http://old.example.org/";
        }
        yp2::runAuthHashAction("5", yp2::cmdUpdateAuthhash, "/updateauthhash",
                               {{"veld", "1"}, {"authhash", secretHash}}, own);
        ASSERT_TRUE(runUntil(d, [&] { return answered("5"); })) << c.what;
        const yp2::authhashResult r = slot("5");
        // This is the HTTP status, so it is 200 in the row with statusCode 400 as well. The status
        // inside the body only decides whether details are applied.
        EXPECT_EQ(r.replyCode, 200) << c.what;
        EXPECT_EQ(plain(r.replyBody), c.kept.empty() ? c.body : c.kept) << c.what;
        EXPECT_EQ(r.detailsNotApplied, c.detailsNotApplied) << c.what;
        for (const Listing &l : listings) {
            const yp2::yp2_server_state &e = yp2TestAccess::entry(client, l.key);
            const bool changed = c.applied && l.key <= 2;
            EXPECT_EQ(plain(e.stationInfo.name), changed ? c.name : "Old Name") << c.what << l.key;
            // The genre never changes: the first row sends an empty one and the others none, and
            // neither may wipe out the old value.
            EXPECT_EQ(plain(e.stationInfo.genre), "Jazz") << c.what << l.key;
            EXPECT_EQ(plain(e.stationInfo.url),
                      changed ? "http://new.example.org/" : "http://old.example.org/")
                << c.what << l.key;
            EXPECT_EQ(e.state, l.state) << c.what << l.key;
        }
        EXPECT_EQ(yp2TestAccess::entries(client), 4u);
        log.take();
    }
}

// The listing update is queued first, so it has used up its attempts before the check for slot 21
// has its turn. When that slot gets its answer, both requests have been given up.
TEST_F(yp2AuthhashTest, FailuresMarkListingRequestsAndEndAnAuthhashSlotWhenGivenUp) {
    // No script: every try is closed unanswered.
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    yp2TestAccess::entry(client, 1).state = yp2::addListed;
    webClient::request update;
    update.method = webClient::POST;
    update.host = "127.0.0.1";
    update.port = server.port();
    update.path = "/yp2";
    // Ties the request to listing entry 1, so its failure is noted there as well as on the client.
    update.userKey = 1;
    update.cmd = yp2::cmdUpdate;
    client.queueRequest(update);
    run("21", yp2::cmdCheckAuthhash);

    ASSERT_TRUE(runUntil(d, [&] { return answered("21"); }));
    // -1 stands for a request given up without an answer. It isn't 0, so a caller that polls stops
    // waiting.
    EXPECT_EQ(slot("21").replyCode, -1);
    EXPECT_TRUE(slot("21").replyBody.empty());
    yp2::stationInfo out;
    int status = 0, code = 0;
    EXPECT_EQ(yp2::getStationInfo(1, out, status, code), yp2::addListed);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(yp2TestAccess::lastRequestFailed(client));

    // Any reply clears the client-wide mark; the listing keeps its own until its own request is answered.
    server.script(httpOk("<response><statusCode>200</statusCode></response>"));
    run("22", yp2::cmdCheckAuthhash);
    ASSERT_TRUE(runUntil(d, [&] { return answered("22"); }));
    // The answer to an authhash request is enough to clear the mark on the client, but it says
    // nothing about listing 1, which keeps status 1 and code -1 below.
    EXPECT_FALSE(yp2TestAccess::lastRequestFailed(client));
    EXPECT_FALSE(slot("22").requestFailed);
    EXPECT_EQ(yp2::getStationInfo(1, out, status, code), yp2::addListed);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(code, -1);
}

TEST_F(yp2AuthhashTest, AFailingAuthhashRequestMarksTheClientButHoldsNoListing) {
    const std::string hash = "Abcdefghij0123456789";
    server.script("HTTP/1.1 500 Broken\r\nContent-Length:0\r\n\r\n");
    server.script(httpOk("<yp><resp><updatefreq>60</updatefreq><station><name>A</name><genre>B</genre>"
                         "</station><id>5</id><stnid>6</stnid></resp></yp>"));
    sliceDriver d(new yp2);
    yp2 &client = *d.as<yp2>();
    yp2::runAuthHashAction("1", yp2::cmdCreateAuthhash, "/createauthhash", createParams(), own);
    // Stops after the first failed attempt, inside its retry wait, so the request is neither
    // answered nor given up.
    ASSERT_TRUE(runUntil(d, [&] { return server.requests().size() == 1 && waitingOnly(d); }));
    // The slot tells its caller the directory failed (a stream waiting for its authhash shows it as its
    // standing); no listing takes it as its own.
    EXPECT_TRUE(slot("1").requestFailed);
    EXPECT_TRUE(yp2TestAccess::lastRequestFailed(client));
    yp2::stationInfo out;
    // Set to -7 first, so the zeros expected below must have been written by the call. Listing
    // number 1 has the same number as the slot and still shows nothing of its failure.
    int status = -7, code = -7;
    yp2::getStationInfo(1, out, status, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status, 0);

    // A stream added during the authhash request's retry wait is listed at once.
    urlUtils::urlBuilder url;
    url.authority.port = "8000";
    // Added while the authhash request is waiting. It must not be held up behind that request in
    // the queue.
    const auto added = yp2::add(0, hash, 2, 128000, url, 32, "audio/mpeg", "", "", "enc", 0);
    ASSERT_TRUE(added.second);
    std::vector<int> waits;
    ASSERT_TRUE(runUntil(
        d, [&] { return yp2TestAccess::entry(client, added.first).state == yp2::addListed; }, &waits));
    // The run went through no wait before the listing was accepted, so the retry pause of one
    // request doesn't stop another.
    EXPECT_TRUE(waits.empty());
    // One failed authhash request and one listing request; the retry has not been sent yet.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(slot("1").replyCode, 0); // still waiting for its retry
}

// 9 is a command the client doesn't know. The test waits for the log lines, one from the reply
// side and one from the failure side.
TEST_F(yp2AuthhashTest, UnknownCommandsAreReportedAsInternalErrors) {
    server.script(httpOk("<response/>"));
    sliceDriver d(new yp2);
    run("30", static_cast<yp2::cmd_t>(9));
    ASSERT_TRUE(
        runUntil(d, [&] { return log.count("[YP] Internal error. Unknown cmd value in response (9)") > 0; }));
    // Nothing scripted any more: the same kind of request now fails.
    run("31", static_cast<yp2::cmd_t>(9));
    ASSERT_TRUE(
        runUntil(d, [&] { return log.count("[YP] Internal error. Unknown cmd value in failure ( 9)") > 0; }));
    // A failure with an unknown command is only logged; it doesn't put a result into the slot,
    // which still reads as pending.
    EXPECT_EQ(slot("31").replyCode, 0);
}

} // namespace
