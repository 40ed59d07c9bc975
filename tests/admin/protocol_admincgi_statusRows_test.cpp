// The Listeners page's rows of a stream's origin and listing: Server Status by publicity, directory state,
// authhash and directory code; the Directory ID, contact, song and relay rows; and hostile source and
// directory values in every field, which never make markup or a link of another scheme.
#include "admin/protocol_admincgi.h"
#include "listeners/listenerTestKit.h"
#include "service/listenIcon.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uniString::utf8;

// Exactly 20 characters, ten letters and ten digits. Dropping the first one gives the 19-character
// value that the table expects to be called invalid.
const std::string validHash = "abcdefghij0123456789";
// Only the opening of the link. Each expected text adds the code and the closing part itself.
const std::string help = "<a target=\"_blank\" href=\"http://docs.example.org/directory-errors\">";

// Taken from the code under test, so the table alone would not notice a wrong icon. The comparison
// after the loop checks it against literal markup.
std::string icon() { return protocol_admincgi::getListenIconLink(1).toStdString(); }

class statusRows : public streamTestFixture {};

// Several rows also carry values that fit a later case, which fixes the order. The private row has
// state 1 and code 404, and both are ignored. The empty authhash comes with code 505 and still
// wins over the maintenance text, just as the 19-character one wins over the unreachable text of
// code -1.
TEST_F(statusRows, ServerStatusTakesTheFirstCaseThatApplies) {
    struct {
        const char *name;
        bool isPublic;
        int state;
        std::string authhash;
        int code;
        std::string status;
    } cases[] = {
        {"private", false, 1, "", 404, "private" + icon()},
        {"listed", true, 1, "", 404, "public" + icon()},
        {"state 2 with 404", true, 2, validHash, 404,
         "received Directory error code: " + help +
             "404</a><br>during a listing update. The stream may no longer appear.<br>Check the server log "
             "and / or "
             "contact the server administrator."},
        {"state 0 with 404", true, 0, validHash, 404,
         "received Directory error code: " + help +
             "404</a><br><br>Check the server log and / or contact the server administrator."},
        {"state 2 with 200", true, 2, validHash, 200, "waiting on a Directory response."},
        {"authhash of 19", true, 2, validHash.substr(1), -1,
         "not listed due to an invalid authhash.<br>Listeners are not allowed until the authhash issue is "
         "resolved."},
        {"empty authhash", true, 0, "", 505,
         "not listed due to an empty authhash.<br>Listeners are not allowed until an authhash has been "
         "created.<br><br>To create an authhash you need to go to the <a href=\"admin.cgi\">Server Login</a> "
         "page.<br><br>"},
        {"unreachable", true, 0, validHash, -1,
         "unable to connect to the Directory.<br>Listeners are allowed and the server will act like it is "
         "private."},
        {"maintenance", true, 0, validHash, 505,
         "received a Directory maintenance notification: " + help +
             "505</a><br>Listeners will be allowed though the stream will not be listed in the Directory."},
    };
    // The row starts with a cell and opens a table that it does not close, so whoever appends it
    // has to supply the row around it and the closing tags.
    for (const auto &c : cases) {
        streamData::streamInfo info;
        info.streamPublic = c.isPublic;
        info.authHash = utf8(c.authhash);
        streamData::extraInfo extra;
        extra.directoryState = c.state;
        extra.lastDirectoryCode = c.code;
        EXPECT_EQ(
            protocol_admincgi::getServerStatusRow(1, info, extra).toStdString(),
            "<td><table cellspacing=\"0\" cellpadding=\"2\" border=\"0\" "
            "style=\"padding-left:10px;\"><tr><td "
            "width=\"120\" valign=\"top\">Server Status: </td><td style=\"white-space:nowrap;\"><b>Server is "
            "currently up and " +
                c.status + "</b></td></tr>")
            << c.name;
    }
    // The stream ID passed to the icon function shows up as sid in the link.
    EXPECT_EQ(icon(),
              "<a href=\"listen.pls?sid=1\"><img border=\"0\" title=\"Listen to Stream\" alt=\"Listen to "
              "Stream\" style=\"vertical-align:middle\" src=\"data:image/png;base64," +
                  std::string(listenIconPNG) + "\"></a>");
}

// Two conditions have to hold together. A private stream in state 1 gets no row, nor does a public
// one in state 0; public with state 1 or 2 does.
TEST_F(statusRows, DirectoryIdOnlyForAPublicStreamInAListingState) {
    // The configured directory address becomes the host of the expected link.
    listenerTestKit::loadOptions({{"ypaddr", "yp.example.org"}});
    streamData::streamInfo info;
    streamData::extraInfo extra;
    extra.directoryState = 1;
    EXPECT_EQ(protocol_admincgi::getDirectoryIdRow(1, info, extra), "");
    info.streamPublic = true;
    extra.directoryState = 0;
    EXPECT_EQ(protocol_admincgi::getDirectoryIdRow(1, info, extra), "");
    for (int state : {1, 2}) {
        extra.directoryState = state;
        // No listing here, so the station id is 0 in the link and its text alike.
        EXPECT_EQ(
            protocol_admincgi::getDirectoryIdRow(1, info, extra).toStdString(),
            "<tr><td valign=\"top\"><img border=\"0\" src=\"favicon.ico\" style=\"vertical-align:bottom\" "
            "alt=\"Directory Station ID\" title=\"Directory Station ID\"> Directory ID: </td><td><b><a "
            "title=\"Directory ID\" "
            "href=\"http://yp.example.org/sbin/tunein-station.pls?id=0\">0</a></b></td></tr>")
            << state;
    }
}

