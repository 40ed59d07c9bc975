// The relay against a fake upstream: the request it sends, what each answer leads to (which reader gets the
// connection and with what, or the failure text), redirects with their limit per attempt, and the index-page
// answer to a stream path without its trailing slash.
#include "relays/relayTestKit.h"

#include <algorithm>

using namespace relayTestKit;

namespace {

// One row per upstream answer. reader and error are the two sides of one outcome: an empty reader
// sends the test into its failure branch, the one place where error is compared.
struct AnswerCase {
    const char *name;
    // Appended as whole lines, each with its own newline, after the stream id and relay URL; a row
    // that leaves this empty adds no limits of its own.
    std::string options; // extra configuration lines
    std::string reply;
    std::string reader;  // "icy" or "framed"; empty when the attempt fails
    // The default lets rows that succeed stop after reader. The text is compared exactly, so a row
    // has to spell out the echoed status or header line.
    std::string error{}; // the retried ERROR after the prefix
};

// Neighbouring rows differ in one detail to pin down a rule. With a cap of three, two header lines
// pass and three fail, and a repeated name counts each time it comes. The framed reader needs both
// the lower-case type and the matching server; either one alone gives the icy reader. In the
// folded row no single line is longer than 33 characters, so it is the joined length that passes
// 64.
const AnswerCase answerCases[] = {
    {"IcyStatusLineAlone", "", "ICY 200 OK\r\n\r\n", "icy"},
    {"FramedTypeAndServer", "",
     "HTTP/1.1 200 OK\r\nContent-Type: misc/meridax\r\nServer: Meridax/2.1 x\r\n\r\n", "framed"},
    {"FramedTypeInCapitalsIsIcy", "",
     "HTTP/1.1 200 OK\r\nContent-Type: MISC/MERIDAX\r\nServer: Meridax/2.1 x\r\n\r\n", "icy"},
    {"FramedTypeFromAnotherServerIsIcy", "",
     "HTTP/1.1 200 OK\r\nContent-Type: misc/meridax\r\nServer: Example/1.0\r\n\r\n", "icy"},
    {"TwoNamesUnderACapOfThree", "maxheaderlinecount=3\n", "ICY 200 OK\r\nicy-name:\r\nicy-br: 128\r\n\r\n",
     "icy"},
    {"ThreeNamesOverACapOfThree", "maxheaderlinecount=3\n",
     "ICY 200 OK\r\nicy-name: A\r\nicy-br: 128\r\nicy-genre: B\r\n\r\n", "",
     "Max HTTP header lines exceeded"},
    {"OneNameTwiceUnderACapOfThree", "maxheaderlinecount=3\n",
     "ICY 200 OK\r\nicy-br: 1\r\nicy-br: 128\r\n\r\n", "icy"},
    {"OneNameThriceOverACapOfThree", "maxheaderlinecount=3\n",
     "ICY 200 OK\r\nicy-br: 1\r\nicy-br: 2\r\nicy-br: 128\r\n\r\n", "", "Max HTTP header lines exceeded"},
    {"NoContent", "", "HTTP/1.1 204 No Content\r\n\r\n", "",
     "Unsupported HTTP response code [HTTP/1.1 204 No Content]"},
    {"NotFound", "", "HTTP/1.1 404 Not Found\r\n\r\n", "",
     "Source responded with error [HTTP/1.1 404 Not Found]"},
    {"ControlBytesOfTheStatusAreMasked", "", "HTTP/1.1 503 Busy\x1b[2J\r\n\r\n", "",
     "Source responded with error [HTTP/1.1 503 Busy?[2J]"},
    {"CodeWithoutReason", "", "HTTP/1.1 200\r\n\r\n", "", "Badly formed response line [HTTP/1.1 200]"},
    {"NoStatusLine", "", "\r\n", "", "Empty greeting response"},
    {"HeaderWithoutName", "", "ICY 200 OK\r\n:x\r\n\r\n", "",
     "Connection rejected. Bad HTTP header string [:x]"},
    {"HeaderWithoutColon", "", "ICY 200 OK\r\nicy-name\r\n\r\n", "",
     "Connection rejected. Bad HTTP header string [icy-name]"},
    // A folded line continues the header above it; with none above, the head is garbled.
    {"FoldedFirstHeader", "", "ICY 200 OK\r\n icy-metaint: 16\r\n\r\n", "",
     "Connection rejected. Bad HTTP header string [icy-metaint: 16]"},
    {"EndlessFoldsOverTheLineLimit", "maxheaderlinesize=64\n",
     "ICY 200 OK\r\nicy-name: A\r\n   " + std::string(30, 'x') + "\r\n   " + std::string(30, 'y') + "\r\n   " +
         std::string(30, 'z') + "\r\n\r\n",
     "", "Protocol header line is too large - exceeds 64 bytes"},
};

// Each row runs as a test of its own, so SetUp empties the recorded readers and resets the relay
// status between rows.
class relayAnswerTest : public relayTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(relayAnswerTest, RequestIsExactAndAnswerDecidesTheReader) {
    const AnswerCase &c = GetParam();
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\n" + c.options);
    // configure has to come first: record looks the stream up in the global configuration and
    // throws when it is not there.
    drivenRelay relay(record(1));
    // Runs the connector until it has sent its request and no bytes are waiting. Relay and
    // upstream share this thread, so answer can only take the connection after settle has
    // returned.
    relay.settle();
    EXPECT_EQ(answer(up, c.reply), expectedRequest("/"));
    relay.settle();

