// The Listeners page's "Current Stream Information" over stream records, extras, figures and options: the
// down, moved and up columns, the relay row by relay state, the listener limit and figures, the Stream
// Details lines (paths, files, holders, connection type, artwork, song URL, message) and the Source row.
#include "admin/protocol_admincgi.h"
#include "foundation/monotonicClock.h"
#include "listeners/listenerTestKit.h"
#include "streams/streamDataTestAccess.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using uniString::utf8;
using T = streamDataTestAccess;

// The arguments of one appendStreamInformation() call. The stream stays null unless a setup
// registers one, and the tests never delete it.
struct sectionInput {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    protocol_admincgi::listenerFigures figures;
    streamData *stream = nullptr;
};

// Empty options stand for a plain configured stream 1, and setup may be left empty. The present
// and absent texts are searched for in the whole output, so a text that spans several rows also
// fixes their order.
struct sectionCase {
    const char *name;
    listenerTestKit::optionList options;
    std::function<void(sectionInput &)> setup;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// A connected direct ICY source.
void connected(sectionInput &in) {
    // The host repeats the address, which stands for a source without a known name. The bit rate
    // of 128 is the one that statusOf() has in its text.
    in.extra.sourceConnected = true;
    in.info.sourceAddress = "10.1.2.3";
    in.info.sourceHost = "10.1.2.3";
    in.info.bitrate = 128;
    in.info.contentType = "audio/mpeg";
}

std::string statusOf(const std::string &text) { return "<b>Stream is up at 128 kbps with " + text + "</b>"; }

// Runs to the end of its table row, so a relay row can be joined to it to check that it follows
// directly.
const std::string down =
    "<b>Stream is currently down.<br>There is no source connected or no stream is configured "
    "for stream #1</b></td></tr>";
// Given with a closing slash on purpose: relayLink below is the same address in its shown form,
// without the slash and, in the visible text, without the scheme.
const std::string relayURL = "http://up.example.org:8000/stream/1/";
const std::string relayLink =
    "<a target=\"_blank\" href=\"http://up.example.org:8000/stream/1\">up.example.org:8000/stream/1</a>";
const std::string startRelay =
    "<tr><td><br>Start Relay:</td><td><br><b>" + relayLink +
    "</b> [ <a href=\"/admin.cgi?sid=1&mode=startrelay&tk=T0K\">start relay</a> ]</td></tr>";
// Used for relay state 1. The pending connection is dropped through the same kicksrc mode that
// removes a connected source.
const std::string startingRelay =
    "<tr><td><br>Starting Relay:</td><td><br><b>Connection pending to " + relayLink +
    "</b> [ <a href=\"/admin.cgi?sid=1&mode=kicksrc&tk=T0K\">abort</a> ]</td></tr>";
const std::string details = "<b>Stream Details</b>";
// Ends before the word of the link, because that differs: stop for a relay or backup, kick for a
// direct source.
const std::string kickSource = "[&nbsp;<a href=\"/admin.cgi?sid=1&mode=kicksrc&tk=T0K\">";

class streamInformation : public streamTestFixture {};

TEST_F(streamInformation, SectionsFollowTheStreamsStateAndOptions) {
    // Besides single values, the cases settle which state goes first. A moved stream shows neither
    // details nor relay, but a connected source brings back the up column even on a moved stream.
    // Relay states 0 and 2 both offer a start, while 1 offers an abort.
    const std::vector<sectionCase> cases = {
        {"down",
         {},
         {},
         {"<tr><td class=\"tsp\" colspan=\"2\" align=\"center\">Current Stream Information</td>",
          details + "</div>&nbsp;Log file: <b><div style=\"display:inline;\" "
                    "title=\"/tmp/qv_serv.log\">qv_serv.log</div>",
          "&nbsp;Intro file is <b>empty</b><br>&nbsp;Backup file is <b>empty</b><br><br>&nbsp;Idle timeouts "
          "are "
          "<b>30s</b><br></td></tr></table></td><td><table cellspacing=\"0\" cellpadding=\"2\" "
          "border=\"0\"><tr><td "
          "valign=\"top\" width=\"120\" valign=\"top\">Stream Status: </td>",
          down + "</table></td></tr></table>"},
         {"Source connection type", "artwork", "Relay:", "Server Status"}},
        {"moved",
         {{"streamrelayurl_1", relayURL}, {"streammovedurl_1", "new.example.org/radio"}},
         {},
         {"<td align=\"center\"><table cellspacing=\"0\" cellpadding=\"2\" border=\"0\">",
          "<b>Stream has been moved to <a target=\"_blank\" href=\"http://new.example.org/radio\">"
          "new.example.org/radio</a><br>No source connections will be allowed for this "
          "stream.</b></td></tr></table>"},
         {details, "Relay:"}},
        {"moved and connected",
         {{"streammovedurl_1", "http://new.example.org/"}},
         connected,
         {"Server Status: ", statusOf("0 of 32 listeners")},
         {details, "Stream has been moved"}},
        {"relay state 0", {{"streamrelayurl_1", relayURL}}, {}, {down + startRelay + "</table>"}, {}},
        {"relay state 1",
         {{"streamrelayurl_1", relayURL}},
         [](sectionInput &) { streamData::setRelayStatus(1, 1); },
         {down + startingRelay + "</table>"},
         {"start relay"}},
        {"relay state 2",
         {{"streamrelayurl_1", relayURL}},
         [](sectionInput &) { streamData::setRelayStatus(1, 2); },
         {down + startRelay},
         {}},
        {"own limit above the global one",
         {{"maxuser", "50"}},
         [](sectionInput &in) {
             // The smaller of the two limits is shown: of 100 for the stream and 50 for the
             // server, 50.
             connected(in);
             in.info.streamMaxUser = 100;
         },
         {statusOf("0 of 50 listeners")},
         {}},
        {"own limit below the global one",
         {{"maxuser", "50"}},
         [](sectionInput &in) {
             // The other way round: 10 for the stream is below the global 50, so 10 is shown.
             connected(in);
             in.info.streamMaxUser = 10;
         },
         {statusOf("0 of 10 listeners")},
         {}},
        {"no own limit", {{"maxuser", "50"}}, connected, {statusOf("0 of 50 listeners")}, {}},
        {"no limit at all",
         {},
         [](sectionInput &in) {
             // Without a configured limit the figure is 32. With 5 listeners from 5 addresses the
             // count of unique ones would say nothing new, so it is left out.
             connected(in);
             in.figures.listeners = 5;
             in.figures.unique = 5;
         },
         {statusOf("5 of 32 listeners")},
         {"unique"}},
        {"5 listeners from 4 addresses with peak and average",
         {},
         [](sectionInput &in) {
             // Here 4 differs from 5, so the unique count appears. The 65 seconds read as 1 minute
             // 5 seconds, and the peak and average rows stand between the status and the stream
             // name. The case after this one shows that zero figures give no such rows.
             connected(in);
             in.figures.listeners = 5;
             in.figures.unique = 4;
             in.figures.peak = 7;
             in.figures.averageListenTime = 65;
         },
         {statusOf("5 of 32 listeners (4 unique)"),
          "</b></td></tr><tr><td valign=\"top\">Listener Peak: </td><td><b>7</b></td></tr><tr><td "
          "valign=\"top\">Average Listen Time: </td><td><b>1 minute 5 seconds</b></td></tr><tr><td "
          "valign=\"top\">Stream Name: "},
         {}},
        {"peak 0 and no average", {}, connected, {}, {"Listener Peak", "Average Listen Time"}},
        {"an empty own intro slot hides the global one",
         {{"introfile", "/music/intro.mp3"}, {"streamintrofile_1", ""}, {"backupfile", "/music/<b>.mp3"}},
         {},
         {"Intro file is <b>empty</b>", "Backup file is <b>/music/&lt;b&gt;.mp3</b>"},
         {}},
        {"the global intro file",
         {{"introfile", "/music/intro.mp3"}},
         {},
         {"Intro file is <b>/music/intro.mp3</b>"},
         {}},
        {"holder data",
         {{"introfile", "/music/intro.mp3"}},
         [](sectionInput &in) {
             // Intro data held by the live stream goes before the configured file, so the line
             // says that it came from the source. The artwork lines appear because a stream is
             // passed, even with no source connected, but the dividing rule does not.
             in.stream = T::registerStream(1);
             in.stream->getIntroFile().setData(std::vector<unsigned char>(600, 0x55), 256, 0x7000);
         },
         {"Intro file is <b>from source</b>", "Backup file is <b>empty</b>",
          "</b><br><br>&nbsp;Idle timeouts are <b>30s</b><br><br>&nbsp;Stream artwork <b>not "
          "available</b><br>&nbsp;"
          "Playing artwork <b>not available</b></td></tr></table></td><td><table"},
         {"<hr>"}},
        {"v2 relay fed by its backup",
         {{"streamautodumptime_1", "12"}},
         [](sectionInput &in) {
             // Both flags are set and both addresses are filled. The backup's address is the one
             // shown, and the connection type names relay and backup together.
             connected(in);
             // The cases that leave the source type alone are reported as v1; this value turns it
             // into v2.
             in.info.sourceType = streamData::FRAMED_SOURCE;
             in.extra.isRelay = true;
             in.extra.isBackup = true;
             in.info.relayURL = "http://up.example.org/";
             in.info.backupURL = "http://backup.example.org/stream/2/";
         },
         {"&nbsp;Idle timeouts are <b>12s</b><br>&nbsp;Source connection type: "
          "<b>v2&nbsp;relay&nbsp;backup</b>"
          "</td></tr></table></td>",
          "Stream Source: </td><td><b><a target=\"_blank\" href=\"http://backup.example.org/stream/2\">"
          "backup.example.org/stream/2</a> (relaying backup) </b>" +
              kickSource + "stop</a>&nbsp;]</td></tr>"},
         {}},
        {"a backup source",
         {},
         [](sectionInput &in) {
             // An https address keeps its scheme in the visible text, where an http one loses it.
             // Its closing slash stays, because it is the whole path.
             connected(in);
             in.extra.isBackup = true;
             in.info.backupURL = "https://backup.example.org:8443/";
         },
         {"Source connection type: <b>v1&nbsp;backup</b>",
          "<b><a target=\"_blank\" "
          "href=\"https://backup.example.org:8443/\">https://backup.example.org:8443/</a> "
          "(backup) </b>" +
              kickSource + "stop</a>"},
         {}},
        {"a direct source with its stored host name",
         {},
         [](sectionInput &in) {
             // The name now differs from the address, so both are shown, the address in brackets.
             // In the next case they are equal and the address appears once. No stream is
             // registered, so the uptime cell stays empty.
             connected(in);
             in.info.sourceHost = "enc.example.org";
         },
         {"Source connection type: <b>v1</b>", "Stream Source: </td><td><b>enc.example.org (10.1.2.3) </b>" +
                                                   kickSource +
                                                   "kick</a>&nbsp;]</td></tr><tr><td valign=\"top\">Stream "
                                                   "Uptime: </td><td id=\"up2\"><b></td></tr>"
                                                   "</table></td></tr></table>"},
         {}},
        {"a direct source without a host name",
         {},
         connected,
         {"Stream Source: </td><td><b>10.1.2.3 </b>" + kickSource + "kick</a>"},
         {}},
        {"own admin password",
         {{"streamadminpassword_1", "own"}},
         {},
         {details + "</div>&nbsp;Intro file is"},
         {"Log file", "Configuration file"}},
        {"own admin password set empty",
         {{"streamadminpassword_1", ""}},
         {},
         {"Log file", "Configuration file"},
         {}},
        {"live stream with a source",
         {},
         [](sectionInput &in) {
             // The stream has to be registered before artwork and message can be put on it. With
             // the source connected as well, a dividing rule stands before the artwork lines.
             connected(in);
             in.stream = T::registerStream(1);
             // Slot 0 is the stream artwork. Nothing is stored for the playing artwork, so the
             // same output shows one line of each kind.
             T::setCachedArtwork(in.stream, 0, {1, 2, 3});
             in.info.currentSongURL = "songs.example.org/a?b=1&c=\"2\"";
             in.stream->setStreamMessage("Hello <listeners> & \"friends\"");
         },
         {"v1</b><br><br><hr><br>&nbsp;Stream artwork <b>available</b> [&nbsp;<a "
          "href=\"/streamart?sid=1\">view</a>"
          "&nbsp;]</b><br>&nbsp;Playing artwork <b>not available</b><br>&nbsp;Song url from source [&nbsp;<a "
          "href=\"http://songs.example.org/a?b=1&amp;c=&quot;2&quot;\">view</a>&nbsp;]</b><tr><td "
          "style=\"border:0;\"></td></tr><tr><td align=\"center\" valign=\"top\" "
          "style=\"display:block;max-width:300px;padding-top:1px;\"><br><div align=\"center\" "
          "class=\"infh\"><b>Message Received</b></div>Hello &lt;listeners&gt; &amp; "
          "&quot;friends&quot;</td></tr>"},
         {}},
        {"up rows in order",
         {},
         [](sectionInput &in) {
             // The empty fields behave differently: the content type turns into the word unknown,
             // the genre leaves an empty cell, and the URL still gives a link, with only the
             // scheme in it. The one long expected text also fixes the order of the rows.
             connected(in);
             in.info.streamName = "Name <1>";
             in.info.streamGenre = "";
             in.info.contentType = "";
             in.info.djName = "DJ & Co";
             in.info.streamURL = "";
             in.info.currentSong = "Song A";
         },
         {"Stream Name: </td><td><b>Name &lt;1&gt;</b></td></tr><tr><td valign=\"top\">Content Type: "
          "</td><td><b>"
          "unknown</b></td></tr><tr><td valign=\"top\">Stream Genre: </td><td><b></b></td></tr><tr><td "
          "valign=\"top\">Stream DJ: </td><td><b>DJ &amp; Co</b></td></tr><tr><td valign=\"top\">Stream URL: "
          "</td><td><b><a target=\"_blank\" href=\"http://\"></a></b></td></tr><tr><td "
          "valign=\"top\">Current Song: "},
         {}},
        {"a listed public stream links its name",
         {},
         [](sectionInput &in) {
             // The name becomes a directory link for a public stream in state 2. It is encoded
             // twice over: the ampersand is %26 in the address and an HTML entity in the visible
             // text.
             connected(in);
             in.info.streamPublic = true;
             in.extra.directoryState = 2;
             in.info.streamName = "Radio One&Two";
         },
         {"Stream Name: </td><td><b><a target=\"_blank\" href=\"http://directory.example.org/Internet-Radio/"
          "Radio%20One%26Two\">Radio One&amp;Two</a></b></td></tr><tr><td valign=\"top\"><img border=\"0\" "
          "src=\"favicon.ico\""},
         {}},
    };
    for (const sectionCase &c : cases) {
        // Options, relay states and registered streams are shared by the whole process, so each
        // case has to start from a cleaned state or it would see what the one before it set.
        clean();
        // A case with options of its own gets exactly those, without the streamid_1 entry.
        listenerTestKit::loadOptions(c.options.empty() ? listenerTestKit::optionList{{"streamid_1", "1"}}
                                                       : c.options);
        sectionInput in;
        // Calling an empty std::function throws, and several cases have none.
        if (c.setup)
            c.setup(in);
        // Starts with some text in it to show that the section is appended and does not replace
        // what the page has built so far.
        utf8 body = "(before)";
        protocol_admincgi::appendStreamInformation(body, 1, in.info, in.extra, in.figures, in.stream,
                                                   "&tk=T0K");
        const std::string text = body.toStdString();
        EXPECT_EQ(text.rfind("(before)<br><table", 0), 0u) << c.name;
        for (const std::string &part : c.present)
            EXPECT_NE(text.find(part), std::string::npos) << c.name << ": no " << part << "\n" << text;
        for (const std::string &part : c.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << c.name << ": has " << part << "\n" << text;
    }
}

// The visible text is what follows the last slash. A path without a slash is shown whole, and one
// that ends in a slash, like /var/log/, gives an empty text. Both the tooltip and the text are
// escaped.
TEST_F(streamInformation, PathsShowTheirLastPartWithTheWholePathAsTooltip) {
    struct {
        const char *path;
        const char *tooltip, *text;
    } cases[] = {{"/var/log/qv/serv.log", "/var/log/qv/serv.log", "serv.log"},
                 {"serv.log", "serv.log", "serv.log"},
                 {"/var/log/", "/var/log/", ""},
                 {"/logs/a\"b<c>.log", "/logs/a&quot;b&lt;c&gt;.log", "a&quot;b&lt;c&gt;.log"}};
    for (const auto &c : cases) {
        clean();
        listenerTestKit::loadOptions({{"logfile", c.path}});
        // The name is asked for, not written out, so the test does not depend on where
        // loadOptions() puts its file.
        const std::string config = globalConfig().loadedFileName().toStdString();
        utf8 body;
        protocol_admincgi::appendStreamInformation(body, 1, {}, {}, {}, nullptr, "&tk=T0K");
        // The configuration path follows the same rule as the log path. If it had no slash, the
        // failed search plus one would wrap to 0 and keep the whole name, which is what the page
        // should show as well.
        EXPECT_NE(body.toStdString().find(
                      "&nbsp;Log file: <b><div style=\"display:inline;\" title=\"" + std::string(c.tooltip) +
                      "\">" + c.text +
                      "</div></b><br>&nbsp;Configuration file: <b><div style=\"display:inline;\" "
                      "title=\"" +
                      config + "\">" + config.substr(config.rfind('/') + 1) + "</div></b><br>"),
                  std::string::npos)
            << c.path << "\n"
            << body.toStdString();
    }
}

TEST_F(streamInformation, UptimeCountsFromTheStreamsStartOnlyWithASource) {
    listenerTestKit::loadOptions({{"streamid_1", "1"}});
    // The returned pointer is not needed. The calls below pass a null stream, so the start time
    // has to be found by the stream ID.
    T::registerStream(1);
    sectionInput in;
    connected(in);
    utf8 body;
    // An hour back on the same monotonic clock that the section counts by, so the result should be
    // 3600 plus however long the test takes.
    T::setStartTime(1, monotonicClock::seconds() - 3600);
    const int uptime = protocol_admincgi::appendStreamInformation(body, 1, in.info, in.extra, in.figures,
                                                                  nullptr, "&tk=T0K");
    EXPECT_GE(uptime, 3600);
    // The ten minutes of slack keep a slow machine from failing the test. The text is checked only
    // up to the hour for the same reason, as minutes or seconds may follow.
    EXPECT_LT(uptime, 3600 + 600);
    EXPECT_NE(body.toStdString().find("<td id=\"up2\"><b>1 hour"), std::string::npos) << body.toStdString();

    // A start ahead of the clock (stepped back) is just started, not a negative time.
    T::setStartTime(1, monotonicClock::seconds() + 3600);
    // The calls from here on append to the same body, which is not looked at again; only the
    // returned uptime matters.
    EXPECT_EQ(protocol_admincgi::appendStreamInformation(body, 1, in.info, in.extra, in.figures, nullptr,
                                                         "&tk=T0K"),
              0);
    // The start time is valid again, an hour back, so the 0 can come only from the missing source.
    in.extra.sourceConnected = false;
    T::setStartTime(1, monotonicClock::seconds() - 3600);
    EXPECT_EQ(protocol_admincgi::appendStreamInformation(body, 1, in.info, in.extra, in.figures, nullptr,
                                                         "&tk=T0K"),
              0);
}

} // namespace
