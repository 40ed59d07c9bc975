// The fixed replies byte for byte, the version placeholder, the per-request heads and the server identity.
#include "service/cannedReplies.h"

#include "config/config.h"
#include "foundation/serverIdentity.h"
#include "service/serverInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Moves on by one character after a match, so overlapping matches count too: "\r\n\r\n\r\n" holds
// "\r\n\r\n" twice, at 0 and at 2. A doubled empty line in a head therefore can't pass as one.
std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Ends in " v" so that an expected text can append the version directly, in the place where the
// reply constant holds its caret.
const std::string identity = std::string("Quorvane VELD/") + serverIdentity::platformWord + " v";

// Compares whole texts, so a changed header case, a missing blank line or an added space after a
// colon fails here.
TEST(CannedReplies, FixedRepliesAreExactBytes) {
    struct Case {
        std::string_view reply;
        std::string expected;
    } cases[] = {
        {replyInvalidPassword, "Invalid Password\r\n"},
        {replyOK2, "OK2\r\nicy-caps:11\r\n\r\n"},
        {replyStreamMoved, "Stream Moved\r\n"},
        {replyAdmin401, "HTTP/1.0 401 Unauthorized\r\nServer:Quorvane VELD\r\nWWW-authenticate:basic "
                        "realm=\"Quorvane Server\"\r\nContent-type:text/html;charset=utf-8\r\n\r\n"},
        {replyHTML200, "HTTP/1.0 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n\r\n"},
        {reply404, "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n"},
        {reply503Limit, "HTTP/1.1 503 Server limit reached\r\nConnection:close\r\n\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::string(c.reply), c.expected);
    // 5 bytes for "OK2\r\n", 13 for the icy-caps line and 2 for the empty line. A view that took
    // in the literal's closing null would give 21.
    EXPECT_EQ(replyOK2.size(), 20u);
    EXPECT_EQ(replyInvalidPassword.size(), 18u);
}

// Each case refers to the raw constant, which is first checked for its caret and then filled, so
// one table covers both the template and the finished text.
TEST(CannedReplies, VersionRepliesCarryOnePlaceholderFilledOnce) {
    const std::string v = getVersionInfo().toStdString();
    const std::string busy = "icy-notice2:This server has reached its user limit<BR>\r\n\r\n";
    const std::string gone = "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
    const std::string player = std::string("icy-notice1:<BR>This stream requires <a href=\"") +
                               playerLinkURL + "\">Orvik</a><BR>\r\n";
    struct Case {
        const std::string &reply;
        std::string filled;
    } cases[] = {
        {replyICY401, "ICY 401 Service Unavailable\r\nicy-notice1:<BR>" + identity + v + "<BR>\r\n" + gone},
        {replyHTTP401, "HTTP/1.0 401 Unauthorized\r\nicy-notice1:<BR>" + identity + v + "<BR>\r\n" + gone},
        {replyICY503, "ICY 503 Server Full\r\nicy-notice1:<BR>" + identity + v + "<BR>\r\n" + busy},
        {replyHTTP503,
         "HTTP/1.0 503 Service Unavailable\r\nicy-notice1:<BR>" + identity + v + "<BR>\r\n" + busy},
        {replyICY200, "ICY 200 OK\r\n" + player + "icy-notice2:" + identity + v + "<BR>\r\n"},
        {replyHTTP200, "HTTP/1.0 200 OK\r\n" + player + "icy-notice2:" + identity + v + "<BR>\r\n"},
    };
    for (const auto &c : cases) {
        // The fill replaces a single caret, so a second one in a constant would reach the client
        // as it stands.
        EXPECT_EQ(count(c.reply, "^"), 1u) << c.reply;
        EXPECT_EQ(fillVersionPlaceholder(c.reply), c.filled);
    }
    // The first caret is replaced and the later one stays. A text without a caret comes back
    // unchanged.
    EXPECT_EQ(fillVersionPlaceholder("a^b^"), "a" + v + "b^");
    EXPECT_EQ(fillVersionPlaceholder(reply404), std::string(reply404));
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(std::string(playerLinkURL).rfind("http://", 0), 0u);
}

TEST(CannedReplies, FramedHeadIsOneWholeHeadWhateverTheValues) {
    // The name is 5000 bytes: 2500 + 2 + 13 + 4 + 1 + 2480. It carries a line break, a false
    // header, a false end of head and a null, the values that could split or cut short a head
    // built from text. Its length also shows up a fixed-size buffer.
    const std::string name =
        std::string(2500, 'n') + "\r\nX-Injected: 1\r\n\r\n" + std::string(1, '\0') + std::string(2480, 'm');
    const std::string head =
        replyFramed200("1", 2, 128, uniString::utf8(name), "Rock\nPop", "http://x/\r", 16384, 0xAB);
    // The cleaned name alone is 4993 bytes, as four CR/LF bytes, two more line-break bytes and the
    // null are dropped; the other lines bring the head above 5000 only if nothing was cut.
    EXPECT_GT(head.size(), 5000u);
    EXPECT_EQ(count(head, "\r\n\r\n"), 1u);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(head.find('\0'), std::string::npos);
    // A line feed left in the name or the genre would raise this number, even where it formed no
    // empty line.
    EXPECT_EQ(count(head, "\n"), 12u) << "the status line, ten header lines and the empty line";
    // The whole start is compared, with the false header now plain text inside the title line.
    // Both runs of letters must be complete around it.
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nServer:Meridax/2.1 Quorvane v" + getVersionInfo().toStdString() +
                             "/" + serverIdentity::platformWord +
                             "\r\nContent-Type:misc/meridax\r\nicy-pub:1\r\n"
                             "Meridax-SID:2\r\nMeridax-Bitrate:128\r\nMeridax-Title:" +
                             std::string(2500, 'n') + "X-Injected: 1" + std::string(2480, 'm') + "\r\n",
                         0),
              0u);
    // The last argument, 0xAB, is written as upper-case hex without a prefix, while 16384 stays
    // decimal. The genre and URL have lost their line breaks as well.
    EXPECT_NE(head.find("\r\nMeridax-Genre:RockPop\r\nMeridax-URL:http://x/\r\nMeridax-Max-Msg:16384\r\n"
                        "Meridax-Class-Type:AB\r\n\r\n"),
              std::string::npos);
}

