// The song history, next songs and song text writers over loopback, through the router with the writers
// installed: exact bytes of both syntaxes, who sees the history, and the forms of a stream without source.
#include "pages/pageWriters.h"

#include "config/config.h"
#include "listeners/frontDoorTestKit.h"
#include "listeners/listenerTestKit.h"
#include "listeners/pageWriterHooks.h"
#include "streams/banList.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/jsonChecker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>

using uniString::utf8;

namespace {

using T = streamDataTestAccess;

// Includes the opening root tag, so each expected document has to end with "</QUORVANESERVER>".
const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><QUORVANESERVER>";
const std::string jsonType = "application/json;charset=utf-8";
// JSONP is run as a script by another site's page, which a browser does under nosniff only for a script
// type.
const std::string jsonpType = "text/javascript;charset=utf-8";
// The title that carries everything the two escapers treat differently.
const std::string trickyTitle = "Q\"S/A&B\xC3\xA9";

class SongDocuments : public ::testing::Test {
protected:
    // Clears first, so that nothing left by an earlier test in the same process is seen, then
    // keeps the previous hooks for TearDown to put back.
    void SetUp() override {
        clean();
        m_previous = setPageWriterHooks(pages::pageWriters());
    }
    void TearDown() override {
        setPageWriterHooks(m_previous);
        clean();
    }
    // Also called inside tests, between the cases of a table, where SetUp does not run again.
    static void clean() {
        T::reset();
        banListInstance.remove(utf8(), 255, 0, true);
        globalConfig().clearAll();
        // Passwords are set up in a step apart from the options, so clearing the options is
        // followed by setting up an empty set.
        globalConfig().setupPasswords({});
    }
    // Tests that send a password need this rather than loadOptions alone: the passwords are built
    // from the stream configurations in the second step, which therefore has to follow the
    // loading.
    static void options(const listenerTestKit::optionList &list) {
        listenerTestKit::loadOptions(list);
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    // Stream 1 with rings, so titles enter its history the way a source's do.
    static streamData *stream(const std::vector<std::string> &titles) {
        // The buffers are set up after registration, from a stream whose payload size and data
        // type are already filled in, and before the first title is added.
        streamData *s = T::registerStream(1, [](streamData::streamInfo &i) {
            i.maxPayloadSize = 16377;
            i.dataType = 0x7000;
        });
        T::setupBuffers(s);
        // Titles are given oldest first, so the documents list them in the reverse of this order.
        for (const std::string &t : titles)
            s->addV1Metadata(utf8(t), utf8());
        return s;
    }
    // The address is the requester's, which is what the ban tests vary. Each header line has to
    // end in "\r\n".
    static frontDoorTestKit::reply get(const std::string &target, const std::string &headers = "",
                                       const char *address = "127.0.0.1") {
        return frontDoorTestKit::request("GET " + target + " HTTP/1.1", headers, microServer::ALLOW_PAGES,
                                         address);
    }

private:
    pageWriterHooks m_previous;
};

// Replaces every number after opener by "#" and returns them in order.
std::vector<long long> maskTimes(std::string &doc, const std::string &opener) {
    std::vector<long long> values;
    // The replacement lies behind the opener found at this position, so resuming one character
    // later stays valid although the document has changed length.
    // "<PLAYEDAT>1700000000</PLAYEDAT>" becomes "<PLAYEDAT>#</PLAYEDAT>" and yields 1700000000.
    for (std::size_t at = doc.find(opener); at != std::string::npos; at = doc.find(opener, at + 1)) {
        const std::size_t from = at + opener.size();
        std::size_t to = from;
        // The minus sign is taken too, so a negative time is masked as a whole.
        while (to < doc.size() && (std::isdigit(static_cast<unsigned char>(doc[to])) || doc[to] == '-'))
            ++to;
        // std::stoll throws when no number follows the opener, which fails the test. For the same
        // reason a document must not be masked twice with one opener, as "#" is not a number.
        values.push_back(std::stoll(doc.substr(from, to - from)));
        doc.replace(from, to - from, "#");
    }
    return values;
}

TEST_F(SongDocuments, HistoryListsNewestFirstWithArrivalTimesInBothSyntaxes) {
    // The two clock readings enclose the moment the titles are added, so each arrival time must
    // lie between them, both ends included.
    const time_t before = ::time(nullptr);
    stream({"A", "B", trickyTitle});
    const time_t after = ::time(nullptr);

    frontDoorTestKit::reply xml = get("/played?sid=1&type=xml");
    EXPECT_EQ(xml.header("Content-Type"), "text/xml");
    // Has to come before maskTimes, which shortens the body.
    EXPECT_EQ(xml.header("Content-Length"), std::to_string(xml.body.size()));
    std::vector<long long> xmlTimes = maskTimes(xml.body, "<PLAYEDAT>");
    EXPECT_EQ(xml.body, xmlHead +
                            "<SONGHISTORY><SONG><PLAYEDAT>#</PLAYEDAT><TITLE>Q&quot;S/A&amp;B\xC3\xA9</TITLE>"
                            "</SONG><SONG><PLAYEDAT>#</PLAYEDAT><TITLE>B</TITLE></SONG><SONG><PLAYEDAT>#"
                            "</PLAYEDAT><TITLE>A</TITLE></SONG></SONGHISTORY></QUORVANESERVER>");

    frontDoorTestKit::reply json = get("/played?sid=1&type=json");
    EXPECT_EQ(json.header("Content-Type"), jsonType);
    // Checked before masking, because a bare "#" is not valid JSON.
    EXPECT_EQ(testKit::jsonChecker::fault(json.body), "");
    std::vector<long long> jsonTimes = maskTimes(json.body, "\"playedat\":");
    EXPECT_EQ(json.body,
              "[{\"playedat\":#,\"title\":\"Q\\\"S\\/A&B\xC3\xA9\"},{\"playedat\":#,\"title\":\"B\"},"
              "{\"playedat\":#,\"title\":\"A\"}]");

    // Guards the index 2 used below; with fewer entries the test ends here.
    ASSERT_EQ(xmlTimes.size(), 3u);
    // Both documents are written from the same history, so the times must agree entry by entry,
    // not just roughly.
    EXPECT_EQ(jsonTimes, xmlTimes);
    for (long long t : xmlTimes) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    // Entry 0 is the newest. Equality is allowed because titles added in quick succession usually
    // share a second.
    EXPECT_GE(xmlTimes[0], xmlTimes[2]);
}

// The entries are put straight into the stream's history, since titles that arrive the normal way
// get the current time and could not show a negative or zero one.
TEST_F(SongDocuments, PlayedAtIsWrittenSignedAndBare) {
    T::registerStream(1, [](streamData::streamInfo &i) {
        // The documents follow the stored order: the entry pushed first here is also the first one
        // written.
        i.songHistory.push_back({utf8("old"), -5});
        i.songHistory.push_back({utf8("zero"), 0});
    });
    // The callback does two things to the same list: it wraps it in "cb(" and ")" and changes the
    // content type from JSON to script.
    const frontDoorTestKit::reply jsonp = get("/played?sid=1&type=json&callback=cb");
    EXPECT_EQ(jsonp.header("Content-Type"), jsonpType);
    EXPECT_EQ(jsonp.body, "cb([{\"playedat\":-5,\"title\":\"old\"},{\"playedat\":0,\"title\":\"zero\"}])");
    EXPECT_NE(get("/played?sid=1&type=xml").body.find("<PLAYEDAT>-5</PLAYEDAT>"), std::string::npos);
}

TEST_F(SongDocuments, HistoryHoldsTheConfiguredCount) {
    struct Case {
        const char *songHistory;
        std::size_t entries;
    };
    // Five titles are added against limits of 2 and 0, so both cases have to drop some, and 0 has
    // to mean no entries rather than no limit.
    for (const Case c : {Case{"2", 2}, Case{"0", 0}}) {
        SCOPED_TRACE(c.songHistory);
        clean();
        options({{"songhistory", c.songHistory}});
        stream({"t1", "t2", "t3", "t4", "t5"});
        // No sid: the path's stream, which the songhistory 0 redirect leaves alone.
        const std::string body = get("/played?type=xml").body;
        std::size_t songs = 0;
        // Counts the opening tags, which is the number of entries.
        for (std::size_t at = body.find("<SONG>"); at != std::string::npos; at = body.find("<SONG>", at + 1))
            ++songs;
        EXPECT_EQ(songs, c.entries) << body;
        if (c.entries == 2) {
            // The count alone would also pass if the oldest two were kept. Here t5 has to be
            // present and followed by another entry, so the newest title leads.
            EXPECT_NE(body.find("<TITLE>t5</TITLE></SONG><SONG><PLAYEDAT>"), std::string::npos) << body;
        }
    }
}

TEST_F(SongDocuments, BannedRequesterSeesNoEntriesUnlessAuthenticated) {
    struct Case {
        const char *name;
        listenerTestKit::optionList options;
        std::string target;
        std::string expectedXML; // the SONGHISTORY element's content
    };
    // All three requests come from a banned address. No password and the source password both give
    // an empty list; the administrator password gives the entries, even with hidestats set to all.
    const Case cases[] = {
        {"Banned", {}, "/played?sid=1&type=xml", ""},
        {"BannedWithSourcePassword", {{"password", "src"}}, "/played?sid=1&type=xml&pass=src", ""},
        {"BannedWithPasswordOnHiddenStream",
         {{"adminpassword", "adm"}, {"hidestats", "all"}},
         "/played?sid=1&type=xml&pass=adm",
         "<SONG><PLAYEDAT>#</PLAYEDAT><TITLE>x</TITLE></SONG>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the stream, options and ban of the previous case before they are built anew.
        clean();
        options(c.options);
        stream({"x"});
        banListInstance.add(utf8("10.0.0.5"), 255, utf8(), 0);
        frontDoorTestKit::reply r = get(c.target, "", "10.0.0.5");
        // Changes nothing where the list is empty, as the opener is not found, so one comparison
        // serves all cases.
        maskTimes(r.body, "<PLAYEDAT>");
        EXPECT_EQ(r.body, xmlHead + "<SONGHISTORY>" + c.expectedXML + "</SONGHISTORY></QUORVANESERVER>");
    }
    // The JSON list follows the same rule.
    clean();
    // Built again because clean() has just removed the stream and the ban. No password is
    // configured from here on.
    stream({"x"});
    banListInstance.add(utf8("10.0.0.5"), 255, utf8(), 0);
    EXPECT_EQ(get("/played?sid=1&type=json", "", "10.0.0.5").body, "[]");
    // An address that is not banned still gets entries at the same time. The 13 characters are
    // exactly the expected opening, which stops before the time that varies.
    EXPECT_EQ(get("/played?sid=1&type=json", "", "10.0.0.9").body.substr(0, 13), "[{\"playedat\":");
}

TEST_F(SongDocuments, HistoryOfAStreamWhoseSourceLeftStaysShown) {
    streamData *s = stream({"last"});
    // Only the connection flag is changed; the history stays as it was filled.
    T::setSourceConnected(s, false);
    std::string body = get("/played?sid=1&type=xml").body;
    maskTimes(body, "<PLAYEDAT>");
    EXPECT_EQ(body, xmlHead + "<SONGHISTORY><SONG><PLAYEDAT>#</PLAYEDAT><TITLE>last</TITLE></SONG>"
                              "</SONGHISTORY></QUORVANESERVER>");
    // Stream 7 is never registered. It gives an empty list, not an error.
    EXPECT_EQ(get("/played?sid=7&type=json").body, "[]");
}

TEST_F(SongDocuments, NextSongsAreNumberedFromOneAndShownOnlyWithASource) {
    streamData *s = T::registerStream(1, [](streamData::streamInfo &i) {
        // The empty title in the middle must keep its element and its number: it comes out as seq
        // 2, and the title after it as seq 3.
        i.nextSongs = {utf8("First"), utf8(""), utf8(trickyTitle)};
        // Differs from the first title of the list on purpose, so that reading the wrong field
        // would show.
        i.nextSong = "Announced";
        i.currentSong = utf8(trickyTitle);
    });
    const frontDoorTestKit::reply xml = get("/nextsongs?sid=1");
    EXPECT_EQ(xml.header("Content-Type"), "text/xml");
    EXPECT_EQ(xml.body, xmlHead +
                            "<NEXTSONGS><TITLE seq=\"1\">First</TITLE><TITLE seq=\"2\"></TITLE>"
                            "<TITLE seq=\"3\">Q&quot;S/A&amp;B\xC3\xA9</TITLE></NEXTSONGS></QUORVANESERVER>");
    // This document turns to JSON through the json parameter, unlike "/played", which uses
    // type=json.
    const frontDoorTestKit::reply json = get("/nextsongs?sid=1&json=1&callback=cb");
    EXPECT_EQ(json.header("Content-Type"), jsonpType);
    EXPECT_EQ(get("/nextsongs?sid=1&json=1").header("Content-Type"), jsonType);
    EXPECT_EQ(json.body, "cb([{\"title\":\"First\"},{\"title\":\"\"},{\"title\":\"Q\\\"S\\/A&B\xC3\xA9\"}])");

    // The song texts as they are, "/nextsong" from nextSong rather than the list.
    struct Case {
        const char *target;
        std::string body;
    };
    // Plain text is sent without either kind of escaping, and the length counts bytes, not
    // characters: trickyTitle has 8 characters but gives 9, as its last one takes two bytes in
    // UTF-8.
    for (const Case &c : {Case{"/currentsong?sid=1", trickyTitle}, Case{"/nextsong?sid=1", "Announced"}}) {
        SCOPED_TRACE(c.target);
        const frontDoorTestKit::reply r = get(c.target);
        EXPECT_EQ(
            r.all,
            "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"
            "Content-Length:" +
                std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    }

    // Without a source: empty lists and the bodiless song text, also for a stream that is not there.
    T::setSourceConnected(s, false);
    // Stream 1 is registered but has lost its source, while stream 7 does not exist. The replies
    // must be the same for both.
    for (const char *sid : {"1", "7"}) {
        SCOPED_TRACE(sid);
        const std::string q = std::string("?sid=") + sid;
        EXPECT_EQ(get("/nextsongs" + q).body, xmlHead + "<NEXTSONGS></NEXTSONGS></QUORVANESERVER>");
        EXPECT_EQ(get("/nextsongs" + q + "&json=yes").body, "[]");
        // Gzip is offered, yet the reply carries neither Content-Encoding nor Content-Length: it
        // ends with the header block.
        for (const char *path : {"/currentsong", "/nextsong"})
            EXPECT_EQ(get(path + q, "Accept-Encoding: gzip\r\n").all,
                      "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n"
                      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; "
                      "sandbox\r\n\r\n");
    }
}

// A connected stream with an empty title is told apart from one without a source by the
// "Content-Length:0" line, which the latter does not send.
TEST_F(SongDocuments, EmptyCurrentSongOfAConnectedStreamHasLengthZero) {
    T::registerStream(1);
    EXPECT_EQ(get("/currentsong?sid=1").all,
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"
              "Content-Length:0\r\n\r\n");
}

TEST_F(SongDocuments, GzipOnlyWhenAcceptedAndSmaller) {
    // Equal titles compress well, which makes the two history documents clear cases for gzip.
    std::vector<std::string> titles(20, "A rather long and repetitive title");
    stream(titles);
    const std::string zip = "Accept-Encoding: gzip\r\n";
    for (const char *target : {"/played?sid=1&type=xml", "/played?sid=1&type=json", "/currentsong?sid=1"}) {
        SCOPED_TRACE(target);
        const frontDoorTestKit::reply plain = get(target);
        const frontDoorTestKit::reply zipped = get(target, zip);
        EXPECT_EQ(plain.header("Content-Encoding"), "<none>");
        // The current song is a single title of 34 bytes. Gzip's header and trailer alone take 18,
        // so compressing does not pay and the text has to go out as it is, even though the client
        // accepts gzip.
        const bool smaller = std::string(target).find("played") != std::string::npos;
        EXPECT_EQ(zipped.header("Content-Encoding"), smaller ? "gzip" : "<none>");
        EXPECT_EQ(zipped.header("Content-Length"), std::to_string(zipped.body.size()));
    }
}

TEST_F(SongDocuments, BadCallbackNamesGet400) {
    stream({"x"});
    // Both names are "alert(1)//", once written plainly and once percent-encoded, so the name has
    // to be judged after decoding. The refusal has no body and repeats nothing of the name.
    for (const char *target : {"/played?sid=1&type=json&callback=alert(1)//",
                               "/nextsongs?sid=1&json=1&callback=alert%281%29%2F%2F"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(target).all, "HTTP/1.1 400 Bad Request\r\nConnection:close\r\n\r\n");
    }
}

} // namespace