    const std::string prefix = prefixOf(up, "/", 1);
    EXPECT_EQ(log.texts("INFO"), std::vector<std::string>{prefix + "Connecting to source relay..."});
    if (c.reader.empty()) {
        // This needs a timeout above zero, so a failing slice asks for a pause even with
        // relayreconnecttime=0. The next slice then goes on without sitting that pause out.
        EXPECT_TRUE(relay.waitingToReconnect());
        EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{prefix + c.error});
        EXPECT_TRUE(readersMade().empty());
        // A failed attempt keeps the status at 1, so a start that comes during the wait does not
        // make a second relay.
        EXPECT_EQ(relayStatus(1), 1);
        return;
    }
    // On success the connector itself is finished; the connection lives on in the reader it was
    // handed to.
    EXPECT_TRUE(relay.driver->done);
    EXPECT_TRUE(log.texts("ERROR").empty());
    ASSERT_EQ(readersMade().size(), 1u);
    const madeReader &m = readersMade()[0];
    EXPECT_EQ(m.kind, c.reader);
    EXPECT_GE(m.socket, 0);
    EXPECT_EQ(m.streamID, 1u);
    EXPECT_EQ(m.host, "127.0.0.1");
    EXPECT_EQ(m.address, "127.0.0.1");
    EXPECT_EQ(m.port, up.port());
    EXPECT_EQ(m.path, ""); // "/" goes as an empty path
    // madeReader starts with a bitrate of -1 and isBackup true, so the 0 here and the false below
    // must have come from the relay's call.
    EXPECT_EQ(m.expectedBitrate, 0);
    EXPECT_EQ(m.expectedContentType, "");
    EXPECT_FALSE(m.isBackup);
    EXPECT_EQ(relayStatus(1), 1);
}

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, relayAnswerTest, ::testing::ValuesIn(answerCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(relayTest, ReaderGetsTrimmedLowerCasedHeadersAndThePath) {
    fakeUpstream up;
    configure("streamid_2=2\nstreamrelayurl_2=" + up.url("/live") + "\n");
    // The second argument marks a relay that is being restored. It changes the INFO line checked
    // at the end, while the request stays the same.
    drivenRelay relay(record(2), 1);
    relay.settle();
    EXPECT_EQ(
        answer(up, "HTTP/1.0 200 OK\r\nIcy-Name:  Example Radio \r\nicy-name: Last wins\r\nX-Empty:\r\n\r\n"),
        expectedRequest("/live"));
    relay.settle();
    ASSERT_EQ(readersMade().size(), 1u);
    const madeReader &m = readersMade()[0];
    EXPECT_EQ(m.path, "/live");
    // Names are lower-cased before they are stored, so Icy-Name and icy-name share one entry and
    // the later value replaces the earlier. A header without a value is kept with an empty one.
    EXPECT_EQ(m.headers, (std::map<std::string, std::string>{{"icy-name", "Last wins"}, {"x-empty", ""}}));
    EXPECT_EQ(log.texts("INFO"), std::vector<std::string>{prefixOf(up, "/live", 2) +
                                                          "Trying to restore connection to source relay..."});
}

// A folded line is never a header of its own: " icy-metaint: 16" cannot set the metadata interval.
TEST_F(relayTest, FoldedLineContinuesTheHeaderAbove) {
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(up, "ICY 200 OK\r\nicy-name: Example\r\n icy-metaint: 16\r\n\tRadio\r\nicy-br: 128\r\n\r\n");
    relay.settle();
    ASSERT_EQ(readersMade().size(), 1u);
    // Each fold loses its leading space or tab and is joined with a single space: "Example",
    // "icy-metaint: 16" and "Radio" become one value. The unindented icy-br line starts a new
    // header again.
    EXPECT_EQ(readersMade()[0].headers,
              (std::map<std::string, std::string>{{"icy-name", "Example icy-metaint: 16 Radio"}, {"icy-br", "128"}}));
}

TEST_F(relayTest, WithoutAReaderA200IsARetriedFailure) {
    // Takes away the two recording readers that SetUp installed, so an accepted answer finds
    // nobody to take the connection.
    relayReaders::install({});
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(up, "ICY 200 OK\r\n\r\n");
    relay.settle();
    EXPECT_TRUE(relay.waitingToReconnect());
    EXPECT_EQ(log.texts("ERROR"),
              std::vector<std::string>{prefixOf(up, "/", 1) + "No stream reader available"});
}

// ---- redirects -------------------------------------------------------------------------------------------

TEST_F(relayTest, RedirectToASecondUpstreamIsFollowedAfterAFailureToo) {
    // Two upstreams have two ports, which lets the checks tell which one was reached.
    fakeUpstream first, second;
    configure("streamid_1=1\nstreamrelayurl_1=" + first.url("/a") + "\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(first, "HTTP/1.1 404 Not Found\r\n\r\n"); // a failed first attempt
    relay.settle();
    ASSERT_TRUE(relay.waitingToReconnect());
    relay.retryNow();
    EXPECT_EQ(answer(first, "HTTP/1.1 302 Found\r\nLocation: " + second.url("/b") + "\r\n\r\n"),
              expectedRequest("/a"));
    relay.settle();
    EXPECT_EQ(answer(second, "ICY 200 OK\r\n\r\n"), expectedRequest("/b"));
    relay.settle();

    ASSERT_EQ(readersMade().size(), 1u);
    // The reader is given the address the redirect led to, not the configured one.
    EXPECT_EQ(readersMade()[0].port, second.port());
    EXPECT_EQ(readersMade()[0].path, "/b");
    // Two attempts were made over three connections: a failure raises the attempt number,
    // following a redirect does not.
    const std::vector<std::string> want = {
        prefixOf(first, "/a", 1) + "Connecting to source relay...",
        prefixOf(first, "/a", 1) + "Connecting to source relay [attempt #2]",
    };
    EXPECT_EQ(log.texts("INFO"), want); // the redirect itself connects without a line
    // The line still carries the first upstream's prefix, because it is logged before the relay
    // switches to the new address.
    EXPECT_EQ(log.texts("WARN"), std::vector<std::string>{prefixOf(first, "/a", 1) + "Received redirect to " +
                                                          second.url("/b")});
}

TEST_F(relayTest, RedirectLimitHoldsPerAttempt) {
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url("/r") + "\n");
    const std::string toItself = "HTTP/1.1 301 Moved\r\nLocation: " + up.url("/r") + "\r\n\r\n";
    drivenRelay relay(record(1));
    relay.settle();
    for (int redirect = 1; redirect <= 6; ++redirect) {
        // Checked before each answer, so the relay must still be connected after the fifth
        // redirect and may fail only on the sixth.
        ASSERT_FALSE(relay.waitingToReconnect()) << redirect;
        answer(up, toItself);
        relay.settle();
    }
    // The sixth is one too many: the attempt fails and is retried with a fresh count.
    ASSERT_TRUE(relay.waitingToReconnect());
    EXPECT_EQ(log.texts("ERROR"), std::vector<std::string>{prefixOf(up, "/r", 1) + "Max redirects exceeded"});
    relay.retryNow();
    // Five redirects pass again and the stream answer is then accepted, which would fail if the
    // count were carried over from the first attempt.
    for (int redirect = 1; redirect <= 5; ++redirect) {
        answer(up, toItself);
        relay.settle();
        ASSERT_FALSE(relay.waitingToReconnect()) << redirect;
    }
    answer(up, "ICY 200 OK\r\n\r\n");
    relay.settle();
    EXPECT_EQ(readersMade().size(), 1u);
    EXPECT_EQ(log.texts("ERROR").size(), 1u);
    // Six from the first attempt and five from the second: the redirect that breaks the limit is
    // also logged before the attempt fails.
    EXPECT_EQ(log.texts("WARN").size(), 11u);
}

TEST_F(relayTest, IndexPageAnswerStoresTheStreamPathWithItsSlash) {
    fakeUpstream up;
    configure("streamid_3=3\nstreamrelayurl_3=" + up.url("/stream/3") + "\n");
    drivenRelay relay(record(3));
    relay.settle();
    answer(up, "HTTP/1.1 302 Found\r\nLocation: /index.html?sid=3\r\n\r\n");
    relay.settle();
    // No retryNow comes before this, so the relay has connected again within the same attempt,
    // with the slash added to its path.
    EXPECT_EQ(answer(up, "ICY 200 OK\r\n\r\n"), expectedRequest("/stream/3/"));
    relay.settle();

    // The corrected URL is written back to the configuration, where the next attempt or start
    // picks it up.
    EXPECT_EQ(plain(globalConfig().stream_relayURL(3)), up.url("/stream/3/"));
    EXPECT_EQ(log.texts("WARN"),
              std::vector<std::string>{prefixOf(up, "/stream/3", 3) + "Received an invalid redirect to `" +
                                       "/index.html?sid=3' - trying " + up.url("/stream/3/")});
    ASSERT_EQ(readersMade().size(), 1u);
    EXPECT_EQ(readersMade()[0].path, "/stream/3/");
}

// With the slash already there nothing is left to correct, so the same answer is followed
// literally and the configured URL stays as it was.
TEST_F(relayTest, IndexPageAnswerToAPathWithItsSlashIsAnOrdinaryRedirect) {
    fakeUpstream up;
    configure("streamid_3=3\nstreamrelayurl_3=" + up.url("/stream/3/") + "\n");
    drivenRelay relay(record(3));
    relay.settle();
    answer(up, "HTTP/1.1 302 Found\r\nLocation: /index.html?sid=3\r\n\r\n");
    relay.settle();
    // A location without a host has no address to go to.
    EXPECT_TRUE(relay.waitingToReconnect());
    EXPECT_EQ(plain(globalConfig().stream_relayURL(3)), up.url("/stream/3/"));
    EXPECT_EQ(log.texts("WARN"), std::vector<std::string>{prefixOf(up, "/stream/3/", 3) +
                                                          "Received redirect to /index.html?sid=3"});
}

TEST_F(relayTest, RedirectWithoutLocationCannotBeResolved) {
    fakeUpstream up;
    configure("streamid_1=1\nstreamrelayurl_1=" + up.url() + "\n");
    drivenRelay relay(record(1));
    relay.settle();
    answer(up, "HTTP/1.1 302 Found\r\n\r\n");
    relay.settle();
    EXPECT_TRUE(relay.waitingToReconnect());
    // The empty host and port 0 in the prefix show that the missing location had already replaced
    // the upstream's address when the attempt failed.
    EXPECT_EQ(log.texts("ERROR"),
              std::vector<std::string>{"[RELAY :0 sid=1] Could not resolve host address"});
    // The next attempt goes back to the configured upstream.
    relay.retryNow();
    EXPECT_EQ(answer(up, "ICY 200 OK\r\n\r\n"), expectedRequest("/"));
}

} // namespace
