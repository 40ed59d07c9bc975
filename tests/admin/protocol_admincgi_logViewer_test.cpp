// The log viewer: the block conversion table, the chunked page (plain and gzip) and the gzip download over
// loopback on a log in a temporary folder, the refusals and the missing file, request values that try to
// name another file, and a tail that follows appended lines and a rotation.
#include "admin/logTextToHTML.h"

#include "admin/adminPageFrame.h"
#include "admin/adminTestKit.h"
#include "foundation/gunzipForTests.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace adminTestKit;

namespace {

// Feeds the blocks in order through one pair of state variables, the last byte seen and whether a
// mark is open, so a line or mark may run over a block's end. Each call starts afresh, with a
// previous byte that is neither LF nor TAB.
std::string convert(const std::vector<std::string> &blocks) {
    char previous = static_cast<char>(0xFF);
    bool markOpen = false;
    std::string out;
    for (const std::string &b : blocks)
        out += logTextToHTML(reinterpret_cast<const unsigned char *>(b.data()), static_cast<int>(b.size()),
                             previous, markOpen)
                   .toStdString();
    return out;
}

TEST(LogTextToHTML, MarksLinesHidesTheBannerAndEscapes) {
    struct Case {
        const char *name;
        std::vector<std::string> blocks;
        std::string html;
    };
    // All that lies between the first and the last "**" of these lines is hidden, together with
    // the time stamp after it. So the expected text shows 10:00:00 in front of the Starting line,
    // although that line was written at 10:00:05.
    const std::string banner = "2026-01-01 10:00:00\tINFO\t*********\n"
                               "2026-01-01 10:00:00\tINFO\t** Quorvane VELD\n"
                               "2026-01-01 10:00:00\tINFO\t** Copyright\n"
                               "2026-01-01 10:00:00\tINFO\t*********\n";
    // In the second case the LF before "b" is no line end, as no digit follows: the text goes on
    // inside the mark, indented by three tabs. The LF before "2" does close it. The last case
    // gives its length of 12, because a string built from the literal alone would stop at the zero
    // byte; its mark stays open since no line end was reached.
    const Case cases[] = {
        {"banner hidden, its first time stamp runs on",
         {banner + "2026-01-01 10:00:05\tINFO\t[MAIN] Starting\n"},
         "2026-01-01 10:00:00\t<b class=\"i\">INFO\t[MAIN] Starting</b>\n"},
        {"a digit after LF ends a line, other text continues it",
         {"1\tWARN\ta\nb\n2\tERROR\tc\n"},
         "1\t<b class=\"w\">WARN\ta\n\t\t\tb</b>\n2\t<b class=\"e\">ERROR\tc</b>\n"},
        {"a type letter first in a block after a TAB-ended block",
         {"1\t", "DEBUG\tx\n"},
         "1\t<b class=\"d\">DEBUG\tx</b>\n"},
        {"a line's mark closed in the next block",
         {"1\tINFO\tabc", "def\n"},
         "1\t<b class=\"i\">INFO\tabcdef</b>\n"},
        {"markup escaped",
         {"1\tINFO\t<b>&'\"\n"},
         "1\t<b class=\"i\">INFO\t&lt;b&gt;&amp;&apos;&quot;</b>\n"},
        {"a ** inside a title hides nothing",
         {"1\tINFO\t[SRC] Title update [a **b** c]\n2\tINFO\tnext\n"},
         "1\t<b class=\"i\">INFO\t[SRC] Title update [a **b** c]</b>\n2\t<b class=\"i\">INFO\tnext</b>\n"},
        {"a zero byte ends the block", {std::string("1\tINFO\tab\0cd", 12)}, "1\t<b class=\"i\">INFO\tab"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(convert(c.blocks), c.html) << c.name;
}

// The data of a chunked body, and whether it ended with the last chunk.
struct dechunked {
    std::string data;
    // Turns true only when the closing chunk is found and the body ends right behind it.
    bool complete = false;
    bool emptyChunkBeforeLast = false;
};
// Walks from size line to size line. In "5\r\nhello\r\n0\r\n\r\n" the first size ends at 1, the
// data starts at 3, and the next size line is at 1 + 2 + 5 + 2 = 10. There the size is 0, its line
// ends at 11, and 11 + 4 is the length of 15, so the body is complete.
dechunked dechunk(const std::string &body) {
    dechunked d;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t lineEnd = body.find("\r\n", at);
        // A size line that is cut off ends the walk with complete still false.
        if (lineEnd == std::string::npos)
            break;
        // Chunk sizes are hexadecimal. A size line that does not start with a number makes stoul
        // throw, which fails the test.
        const std::size_t length = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (length == 0) {
            d.complete = body.compare(lineEnd, 4, "\r\n\r\n") == 0 && lineEnd + 4 == body.size();
            break;
        }
        // When the body ends inside a chunk, substr gives what is there, the next position lies
        // past the end, and the loop stops without complete being set.
        d.data += body.substr(lineEnd + 2, length);
        at = lineEnd + 2 + length + 2;
    }
    return d;
}

// Points the configured log file at a path in a temporary folder, lets a test put a log there and
// sends requests to the handler. Unlike the listeners page helper, get() adds no password, so each
// query has to bring its own.
class LogViewer : public ::testing::Test {
protected:
    // The configuration is shared by the whole process, so it is emptied before the log path and
    // the passwords are loaded, and again in TearDown so that this path does not reach the next
    // test.
    void SetUp() override {
        globalConfig().clearAll();
        loadPasswords({{"logfile", dir.at("qv_serv.log")}});
    }
    void TearDown() override { globalConfig().clearAll(); }
    void writeLog(const std::string &text) { dir.write("qv_serv.log", text); }
    // Splits at the first blank line, which stays with the head. The body is returned as it was
    // sent, so a chunked one has to go through dechunk before its text can be searched.
    std::pair<std::string, std::string> get(const pairs &query, int acceptEncoding = 0) {
        const std::string reply = serve<protocol_admincgi>({query, {}, "GET", acceptEncoding});
        const std::size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos)
            return {reply, ""};
        return {reply.substr(0, end + 4), reply.substr(end + 4)};
    }

    testKit::tempDir dir{"qv_logview"};
    // The first line holds markup, to show that the page escapes it; the second has another type,
    // so that two kinds of mark appear.
    const std::string logText =
        "2026-01-01 10:00:00\tINFO\t[MAIN] a <tag>\n2026-01-01 10:00:01\tWARN\t[MAIN] b\n";
};

TEST_F(LogViewer, TheGzipPageIsOneStreamOfTopLogAndBottom) {
    writeLog(logText);
    const auto [head, body] = get({{"mode", "viewlog"}, {"server", "1"}, {"pass", "adminpw"}}, 1);
    // The log's length is not announced: there is no Content-Length, and the last chunk marks the
    // end.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nTransfer-Encoding:chunked\r\n"
                    "Content-Encoding:gzip\r\n\r\n");
    const dechunked d = dechunk(body);
    ASSERT_TRUE(d.complete);
    // The chunks are joined first and unpacked in one go, since the top, the log and the bottom
    // share a single gzip stream.
    const std::string page = gunzipForTests::gunzip(d.data).value_or("(bad gzip)");
    const std::string top =
        adminPageFrame::top("Server Log", adminPageFrame::variant::server, 1, accessRights::global)
            .toStdString();
    EXPECT_EQ(page.rfind(top, 0), 0u) << page.substr(0, 300);
    // The expected log part comes from the same converter that the table above pins down, so here
    // only the way it is put into the page is tested.
    const std::string tail =
        "<pre id=\"log\" style=\"overflow:auto;position:absolute;top:7.5em;bottom:0;left:0;"
        "right:0;margin:0;outline:none;\"><font class=\"t\">" +
        convert({logText}) + "</font>\n</pre></body></html>";
    // The sizes are unsigned. With a page shorter than the tail the subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    // Checks the escaping against fixed text, because the expected tail was itself made by the
    // converter.
    EXPECT_NE(page.find("&lt;tag&gt;"), std::string::npos);
}