// The marks are compared exactly and differ by field. A PXW of 0 is skipped while a KVL of 0 is
// shown, and N/A hides a row while n/a in small letters does not. Values in a query are
// URL-encoded, so the slash of n/a becomes %2F there but stays a slash in the visible text.
TEST_F(statusRows, ContactRowsSkipTheirEmptyMarksExactly) {
    struct {
        const char *pxw, *kvl, *irc;
        std::string rows;
    } cases[] = {
        {"0", "N/A", "N/A", ""},
        {"", "", "", ""},
        {"n/a", "n/a", "n/a",
         "<tr><td valign=\"top\">Stream PXW: </td><td><b><a "
         "href=\"http://messages.example.org/contact?msgto=n%2Fa\">"
         "n/a</a></b></td></tr><tr><td valign=\"top\">Stream KVL: </td><td><b><a "
         "href=\"kvl:goim?screenname=n%2Fa\">n/a</a></b></td></tr><tr><td valign=\"top\">Stream IRC: "
         "</td><td><b>n/a</b></td></tr>"},
        {"N/A", "0", "#chan",
         "<tr><td valign=\"top\">Stream KVL: </td><td><b><a "
         "href=\"kvl:goim?screenname=0\">0</a></b></td></tr><tr><td "
         "valign=\"top\">Stream IRC: </td><td><b>#chan</b></td></tr>"},
        {"", "", "irc://x",
         "<tr><td valign=\"top\">Stream IRC: </td><td><b><a href=\"irc://x\">x</a></b></td></tr>"},
        // Not at its start: no link.
        {"", "", "see irc://x", "<tr><td valign=\"top\">Stream IRC: </td><td><b>see irc://x</b></td></tr>"},
    };
    // Each case gets a fresh record, so a field left unset by mistake cannot borrow the value of
    // the case before.
    for (const auto &c : cases) {
        streamData::streamInfo info;
        info.streamPXW = c.pxw;
        info.streamKVL = c.kvl;
        info.streamIRC = c.irc;
        EXPECT_EQ(protocol_admincgi::getContactRows(info).toStdString(), c.rows) << c.pxw << c.kvl << c.irc;
    }
}

// One record is filled step by step. The next song is set first and shows up alone, so neither row
// depends on the other. Once both are set, the current song comes first whatever the order of
// setting.
TEST_F(statusRows, SongRowsEachWhenTheirTitleIsThere) {
    streamData::streamInfo info;
    EXPECT_EQ(protocol_admincgi::getSongRows(3, info), "");
    info.nextSong = "B & <C>";
    EXPECT_EQ(protocol_admincgi::getSongRows(3, info).toStdString(),
              "<tr><td valign=\"top\">Next Song: </td><td><b><a href=\"nextsong?sid=3\">B &amp; "
              "&lt;C&gt;</a></b></td></tr>");
    info.currentSong = "A";
    EXPECT_EQ(protocol_admincgi::getSongRows(3, info).toStdString(),
              "<tr><td valign=\"top\">Current Song: </td><td><b><a "
              "href=\"currentsong?sid=3\">A</a></b></td></tr><tr><td "
              "valign=\"top\">Next Song: </td><td><b><a href=\"nextsong?sid=3\">B &amp; "
              "&lt;C&gt;</a></b></td></tr>");
}

// No relay URL gives no row, and a moved stream gives none even with one. The closing slash stays
// when it is the whole path, and goes after a longer one: /stream/1/ becomes /stream/1. An
// ampersand is escaped in both the link and its text.
TEST_F(statusRows, RelayRowShowsTheDisplayFormUnlessMovedOrUnset) {
    struct {
        listenerTestKit::optionList options;
        std::string link;
    } cases[] = {
        {{{"streamid_1", "1"}}, ""},
        {{{"streamrelayurl_1", "http://up.example.org:8000/"},
          {"streammovedurl_1", "http://new.example.org/"}},
         ""},
        {{{"streamrelayurl_1", "http://up.example.org:8000/"}},
         "<a target=\"_blank\" href=\"http://up.example.org:8000/\">up.example.org:8000/</a>"},
        {{{"streamrelayurl_1", "http://up.example.org/stream/1/"}},
         "<a target=\"_blank\" href=\"http://up.example.org/stream/1\">up.example.org/stream/1</a>"},
        {{{"streamrelayurl_1", "http://up.example.org/a&b"}},
         "<a target=\"_blank\" href=\"http://up.example.org/a&amp;b\">up.example.org/a&amp;b</a>"},
    };
    for (const auto &c : cases) {
        // Options of an earlier case would spoil the next: the moved URL of the second case would
        // hide the relay row that the third expects.
        clean();
        listenerTestKit::loadOptions(c.options);
        // The token part is passed with its leading ampersand and lands unchanged at the end of
        // the start link.
        const std::string row = protocol_admincgi::getRelayRow(1, "&tk=T0K").toStdString();
        if (c.link.empty())
            EXPECT_EQ(row, "") << c.options[0].second;
        else
            EXPECT_EQ(
                row,
                "<tr><td><br>Start Relay:</td><td><br><b>" + c.link +
                    "</b> [ <a href=\"/admin.cgi?sid=1&mode=startrelay&tk=T0K\">start relay</a> ]</td></tr>");
    }
}

