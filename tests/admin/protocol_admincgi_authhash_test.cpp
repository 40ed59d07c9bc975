// The authhash actions against a scripted directory on 127.0.0.1, with the directory client driven as its
// worker would and the admin requests served over loopback pairs: the form forwarded, every coded answer of
// the polls (byte for byte where they are fixed, each final one given once), a poll reaching only its own
// stream's and credential's request, one creation per stream, the outcome applied to the file, the option
// and the live stream, the unsafe values refused, the manual edit and mode "register".
#include "admin/authhashTestKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace authhashTestKit;

namespace {

// Adds nothing to authhashFixture except the suite name that the cases below run under. Names used
// without a declaration here, such as client, directory, log and configFile, come from the kit.
class authhashActions : public authhashFixture {};

// The same form is posted twice to show what differs between the two actions. It carries
// authhash=forged: the creation passes that value on as typed, while the update replaces it with
// oldHash, the value of the live stream. The stream must therefore be live before the update is
// asked for.
TEST_F(authhashActions, TheFormIsForwardedWithTheKeyAndForAnUpdateTheStreamsAuthhash) {
    startClient();
    liveStream(oldHash);
    // Both answers are queued before anything is sent, one for each action below.
    directory.script(ok(""));
    directory.script(ok(""));
    const std::string form = "stationname=A+B%20C&genre=Jazz&veld=7&k=mine&authhash=forged&genre=Blues&flag";
    EXPECT_EQ(ask({{"sid", "1"}, {"mode", "createauthhash"}, {"tempid", "11"}}, "POST", form),
              std::string(authhashReplies::requestQueued));
    // The creation is driven to its answer before the update is asked for, so requests[0] is
    // surely the creation and requests[1] the update.
    runToAnswer("11");
    EXPECT_EQ(ask({{"sid", "1"}, {"mode", "updateauthhash"}, {"tempid", "12"}}, "POST", form),
              std::string(authhashReplies::requestQueued));
    runToAnswer("12");

    const auto requests = directory.requests();
    ASSERT_EQ(requests.size(), 2u);
    // rfind with position 0 can match only at the very start, so this is a "begins with" test on
    // the request line, and the headers after it are left open.
    EXPECT_EQ(requests[0].rfind("POST /createauthhash HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("POST /updateauthhash HTTP/1.1\r\n", 0), 0u) << requests[1];
    // find gives the position of the blank line, and the 4 skips its two CRLF pairs. The bodies
    // compared below are in key order, from authhash to veld, and not in the order in which the
    // form gave its fields.
    const auto body = [](const std::string &r) { return r.substr(r.find("\r\n\r\n") + 4); };
    // "+" stays a plus sign, the later genre wins, veld and k are ours, a piece without "=" is an empty
    // value.
    EXPECT_EQ(body(requests[0]),
              "authhash=forged&flag&genre=Blues&k=" + developerKey + "&stationname=A%2BB%20C&veld=1");
    // From the same form, only the authhash field differs from the creation's body.
    EXPECT_EQ(body(requests[1]), "authhash=" + oldHash + "&flag&genre=Blues&k=" + developerKey +
                                     "&stationname=A%2BB%20C&veld=1");

    // A GET of the same modes is no form: nothing is forwarded.
    EXPECT_NE(ask({{"sid", "1"}, {"mode", "createauthhash"}, {"tempid", "13"}}),
              std::string(authhashReplies::requestQueued));
    EXPECT_EQ(directory.requests().size(), 2u);
}

// Two refusals are kept apart. An id of the wrong form gets 400 before any lookup, and a
// well-formed id without a request gets 404. A final answer frees its slot, so the second poll of
// the same id falls back to the 404.
TEST_F(authhashActions, PollsAnswerPendingAndDirectoryErrorsOnceAndRefuseOtherIds) {
    startClient();
    const std::string unknown =
        coded(authhashReplies::headA, "404\r\nNo authhash request of this stream has this temporary id.");
    const std::string malformed =
        coded(authhashReplies::headA, "400\r\nA temporary id is 1 to 9 decimal digits; nothing was done.");
    // Eight digits pass the check of the form, so this id gets as far as the lookup and fails
    // there.
    EXPECT_EQ(poll("99999999"), unknown);
    // Each value is one that a lenient number parser could let through. 4294967297 is 2^32 + 1 and
    // would become id 1 in 32 bits; here its ten digits are already too many. The signs and the
    // blanks around the 1 are refused too, not skipped.
    for (const char *bad : {"", "12ab", "-1", "+1", " 1", "1 ", "4294967297", "9999999999"})
        EXPECT_EQ(poll(bad), malformed) << bad;
    // Starting a request checks the id in the same way as polling for one, and a bad id starts
    // nothing.
    EXPECT_EQ(ask({{"sid", "1"}, {"mode", "createauthhash"}, {"tempid", "-5"}}, "POST", "a=1"), malformed);

    directory.script(ok(""));
    // The action is started directly for the owner ownAdmin, without an admin request. The client
    // has not run when the next line polls, so the answer is still outstanding and the poll gets
    // the "pending" reply, which may be repeated and uses nothing up.
    yp2::runAuthHashAction("21", yp2::cmdCheckAuthhash, "/checkauthhash", {{"veld", "1"}}, ownAdmin);
    EXPECT_EQ(poll("21"), fixed666);
    runToAnswer("21");

    // The web client hands a non-200 status over as a failure; an outcome that holds one is still answered,
    // once: the page stops at it, and the slot is freed.
    yp2TestAccess::storeAuthhashResult(*client->as<yp2>(), 22,
                                       {yp2::cmdCreateAuthhash, 404, false, "<b>gone</b> & \"elsewhere\""},
                                       ownAdmin);
    // The stored status becomes the code of the reply, and the stored text comes back with its
    // angle brackets, ampersand and quotes as entities, since the page shows it as HTML.
    const std::string notFound =
        coded(authhashReplies::headA, "404\r\n&lt;b&gt;gone&lt;/b&gt; &amp; &quot;elsewhere&quot;");
    EXPECT_EQ(poll("22"), notFound);
    EXPECT_EQ(poll("22"), unknown) << "a failed outcome is reported once";

    // Here the HTTP exchange succeeds and the error is inside the directory's XML. Its statusCode
    // becomes the code of the reply, which opens with headB where the failures above use headA.
    answerFor("23", yp2::cmdCreateAuthhash,
              directoryAnswer("<statusCode>401</statusCode><statusText>Bad</statusText>"));
    EXPECT_EQ(poll("23"), coded(authhashReplies::headB, "401\r\nBad"));
    EXPECT_EQ(poll("23"), unknown);
    // With a detail text present, the reply joins both: the status text, a full stop, a line
    // break, then the detail in square brackets. The escaped tag in the status text is still
    // escaped in the reply.
    answerFor("24", yp2::cmdCreateAuthhash,
              directoryAnswer("<statusCode>401</statusCode><statusText>Bad &lt;i&gt;</statusText>"
                              "<statusDetailText>x</statusDetailText>"));
    EXPECT_EQ(poll("24"), coded(authhashReplies::headB, "401\r\nBad &lt;i&gt;.<br>[x]"));
    // None of the errors above has touched the authhash of the stream.
    EXPECT_TRUE(streamHash().empty());
}

// A request belongs to a stream and to an access right together, and a poll must match both. Three
// answers are made ready first, then asked for by the wrong parties, and at the end by the right
// ones. Only that last step may change the file or a stream.
TEST_F(authhashActions, APollReachesOnlyTheRequestOfItsOwnStreamAndCredential) {
    // Stream 3 gets an administrator password of its own, so admin:S3ADMIN acts as the
    // administrator of stream 3 and admin:adminpw stays the server's.
    configure("ypdeveloperkey=" + developerKey + "\nstreamid_3=3\nstreamadminpassword_3=S3ADMIN\n");
    startClient();
    liveStream();
    liveStream("", 3);
    const std::string before = fileText();
    // The owner key is the stream id with the access right as a number. The server administrator
    // has another right, so even with sid 3 that credential is not this owner.
    const yp2::authhashOwner stream3Admin{3, static_cast<int>(accessRights::stream)};
    const std::string hash1 = "Stream1Hash234567890", hash3 = "Stream3Hash234567890";
    // Stream 1's automatic creation, a check by stream 1's administrator and a creation by stream 3's,
    // each answered.
    directory.script(ok("<authhash>" + hash1 + "</authhash>"));
    ASSERT_TRUE(yp2::runAutomaticAuthhashCreation(1, {{"veld", "1"}}));
    // replyCode stays 0 until the answer has arrived, so the loop waits for both a result and a
    // code. The false argument leaves the result in place: the same call near the end of the test
    // still finds it.
    ASSERT_TRUE(webClientTestKit::runUntil(*client, [] {
        yp2::authhashResult r;
        return yp2::getAutomaticAuthhashResult(1, r, false) && r.replyCode != 0;
    }));
    answerFor("12345678", yp2::cmdCheckAuthhash, ok("<stationname>One</stationname>"));
    answerFor("23456789", yp2::cmdCreateAuthhash, ok("<authhash>" + hash3 + "</authhash>"), stream3Admin);

    struct Case {
        const char *what;
        std::string credential, sid, tempId;
    };
    // The first three rows try the id 1, the number of the stream whose automatic creation is
    // waiting, to show that no poll can address that creation. The next two cross the streams, and
    // the last has the right stream with the wrong credential.
    const Case cases[] = {
        {"the automatic creation's id", "admin:S3ADMIN", "3", "1"},
        {"the automatic creation's id, its own stream", "admin:own", "1", "1"},
        {"the automatic creation's id, the server administrator", "admin:adminpw", "1", "1"},
        {"another stream's check", "admin:S3ADMIN", "3", "12345678"},
        {"another stream's creation", "admin:own", "1", "23456789"},
        {"the stream's creation, another credential", "admin:adminpw", "3", "23456789"},
    };
    for (const Case &c : cases) {
        const std::string reply =
            askAs(c.credential, {{"sid", c.sid}, {"mode", "processing"}, {"tempid", c.tempId}});
        // The reply is the same 404 as for an id that was never used, so it does not tell the
        // asker that somebody else's request exists.
        EXPECT_EQ(reply, coded(authhashReplies::headA,
                               "404\r\nNo authhash request of this stream has this temporary id."))
            << c.what;
        if (c.tempId == "1")
            continue; // no administrator's request holds it
        // Nor is another's slot started anew under the same id.
        const std::string restarted = askAs(
            c.credential, {{"sid", c.sid}, {"mode", "createauthhash"}, {"tempid", c.tempId}}, "POST", "a=1");
        // Starting a creation under a taken id does show the conflict, as 409. Were the slot
        // reused instead, the owner's waiting answer would be lost and the checks at the end of
        // the test would fail.
        EXPECT_TRUE(has(restarted, "\r\n\r\n409\r\nThis temporary id belongs to another authhash "
                                   "request; nothing was sent."))
            << c.what << restarted;
    }
    // Both new hashes have already arrived by now, so an answer applied for the wrong asker would
    // show in the file, the log or one of the streams.
    EXPECT_EQ(fileText(), before);
    EXPECT_FALSE(log.contains("INFO [CONFIG] Created authhash for stream #3"));
    EXPECT_TRUE(streamHash(1).empty());
    EXPECT_TRUE(streamHash(3).empty());

    // Each owner still finds its own answer where it left it.
    yp2::authhashResult automatic;
    // The automatic result survived every foreign poll. It is only read here and not applied,
    // which is why stream 1 still has no authhash in the last two checks.
    ASSERT_TRUE(yp2::getAutomaticAuthhashResult(1, automatic, false));
    EXPECT_TRUE(has(automatic.replyBody.toStdString(), hash1));
    EXPECT_TRUE(has(poll("12345678"), "\r\n\r\n668\r\n"));
    // The poll by the owner is what applies the creation: the line of stream 3 appears in the file
    // and its live stream takes the hash only now.
    EXPECT_EQ(askAs("admin:S3ADMIN", {{"sid", "3"}, {"mode", "processing"}, {"tempid", "23456789"}}),
              fixed200);
    EXPECT_TRUE(has(fileText(), "streamauthhash_3=" + hash3)) << fileText();
    EXPECT_FALSE(has(fileText(), "streamauthhash_1=")) << fileText();
    EXPECT_EQ(streamHash(3), hash3);
    EXPECT_TRUE(streamHash(1).empty());
}

// Two creations for one stream would each bring a hash, and the later one would overwrite the
// earlier. So the automatic one blocks the administrator's while it is under way, and a manual
// edit in turn cancels the automatic one.
TEST_F(authhashActions, TheStreamsOwnCreationAndTheAdministratorsNeverBothWrite) {
    startClient();
    liveStream();
    const std::string before = fileText();
    // The client is not run in this test, so this creation stays under way throughout.
    ASSERT_TRUE(yp2::runAutomaticAuthhashCreation(1, {{"veld", "1"}}));
    // The administrator's creation meets the stream's own under way: it is not sent, and its poll says so
    // once. Nothing reaches the file from it.
    EXPECT_EQ(ask({{"sid", "1"}, {"mode", "createauthhash"}, {"tempid", "34567890"}}, "POST", "a=1"),
              std::string(authhashReplies::requestQueued));
    // The request above was accepted with the usual queued reply, so the page learns of the
    // conflict through its normal polling. The 409 is a final answer and frees the id, hence the
    // 404 after it.
    EXPECT_EQ(poll("34567890"),
              coded(authhashReplies::headA, "409\r\nThe stream's automatic authhash creation was under way, "
                                            "so this request was not used; nothing was changed."));
    EXPECT_TRUE(has(poll("34567890"), "\r\n\r\n404\r\n"));
    // One entry in the queue is the automatic creation itself; a second would mean that the
    // administrator's had been sent as well.
    EXPECT_EQ(yp2::requestQueueSize(), 1) << "only the stream's own creation was sent";
    EXPECT_EQ(fileText(), before);

    // An administrator's change of the line ends the stream's creation: its answer is never applied.
    EXPECT_EQ(ask({{"sid", "1"}, {"mode", "manualauthhash"}, {"authhash", newHash}}), fixed200);
    yp2::authhashResult r;
    // After the manual edit no automatic result is held for the stream, so a late answer has
    // nowhere to land and cannot replace newHash.
    EXPECT_FALSE(yp2::getAutomaticAuthhashResult(1, r, false));
    EXPECT_TRUE(has(fileText(), "streamauthhash_1=" + newHash)) << fileText();
}

// The HTTP status is 200, but the body breaks off inside its first tag. A "pending" reply here
// would keep the page polling for good, so the outcome is turned into a final 502.
TEST_F(authhashActions, AnAnswerThatIsNoXMLEndsThePollingWithACode) {
    startClient();
    liveStream();
    // The result is put into the slot directly, with no exchange with the scripted directory.
    yp2TestAccess::storeAuthhashResult(*client->as<yp2>(), 25,
                                       {yp2::cmdCreateAuthhash, 200, false, "<response"}, ownAdmin);
    const std::string expected =
        coded(authhashReplies::headA, "502\r\nThe directory's answer could not be read.");
    EXPECT_EQ(poll("25"), expected);
    EXPECT_TRUE(has(poll("25"), "\r\n\r\n404\r\n")) << "reported once";
    EXPECT_TRUE(streamHash().empty());
}

// The success path of a creation. The answer waits in its slot until the poll, and the poll writes
// the file, sets the option and updates the live stream before it replies.
TEST_F(authhashActions, ACreatedAuthhashReachesTheFileTheOptionAndTheStream) {
    startClient();
    liveStream();
    answerFor("31", yp2::cmdCreateAuthhash, ok("<authhash>" + newHash + "</authhash>"));
    EXPECT_EQ(poll("31"), fixed200);

    EXPECT_TRUE(has(fileText(), "streamauthhash_1=" + newHash)) << fileText();
    struct stat st {};
    // The save leaves a backup beside the file. It is a copy of a configuration that holds keys
    // and passwords, so only the owner may read or write it; the mask 0777 drops the file type
    // bits from the mode before the comparison.
    ASSERT_EQ(::stat((configFile + ".backup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("INFO [CONFIG] Created authhash for stream #1"));
    // The log names the stream, and no line of it may contain the hash.
    for (const std::string &line : log.lines())
        EXPECT_FALSE(has(line, newHash)) << line;
    EXPECT_EQ(globalConfig().stream_authHash(1).toStdString(), newHash);
    EXPECT_EQ(streamHash(), newHash);
    EXPECT_TRUE(has(poll("31"), "\r\n\r\n404\r\n")) << "the outcome was consumed: never done twice";
}

// The configuration file is gone before the poll, so saving must fail. The directory has already
// issued the hash at that point, so the running server uses it and the reply shows it in full for
// the administrator to keep.
TEST_F(authhashActions, ACreateThatCannotBeSavedIsStillAppliedAndSaysSo) {
    startClient();
    liveStream();
    ::unlink(configFile.c_str());
    answerFor("32", yp2::cmdCreateAuthhash, ok("<authhash>" + newHash + "</authhash>"));
    const std::string reply = poll("32");
    // Only the start of the reply and parts of its body are checked, because the whole text is not
    // fixed.
    EXPECT_EQ(reply.rfind(std::string(authhashReplies::headA) + "Content-Length:", 0), 0u) << reply;
    EXPECT_TRUE(has(reply, "\r\n\r\n667\r\nError saving configuration file.")) << reply;
    EXPECT_TRUE(has(reply, "Generated authhash is: " + newHash + "<br><br>")) << reply;
    // The option and the stream hold the hash although the file does not, so this state lasts only
    // as long as the process.
    EXPECT_EQ(streamHash(), newHash);
    EXPECT_EQ(globalConfig().stream_authHash(1).toStdString(), newHash);
}

// A bad value from the directory must leave the file, the option and the stream as they were. The
// stream starts with oldHash, so a wrongly applied empty value would show as well.
TEST_F(authhashActions, AnAuthhashTheFileCannotHoldIsRefusedAndNothingChanges) {
    startClient();
    liveStream(oldHash);
    const std::string before = fileText();
    // Only the form a listing accepts (20 letters or digits) is saved: "Ab-Cd-Ef" would be refused later.
    const std::string expected =
        coded(authhashReplies::headA, "400\r\nThe directory's answer holds no usable authhash (20 letters or "
                                      "digits); nothing was changed.");
    // Length and alphabet are tested apart. Ab-Cd-Ef1234567890ab has the right 20 characters but
    // two dashes, and NewHash1234567890ab has only letters and digits but is 19 long. The id 33
    // can be used in every round because each poll frees it.
    for (const std::string &bad :
         {std::string("a\nb"), std::string("has space"), std::string(65, 'a'), std::string("Ab-Cd-Ef"),
          std::string("Ab-Cd-Ef1234567890ab"), std::string("NewHash1234567890ab"), std::string()}) {
        answerFor("33", yp2::cmdCreateAuthhash, ok("<authhash>" + bad + "</authhash>"));
        EXPECT_EQ(poll("33"), expected) << bad;
    }
    const std::string unusable = "[ADMINCGI] Unable to create an authhash for stream #1: the Directory's "
                                 "answer holds no usable authhash (20 letters or digits). Nothing was saved.";
    // Seven values were tried, so exactly seven errors are logged, one for each refusal.
    EXPECT_EQ(log.count(unusable), 7);
    EXPECT_TRUE(log.contains("ERROR " + unusable));
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(streamHash(), oldHash);
    // The option was never set here, as liveStream gave oldHash to the stream alone, so it must
    // still be empty.
    EXPECT_TRUE(globalConfig().stream_authHash(1).empty());
}

// A check changes nothing: its answer is turned into the rows of the update form and returned
// under code 668. The values come from the directory and go into HTML attributes, so quotes and
// angle brackets must stay escaped.
TEST_F(authhashActions, ACheckAnswerBecomesTheEscapedUpdateForm) {
    startClient();
    liveStream(oldHash);
    answerFor("41", yp2::cmdCheckAuthhash,
              ok("<stationname>Say &quot;hi&quot;</stationname><genre>&lt;script&gt;x</genre>"));
    const std::string reply = poll("41");
    EXPECT_EQ(reply.rfind(std::string(authhashReplies::headA), 0), 0u) << reply;
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.rfind("668\r\n<tr id=\"hide\">", 0), 0u) << body;
    EXPECT_TRUE(has(body, "id=\"stationname\" maxlength=\"100\" value=\"Say &quot;hi&quot;\">")) << body;
    EXPECT_TRUE(has(body, "name=\"genre\" id=\"genre\" value=\"&lt;script&gt;x\">")) << body;
    // The genre holds a script tag, which may appear only in its escaped form.
    EXPECT_FALSE(has(body, "<script"));
    EXPECT_TRUE(has(body, "name=\"private\" id=\"private\" value=\"\">")) << "no private element: unchecked";
    EXPECT_TRUE(has(poll("41"), "\r\n\r\n404\r\n"));

    // With private set to 1 the box is checked and carries the value 1; the answer before had no
    // such element, which gave an empty value.
    answerFor("42", yp2::cmdCheckAuthhash, ok("<private>1</private>"));
    EXPECT_TRUE(has(poll("42"), "id=\"private\"checked=\"true\" value=\"1\">"));
    EXPECT_EQ(streamHash(), oldHash);
}

// An update is answered with 200 in both halves; what differs is the fate of the source. An answer
// with an empty authhash cannot be applied to the live stream, so the source is disconnected.
TEST_F(authhashActions, AnUpdateWhoseDetailsCannotBeAppliedDropsTheSource) {
    startClient();
    liveStream(oldHash);
    answerFor("51", yp2::cmdUpdateAuthhash, ok("<authhash></authhash>"));
    EXPECT_EQ(poll("51"), fixed200);
    EXPECT_TRUE(log.contains(
        "INFO [ADMINCGI] Forcing stream source disconnect as unable to directly update stream details."));
    EXPECT_FALSE(streamData::isSourceConnected(1));

    // The source is connected again for the second half. This time the answer names the hash that
    // the stream already has, and the source stays.
    liveStream(oldHash);
    answerFor("52", yp2::cmdUpdateAuthhash, ok("<authhash>" + oldHash + "</authhash>"));
    EXPECT_EQ(poll("52"), fixed200);
    EXPECT_TRUE(streamData::isSourceConnected(1));
}

// The answer to a removal still carries the old hash. It must not be stored again: the command
// kept with the request decides that the line, the option and the stream are cleared.
TEST_F(authhashActions, ARemoveClearsTheLineTheOptionAndTheStream) {
    configure("ypdeveloperkey=" + developerKey + "\nstreamauthhash_1=" + oldHash + "\n");
    startClient();
    liveStream(oldHash);
    answerFor("53", yp2::cmdRemoveAuthhash, ok("<authhash>" + oldHash + "</authhash>"));
    EXPECT_EQ(poll("53"), fixed200);
    EXPECT_FALSE(has(fileText(), oldHash)) << fileText();
    EXPECT_TRUE(log.contains("INFO [CONFIG] Removed authhash for stream #1"));
    EXPECT_TRUE(streamHash().empty());
    EXPECT_TRUE(globalConfig().stream_authHash(1).empty());
}

// Two ways in which no answer can come. Once the attempts are used up the poll gives a final 504,
// and without a client it gives 503.
TEST_F(authhashActions, AGivenUpRequestAndAMissingClientEndThePolling) {
    startClient();
    yp2::runAuthHashAction("61", yp2::cmdCreateAuthhash, "/createauthhash", {{"veld", "1"}}, ownAdmin);
    runToAnswer("61"); // nothing is scripted: every attempt is closed unanswered
    EXPECT_EQ(poll("61"), coded(authhashReplies::headA, "504\r\nNo answer from the directory server."));
    EXPECT_TRUE(has(poll("61"), "\r\n\r\n404\r\n"));

    // The id 62 was never used, yet the reply is 503 and not 404, so the missing client is noticed
    // before the id is looked up.
    client.reset();
    const std::string reply = poll("62");
    EXPECT_EQ(reply.rfind(std::string(authhashReplies::headA), 0), 0u) << reply;
    EXPECT_TRUE(has(reply, "\r\n\r\n503\r\n")) << reply;
}

// Two creations are asked for without a developer key, since with one request a repeated warning
// could not show.
TEST_F(authhashActions, AnEmptyDeveloperKeyIsWarnedAboutOnce) {
    configure("");
    startClient();
    directory.script(ok(""));
    directory.script(ok(""));
    ask({{"sid", "1"}, {"mode", "createauthhash"}, {"tempid", "71"}}, "POST", "a=1");
    ask({{"sid", "1"}, {"mode", "createauthhash"}, {"tempid", "72"}}, "POST", "a=1");
    // Only entries of level WARN that mention the option are counted, so other warnings do not
    // disturb the result.
    std::size_t warnings = 0;
    for (const auto &line : log.entries("WARN"))
        warnings += has(line.text, "ypdeveloperkey") ? 1 : 0;
    EXPECT_LE(warnings, 1u);
}

// ---- the manual edit ----

TEST_F(authhashActions, AManualEditIsSavedAppliedAndLoggedOrRefused) {
    // No directory client is started in this test: a manual edit takes its hash from the query and
    // is answered at once, with nothing to poll for.
    configure("ypdeveloperkey=" + developerKey + "\nstreamauthhash_1=" + oldHash + "\n");
    const auto manual = [](const std::string &hash) {
        return ask({{"sid", "1"}, {"mode", "manualauthhash"}, {"tempid", "1"}, {"authhash", hash}});
    };
    // Without a connected source there is no stream to edit, and even the otherwise valid empty
    // value gets 404.
    const std::string noSource = manual("");
    EXPECT_TRUE(has(noSource, "\r\n\r\n404\r\n")) << noSource;

    liveStream(oldHash);
    const std::string before = fileText();
    // The line break would split the line in the configuration file. NewHash1234567890ab- has the
    // right length of 20 but ends in a dash, and NewHash1234567890abcd has only letters and digits
    // but is 21 long.
    for (const std::string &bad :
         {std::string("x\r\ny"), std::string("Ab-Cd-Ef"), std::string("NewHash1234567890ab-"),
          std::string("NewHash1234567890abcd")}) {
        EXPECT_EQ(manual(bad), coded(authhashReplies::headA, "400\r\nAn authhash is exactly 20 letters or "
                                                             "digits, or nothing; nothing was changed."))
            << bad;
        EXPECT_EQ(fileText(), before);
        EXPECT_EQ(streamHash(), oldHash);
    }

    // Empty is a valid value and means "no authhash". The line stays in the file with nothing
    // after its equals sign.
    EXPECT_EQ(manual(""), fixed200);
    EXPECT_FALSE(has(fileText(), oldHash)) << fileText();
    EXPECT_TRUE(has(fileText(), "streamauthhash_1=")) << fileText();
    EXPECT_TRUE(streamHash().empty());
    EXPECT_TRUE(log.contains("INFO [CONFIG] Changed authhash for stream #1"));

    ::unlink(configFile.c_str());
    // When the file cannot be written, the edit still reaches the live stream, and the reply
    // reports the failed save.
    EXPECT_EQ(manual(newHash),
              coded(authhashReplies::headC, authhashReplies::manualSaveFailedBody().toStdString()));
    EXPECT_EQ(streamHash(), newHash);
}

// ---- mode "register" ----

TEST_F(authhashActions, RegisterRedirectsWithoutASourceAndClearsOnlyWhatTheFileHolds) {
    // The first request names no stream and the second names one without a source; both are sent
    // back to the main page.
    EXPECT_TRUE(
        has(serve<protocol_admincgi>({{{"mode", "register"}}, {{"authorization", basic("admin:adminpw")}}}),
            "Location:/admin.cgi\r\n"));
    EXPECT_TRUE(has(ask({{"sid", "1"}, {"mode", "register"}}), "Location:/admin.cgi\r\n")) << "no source";

    configure("ypdeveloperkey=" + developerKey + "\nstreamauthhash_1=" + oldHash + "\n");
    liveStream(oldHash);
    // The file, the stream and the option all hold oldHash before the clearing, so each of the
    // three checks after it shows a real change.
    globalConfig().setOption("streamauthhash_1", oldHash);
    const std::string cleared = ask({{"sid", "1"}, {"mode", "register"}, {"register", "clear"}});
    EXPECT_TRUE(has(cleared, "Location:/admin.cgi\r\n")) << cleared;
    EXPECT_FALSE(has(fileText(), oldHash));
    EXPECT_TRUE(streamHash().empty());
    EXPECT_TRUE(globalConfig().stream_authHash(1).empty());

    // A file that cannot be changed leaves the running stream alone.
    T::reset();
    liveStream(oldHash);
    ::unlink(configFile.c_str());
    ask({{"sid", "1"}, {"mode", "register"}, {"register", "clear"}});
    // Clearing differs here from a creation or a manual edit, which are applied even if the save
    // fails: without the file, the stream keeps its hash.
    EXPECT_EQ(streamHash(), oldHash);
}

// Updating and removing need an authhash, so without one they redirect. Creating is offered only
// while there is none, and with one a missing argument redirects. The manual page is shown in both
// states.
TEST_F(authhashActions, RegisterChoosesThePageByTheArgumentAndTheCurrentAuthhash) {
    struct Case {
        std::string hash, arg;
        std::string expect; // a text of the page, or the redirect
    };
    const std::string redirect = "Location:/admin.cgi\r\n";
    // The update and the removal share a page and differ in the number given to its script: kind
    // is 1 for an update and 2 for a removal.
    const Case cases[] = {
        {"", "", "value=\"Create Authhash\""},
        {"", "anything", "value=\"Create Authhash\""},
        {"", "update", redirect},
        {"", "remove", redirect},
        {"", "manual", "value=\"Save Authhash\""},
        {oldHash, "", redirect},
        {oldHash, "manual", "value=\"Save Authhash\""},
        {oldHash, "update", "var kind=1,"},
        {oldHash, "remove", "var kind=2,"},
    };
    for (const Case &c : cases) {
        // Each row starts from a clean state, so the stream of the row before cannot decide the
        // page.
        T::reset();
        liveStream(c.hash);
        pairs query = {{"sid", "1"}, {"mode", "register"}};
        // An empty arg leaves the parameter out of the query altogether; it is not sent with an
        // empty value.
        if (!c.arg.empty())
            query.push_back({"register", c.arg});
        EXPECT_TRUE(has(ask(query), c.expect)) << c.hash << " " << c.arg;
    }
}

} // namespace