TEST_F(LogViewer, ThePlainPageIsChunkedWithoutCompression) {
    writeLog(logText);
    // A viewlog value that is neither tail nor save gives the ordinary page, even if it begins
    // with "tail".
    const auto [head, body] =
        get({{"sid", "1"}, {"mode", "viewlog"}, {"viewlog", "tail-not"}, {"pass", "adminpw"}});
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos);
    const dechunked d = dechunk(body);
    ASSERT_TRUE(d.complete);
    EXPECT_NE(d.data.find("Quorvane Administrator"), std::string::npos);
    EXPECT_NE(d.data.find(">Log</a>"), std::string::npos); // stream 1 has no admin password of its own
    EXPECT_NE(d.data.find(convert({logText}) + "</font>\n</pre></body></html>"), std::string::npos);
}

TEST_F(LogViewer, AWhollyHiddenBlockIsNotTheEndOfTheFile) {
    // The first 16384-byte block ends in a TAB, the second opens with "**" and is hidden whole.
    const std::string first = "1\tINFO\t" + std::string(16384 - 7 - 1, 'a') + "\t";
    const std::string second = "**" + std::string(16384 - 2, 'y');
    writeLog(first + second + "\n2\tINFO\tvisible after\n");
    const auto [head, body] = get({{"mode", "viewlog"}, {"server", "1"}, {"pass", "adminpw"}});
    const dechunked d = dechunk(body);
    ASSERT_TRUE(d.complete);
    // The mark opened in the first block stays open across the hidden one and is closed by the LF
    // in front of the "2".
    EXPECT_NE(d.data.find("</b>\n2\t<b class=\"i\">INFO\tvisible after</b>\n</font>"), std::string::npos);
    EXPECT_EQ(d.data.find("yyyy"), std::string::npos);
}