// The URL is used in two places with different rules. The Location line only loses its CR and LF,
// so its quotes and ampersand stay. The link in the body must also turn & into &amp; and each
// quote into &quot;, or the quote would end the href early.
TEST(CannedReplies, RedirectKeepsTheHeadIntactAndEscapesTheLink) {
    EXPECT_EQ(
        reply302("http://h:8000/a?b=1&c=\"2\"\r\nSet-Cookie: x"),
        "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\n"
        "Location:http://h:8000/a?b=1&c=\"2\"Set-Cookie: x\r\n\r\n"
        "<html><head><title>Redirect</title></head><body>Click <a "
        "href=\"http://h:8000/a?b=1&amp;c=&quot;2&quot;Set-Cookie: x\">HERE</a> for redirect.</body></html>");
}

// The order matters: serverIdent is compared only after initServerIdent() has run, and the empty
// public address only before it is set. The address is not put back, so later tests in the same
// process see 192.0.2.1.
TEST(ServerInfo, IdentityAndPublicAddress) {
    EXPECT_EQ(serverIdentPrefix.toStdString(), "Meridax/2.1 Quorvane Server ");
    initServerIdent();
    EXPECT_EQ(serverIdent.toStdString(), "Meridax/2.1 Quorvane Server " + getVersionInfo().toStdString());
    EXPECT_EQ(getVersionInfo().toStdString(), std::to_string(serverIdentity::versionMajor) + "." +
                                                  std::to_string(serverIdentity::versionMinor) + "." +
                                                  std::to_string(serverIdentity::versionRevision) + "." +
                                                  std::to_string(serverIdentity::versionBuild) +
                                                  serverIdentity::versionBuildSuffix);
    EXPECT_EQ(publicAddress().toStdString(), "");
    setPublicAddress("192.0.2.1");
    EXPECT_EQ(publicAddress().toStdString(), "192.0.2.1");
    // Both are checked at their starting values, which differ: 0 for the public port and -1 for
    // the legacy source port.
    EXPECT_EQ(publicPort.load(), 0);
    EXPECT_EQ(legacySourcePort.load(), -1);
}

} // namespace

// Only the control byte itself goes: "esc\x1b[31m" keeps its "[31m". Bytes from 0x80 up must stay,
// or UTF-8 names would break, even where char is signed and they compare as less than a blank. The
// null case passes its length of 4, since a plain literal would end at the null.
TEST(ReplyHeaderValue, DropsEveryControlByteButTab) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Test Stream", "Test Stream"}, {"a\r\nLocation:x", "aLocation:x"}, {std::string("n\0ul", 4), "nul"},
        {"esc\x1b[31m", "esc[31m"},     {"tab\tkept\x7f", "tab\tkept"},     {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(replyHeaderValue(c.in), c.out);
}