// Every href of the text: each must be one of the server's own pages or an http(s), irc or kvl address, and
// end its attribute.
void expectSafeLinks(const std::string &text, const std::string &name) {
    // Compared as prefixes, so a target passes by how it begins. A new kind of link in the section
    // needs its prefix added here.
    const std::vector<std::string> allowed = {
        "http://",     "https://",     "irc://",    "kvl:",        "/admin.cgi?",  "admin.cgi",
        "listen.pls?", "currentsong?", "nextsong?", "/streamart?", "/playingart?", "favicon.ico"};
    const std::string key = "href=\"";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        const std::size_t end = text.find('"', start);
        // A fatal check leaves only this helper, not the calling test, which then goes on with its
        // next case.
        ASSERT_NE(end, std::string::npos) << name;
        const std::string target = text.substr(start, end - start);
        bool ok = false;
        // Searching backwards from position 0 can match at the start alone. An allowed scheme
        // further inside the target, like the one planted in the hostile value, does not count.
        for (const std::string &prefix : allowed)
            ok = ok || target.rfind(prefix, 0) == 0;
        EXPECT_TRUE(ok) << name << ": " << target;
        // In this section href is the last attribute of its tag, so the closing quote is followed
        // by the end of the tag. A value that broke out of its attribute would leave something
        // else there.
        EXPECT_EQ(text[end + 1], '>') << name << ": " << text.substr(at, 80);
    }
}

TEST_F(statusRows, HostileValuesInEveryFieldMakeNoMarkupAndNoOtherScheme) {
    // The http address at its end would satisfy a check that merely looks for http somewhere in
    // the value.
    const std::string js = "javascript:alert(1)//http://x";
    // Ends an attribute and its tag, then opens a script element, so it shows up wherever a value
    // is written without escaping.
    const std::string tag = "\"><script>";
    // Values from the configuration are printed too, so the relay address, directory address and
    // file paths are as hostile as the fields of the source.
    listenerTestKit::loadOptions({{"streamid_1", "1"},
                                  {"streamrelayurl_1", js + tag},
                                  {"ypaddr", "yp.example.org\"><script>"},
                                  {"introfile", "/m/" + tag},
                                  {"logfile", "/l/" + tag}});
    // The flags steer the section through its branches: the down column, and the source row for a
    // direct source, a relay, a backup and a relay on its backup, with each directory state used
    // at least once.
    struct {
        const char *name;
        bool connected, isPublic, isRelay, isBackup;
        int state;
    } cases[] = {{"down", false, false, false, false, 0},
                 {"direct, listed", true, true, false, false, 1},
                 {"relay", true, true, true, false, 2},
                 {"backup", true, false, false, true, 0},
                 {"relay on its backup", true, true, true, true, 1}};
    for (const auto &c : cases) {
        streamData::streamInfo info;
        // A new text field of the record has to be added to this list to be covered.
        for (utf8 *field :
             {&info.streamName, &info.streamGenre, &info.streamURL, &info.streamKVL, &info.streamPXW,
              &info.contentType, &info.djName, &info.relayURL, &info.backupURL, &info.sourceAddress,
              &info.sourceHost, &info.currentSong, &info.nextSong, &info.currentSongURL, &info.authHash})
            *field = utf8(js + tag);
        info.streamIRC = "irc://\"x" + tag;
        info.streamPublic = c.isPublic;
        streamData::extraInfo extra;
        extra.sourceConnected = c.connected;
        extra.isRelay = c.isRelay;
        extra.isBackup = c.isBackup;
        extra.directoryState = c.state;
        extra.lastDirectoryCode = 404;
        utf8 body;
        // No live stream is passed, so the section has to work from the record, the extras and the
        // options alone.
        protocol_admincgi::appendStreamInformation(body, 1, info, extra, {}, nullptr, "&tk=T0K");
        const std::string text = body.toStdString();
        EXPECT_EQ(text.find("<script"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.find("\"x"), std::string::npos) << c.name << "\n" << text;
        // The hostile text may still appear as visible words. What it may not do is begin a link
        // target.
        EXPECT_EQ(text.find("href=\"javascript"), std::string::npos) << c.name;
        expectSafeLinks(text, c.name);
    }
}

} // namespace