TEST_F(LogViewer, TheDownloadGunzipsToTheFileByteForByte) {
    std::string big;
    // Over 50000 bytes take more than three blocks of 16384. The "**" in each line would matter to
    // the page's converter, so equal bytes show that the download does not pass through it.
    for (int i = 0; big.size() < 50000; ++i)
        big += "2026-01-01 10:00:00\tINFO\t[MAIN] line " + std::to_string(i) + " **x**\n";
    // The empty log is a case of its own: it must still arrive as a complete gzip stream that
    // unpacks to nothing.
    for (const std::string &content : {big, std::string()}) {
        writeLog(content);
        const auto [head, body] =
            get({{"mode", "viewlog"}, {"server", "1"}, {"viewlog", "save"}, {"pass", "adminpw"}});
        // Here gzip is the type of the content and not its encoding, so a browser saves the packed
        // file instead of unpacking it.
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type:application/x-gzip-compressed\r\n"
                        "Content-Disposition:attachment;filename=\"qv_serv.log.gz\"\r\n"
                        "Transfer-Encoding:chunked\r\n\r\n");
        const dechunked d = dechunk(body);
        ASSERT_TRUE(d.complete);
        // A failed unpacking gives an empty optional, which equals no string, so it fails here
        // even for the empty log.
        EXPECT_EQ(gunzipForTests::gunzip(d.data), content) << content.size();
        const auto gzHead = gunzipForTests::parseHeader(d.data);
        ASSERT_TRUE(gzHead.has_value());
        // The gzip header carries the log's own name, while the name offered for the download has
        // .gz added.
        EXPECT_EQ(gzHead->name, "qv_serv.log");
    }
}

TEST_F(LogViewer, RefusalsAndAMissingFile) {
    writeLog(logText);
    // Stream 2 has an administrator of its own.
    const auto refused = get({{"sid", "2"}, {"mode", "viewlog"}, {"pass", "adminpw"}});
    EXPECT_NE(refused.second.find(
                  "Viewing Not Allowed With Current Permissions</pre></font>\n</pre></body></html>"),
              std::string::npos);
    EXPECT_EQ(refused.first.find("chunked"), std::string::npos);
    // Content-Length must be the last header. The head ends in 4 bytes of line ends, so the header
    // starts at the head's size less 4 less its own length.
    EXPECT_EQ(refused.first.find("Content-Length:" + std::to_string(refused.second.size()) + "\r\n"),
              refused.first.size() - 4 - ("Content-Length:" + std::to_string(refused.second.size())).size());
    EXPECT_EQ(refused.second.find(">Log</a>"), std::string::npos);
    // A download has no page to show a message on, so the refusal is a bare 403, and the missing
    // file below a bare 404.
    EXPECT_EQ(get({{"sid", "2"}, {"mode", "viewlog"}, {"viewlog", "save"}, {"pass", "adminpw"}}).first,
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");

    std::filesystem::remove(dir.at("qv_serv.log"));
    EXPECT_NE(get({{"mode", "viewlog"}, {"server", "1"}, {"pass", "adminpw"}})
                  .second.find("Log File Not Found (No such file or directory)</pre>"),
              std::string::npos);
    EXPECT_EQ(get({{"mode", "viewlog"}, {"server", "1"}, {"viewlog", "save"}, {"pass", "adminpw"}}).first,
              "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n");

    // Neither a directory nor a link to another file is read as the log.
    std::filesystem::create_directory(dir.at("qv_serv.log"));
    // The check stops at the bracket, because the reason behind it need not be the one given for a
    // missing file.
    EXPECT_NE(
        get({{"mode", "viewlog"}, {"server", "1"}, {"pass", "adminpw"}}).second.find("Log File Not Found ("),
        std::string::npos);
    // The name has to be free again before the link can be made in its place.
    std::filesystem::remove(dir.at("qv_serv.log"));
    dir.write("other.txt", "secret\n");
    std::filesystem::create_symlink(dir.at("other.txt"), dir.at("qv_serv.log"));
    const auto linked = get({{"mode", "viewlog"}, {"server", "1"}, {"pass", "adminpw"}});
    EXPECT_NE(linked.second.find("Log File Not Found ("), std::string::npos);
    EXPECT_EQ(linked.second.find("secret"), std::string::npos);
}

TEST_F(LogViewer, RequestValuesNeverNameAnotherFile) {
    writeLog(logText);
    dir.write("other.txt", "secret\n");
    // Three ways to name a file are tried at once: a path as the viewlog value, an unrelated file
    // parameter, and one called like the configuration option.
    const auto [head, body] = get({{"mode", "viewlog"},
                                   {"server", "1"},
                                   {"viewlog", "../other.txt"},
                                   {"file", "/etc/passwd"},
                                   {"logfile", dir.at("other.txt")},
                                   {"pass", "adminpw"}});
    const std::string data = dechunk(body).data;
    // The configured log has to appear, so the two checks below cannot pass merely because the
    // request was refused.
    EXPECT_NE(data.find("[MAIN] a &lt;tag&gt;"), std::string::npos);
    EXPECT_EQ(data.find("secret"), std::string::npos);
    EXPECT_EQ(data.find("root:"), std::string::npos);
}

// Everything the far end has received so far, without waiting.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        // With nothing waiting recv returns -1 at once, and 0 once the other side has closed; both
        // end the loop. What has arrived until then is returned, and a later call brings only
        // newer bytes.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Steps the handler until it waits with no socket (the tail's pause), collecting what it sent.
void stepToPause(protocolTestKit::sliceDriver &driver, int far, std::string &received) {
    // The limit turns a tail that never comes to rest into a failed test instead of an endless
    // one.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(driver.step() || !driver.done) << driver.error;
        // The far end is emptied after every step. Otherwise the socket could fill up and the
        // handler would wait to write instead of reaching its pause.
        received += drain(far);
        // A wait for a socket would name one, so no sockets together with the 10 seconds marks the
        // pause between two looks at the log.
        if (driver.last.readSockets.empty() && driver.last.writeSockets.empty() &&
            driver.last.timeoutSeconds == 10)
            return;
    }
    FAIL() << "the tail never paused";
}

TEST_F(LogViewer, ATailFollowsAppendedLinesAndARotation) {
    writeLog(logText);
    loopbackPair pair;
    // The handler is built by hand and not through serve(), because a tail does not finish and has
    // to be stepped while the test changes the file.
    auto *handler = new protocol_admincgi(
        pair.near, "127.0.0.1", "127.0.0.1", 40000,
        requestInfo({{{"mode", "viewlog"}, {"server", "1"}, {"viewlog", "tail"}, {"pass", "adminpw"}}}));
    // The handler has this socket now, so the pair gives up its own hold on it.
    pair.near = -1;
    protocolTestKit::sliceDriver driver(handler);
    std::string received;
    stepToPause(driver, pair.far, received);
    EXPECT_NE(received.find("Server Log (Tailing)"), std::string::npos);
    EXPECT_NE(received.find("[MAIN] b"), std::string::npos);

    {
        // The inner block closes the stream, which writes out the line before the handler is
        // stepped again.
        std::ofstream append(dir.at("qv_serv.log"), std::ios::app);
        append << "2026-01-01 10:00:02\tINFO\t[MAIN] appended later\n";
    }
    // The text received keeps growing, so each search starts where the output of the step before
    // ended and cannot match older text.
    const std::size_t before = received.size();
    stepToPause(driver, pair.far, received);
    EXPECT_NE(received.find("[MAIN] appended later", before), std::string::npos);

    // Renaming does not disturb a file that is already open: a reader that kept its old handle
    // would see no new lines. The tail has to notice that the configured name now leads to another
    // file.
    std::filesystem::rename(dir.at("qv_serv.log"), dir.at("qv_serv_1.log"));
    writeLog("2026-01-01 10:00:03\tINFO\t[MAIN] after rotation\n");
    const std::size_t rotated = received.size();
    stepToPause(driver, pair.far, received);
    EXPECT_NE(received.find("[MAIN] after rotation", rotated), std::string::npos);
    EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos); // a tail never ends by itself
    driver.end();
}

} // namespace
