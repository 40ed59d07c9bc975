// The setup-mode endpoints over loopback with the real router and writers: the token rule of the requests
// that change state, the settings save into "qv_serv.conf", the download echo, the icons, the tool pages and
// the folder files. Each test runs in a private working directory.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "foundation/gunzipForTests.h"
#include "foundation/httpRedirect.h"
#include "foundation/serverIdentity.h"
#include "service/loopbackPair.h"
#include "service/microServer.h"
#include "service/runState.h"
#include "service/setupMode.h"
#include "sources/protocolTestKit.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace protocolTestKit;
using uniString::utf8;

namespace {

// Setup endpoints are tested on S. The other two bits stand for ports outside setup mode, where
// the same requests must close or be redirected.
constexpr unsigned P = microServer::ALLOW_PAGES;
constexpr unsigned L = microServer::ALLOW_V1_CLIENTS;
constexpr unsigned S = microServer::ALLOW_SETUP;

// Every page and file of the setup tools: never framed by another site, never sniffed.
const std::string safetyHeads =
    "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n";
// The answer to an accepted save, start or exit. It has no body, so the status line alone tells
// the setup page that the request worked.
const std::string emptyOK = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";

std::string readUntilClosed(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // No data and no close within 20 seconds, or a failing poll, means the handler left the
        // connection open.
        if (::poll(&p, 1, 20000) <= 0) {
            ADD_FAILURE() << "connection left open";
            return out + "<open>";
        }
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        // Ends on the peer's close and also on a read error, with the bytes received until then.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Keeps apart what the peer saw (reply), what the worker would see (error and failed) and what was
// logged. Several tests check that a failure shows up in one of them and not in the others.
struct exchange {
    std::string reply;
    std::string error; // what the worker would log; empty when the handler ended normally
    bool failed = false;
    std::vector<std::string> lines; // "TYPE text"
};

// Drives one request through the real handler until the connection is closed. Callers give a body
// only with a POST, since a GET gets no Content-Length to go with it.
exchange run(unsigned flags, const std::string &requestLine, const std::string &headers = "",
             const std::string &body = "") {
    // Created before the handler, so lines logged while it is constructed are caught too.
    logCapture log;
    loopbackPair pair;
    const bool post = requestLine.rfind("POST ", 0) == 0;
    sliceDriver d(new protocol_HTTPStyle(pair.near, utf8("127.0.0.1"), utf8("127.0.0.1"), 8000, requestLine,
                                         static_cast<microServer::allowConnect_t>(flags), post));
    pair.near = -1;
    // The test adds the length itself, so callers leave it out of their headers. An empty body is
    // sent as "Content-Length: 0", a valid request without settings.
    std::string head = headers;
    if (post)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    pair.writeFar(head + "\r\n" + body);
    d.runToEnd();
    exchange out;
    out.failed = d.failed;
    out.error = d.error;
    // The near end must be closed before the reply is read, or the read would wait for its
    // timeout.
    d.end();
    out.reply = readUntilClosed(pair.far);
    // Other types, such as debug lines, are left out, because the tests compare the remaining
    // lines exactly and in order.
    for (const auto &l : log.lines())
        if (l.type == "INFO" || l.type == "WARN" || l.type == "ERROR")
            out.lines.push_back(l.type + " " + l.text);
    return out;
}

// Splits a reply at its blank line.
std::string headOf(const std::string &reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
// Starts after the four bytes of the blank line, which headOf keeps, so the two parts together
// make up the whole reply. A reply without a blank line has an empty body.
std::string bodyOf(const std::string &reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A TCP port free on every address a moment ago.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the address is "any" and the port is 0, which asks the system to choose a free
    // one. The same structure then receives the chosen port from getsockname.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // Closed before returning, because the server's own check must be able to bind the port. If a
    // step above failed, the result is 0.
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Gives each test an empty working directory, a fresh token and run state 0. The server uses
// relative names such as "qv_serv.conf" and "setup/", so changing the directory is what keeps the
// tests away from real files.
class SetupEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        m_oldDir = buf;
        ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
        // Made anew for each test, so the token cannot be written into a table as a constant;
        // tests insert m_token instead.
        m_token = makeSetupToken().toStdString();
        setRunState(0);
    }
    // Run state, token, configuration and working directory belong to the whole process, so all
    // four are put back for the next test.
    void TearDown() override {
        setRunState(0);
        clearSetupToken();
        globalConfig().clearAll();
        // The fixture's members are destroyed after TearDown, so the process has left the
        // temporary directory before m_dir goes away.
        EXPECT_EQ(::chdir(m_oldDir.c_str()), 0);
    }
    testKit::tempDir m_dir;
    std::string m_oldDir;
    std::string m_token;
    // Settings a save takes: their ports must be free now (setup checks that it could bind them), so a
    // port free a moment ago and no legacy port.
    const std::string m_port = std::to_string(freePort());
    // Has to stay below m_port, since members are initialised in the order of their declaration.
    // It doubles as the text a saved file must end with.
    const std::string m_ports = "portbase=" + m_port + "\nportlegacy=0\n";
};

// ---- the token rule ----

TEST_F(SetupEndpoints, StateChangesNeedTheTokenOnASetupPort) {
    // Three conditions must hold together: POST, a setup port and the exact token. A wrong token
    // is refused aloud with a 403 and a warning, while a wrong method or port looks like an
    // unknown path and closes silently.
    struct Case {
        const char *line; // "TOKEN" stands for the valid token
        unsigned flags;
        std::string reply;
        int runState;
        std::string warning;
    };
    // "TOKENx" turns into the valid token with one more character, so a comparison of the
    // beginning alone would wrongly accept it. Accepted requests leave run state 2 for
    // "/runserver" and 1 for "/exit"; refused ones leave 0.
    const Case cases[] = {
        {"GET /runserver?token=TOKEN HTTP/1.1", S, "", 0, ""},
        {"POST /runserver HTTP/1.1", S, forbidden, 0,
         "WARN [SETUP] Refused /runserver without a valid token"},
        {"POST /runserver?token=0123 HTTP/1.1", S, forbidden, 0,
         "WARN [SETUP] Refused /runserver without a valid token"},
        {"POST /exit?token=TOKENx HTTP/1.1", S, forbidden, 0,
         "WARN [SETUP] Refused /exit without a valid token"},
        {"POST /config?token= HTTP/1.1", S, forbidden, 0,
         "WARN [SETUP] Refused /config without a valid token"},
        {"POST /runserver?token=TOKEN HTTP/1.1", S, emptyOK, 2, ""},
        {"POST /exit?token=TOKEN HTTP/1.1", S, emptyOK, 1, ""},
        // Not a setup port: not recognised, so a pages-only port closes without a reply.
        {"POST /runserver?token=TOKEN HTTP/1.1", P, "", 0, ""},
        {"POST /exit?token=TOKEN HTTP/1.1", P, "", 0, ""},
    };
    m_dir.write("qv_serv.conf", "password=a\nadminpassword=b\n" + m_ports); // one start-up takes
    for (const Case &c : cases) {
        std::string line = c.line;
        const auto at = line.find("TOKEN");
        // Rows without the placeholder are sent as they are. Otherwise its five characters are
        // replaced and whatever follows stays in place.
        if (at != std::string::npos)
            line.replace(at, 5, m_token);
        SCOPED_TRACE(line + " flags " + std::to_string(c.flags));
        // An accepted row leaves 1 or 2 behind, which would make the next refused row look as if
        // it had changed the state.
        setRunState(0);
        const exchange out = run(c.flags, line, "User-Agent: Mozilla/5.0\r\n");
        ASSERT_FALSE(out.failed) << out.error;
        EXPECT_EQ(out.reply, c.reply);
        EXPECT_EQ(getRunState(), c.runState);
        // Only warnings are compared, so other lines that an accepted start may log do not matter
        // here.
        std::vector<std::string> warnings;
        for (const std::string &l : out.lines)
            if (l.rfind("WARN ", 0) == 0)
                warnings.push_back(l);
        EXPECT_EQ(warnings,
                  c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        EXPECT_FALSE(c.reply.empty() && !out.reply.empty());
    }
}

TEST_F(SetupEndpoints, NoTokenIsValidBeforeOneIsMade) {
    // Undoes the token made in SetUp. With none set, an empty "token=" must still be refused and
    // not count as equal to "nothing".
    clearSetupToken();
    const exchange out = run(S, "POST /runserver?token= HTTP/1.1");
    EXPECT_EQ(out.reply, forbidden);
    EXPECT_EQ(getRunState(), 0);
}

// ---- saving ----

TEST_F(SetupEndpoints, SaveWritesAFreshConfigurationFromTheBody) {
    // The old file differs from everything in the body. Its text must turn up in the backup and
    // nowhere in the new file, which shows that a save replaces the settings and does not merge
    // them.
    m_dir.write("qv_serv.conf", "portbase=9000\n");
    ::chmod(m_dir.at("qv_serv.conf").c_str(), 0640);
    // Gives the running server a password that the body does not contain, for the check at the end
    // that saving leaves it alone.
    globalConfig().setOption("password", "running-secret");
    // The body is split at "&" before decoding, so "a%26b" becomes the value "a&b". The empty
    // piece in "&&" is skipped, "maxuser" without "=" is saved as 0, and "x=y" keeps its second
    // "=" because the split is at the first.
    const exchange out =
        run(S, "POST /config?token=" + m_token + " HTTP/1.1", "",
            "password=a%26b&&portbase=" + m_port + "&portlegacy=0&maxuser&adminpassword=x=y");
    ASSERT_FALSE(out.failed) << out.error;
    EXPECT_EQ(out.reply, emptyOK);
    EXPECT_EQ(out.lines, (std::vector<std::string>{"INFO [SETUP] Saving settings to qv_serv.conf",
                                                   "INFO [SETUP] Saved settings to qv_serv.conf"}));
    // The options come out in alphabetical order and not in the order of the body, so the result
    // is the same however the form sends them.
    EXPECT_EQ(m_dir.read("qv_serv.conf"),
              "adminpassword=x=y\nmaxuser=0\npassword=a&b\n" + m_ports); // no stream: none written
    EXPECT_EQ(m_dir.read("qv_serv.conf.backup"), "portbase=9000\n");
    struct stat st {};
    ASSERT_EQ(::stat(m_dir.at("qv_serv.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the file's own mode kept
    // The running configuration is not the one saved.
    EXPECT_EQ(globalConfig().password(), "running-secret");
    // The running port is neither the 9000 of the old file nor the saved one.
    EXPECT_EQ(globalConfig().portBase(), 8000);
}

// Settings start-up would refuse are not saved, and broadcasting does not start on a file start-up would
// refuse (or none): the answer says why, setup mode stays.
TEST_F(SetupEndpoints, WhatStartUpWouldRefuseIsNeitherSavedNorStarted) {
    const std::string noPassword = "You must specify a password for `adminpassword' and `password'.";
    const std::string samePasswords =
        "You need to specify different passwords for `adminpassword' and `password'.";
    // Builds the complete 400 reply. The text is sent with a line break after it, hence the size
    // plus one in Content-Length.
    const auto refusal = [](const std::string &text) {
        return "HTTP/1.1 400 Bad Request\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n"
               "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"
               "X-Content-Type-Options: nosniff\r\nContent-Length:" +
               std::to_string(text.size() + 1) + "\r\n\r\n" + text + "\n";
    };
    struct Case {
        const char *body;
        std::string reason;
    };
    // An empty body, a body without passwords and one with two equal passwords. Both of the first
    // two count as missing passwords.
    const Case cases[] = {
        {"", noPassword}, {"maxuser=5", noPassword}, {"password=a&adminpassword=a", samePasswords}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        const exchange out = run(S, "POST /config?token=" + m_token + " HTTP/1.1", "", c.body);
        ASSERT_FALSE(out.failed) << out.error;
        EXPECT_EQ(out.reply, refusal(c.reason));
        // No file existed before the loop, so finding none shows that the refusal came before the
        // write.
        EXPECT_FALSE(m_dir.exists("qv_serv.conf"));
        EXPECT_EQ(out.lines, (std::vector<std::string>{"INFO [SETUP] Saving settings to qv_serv.conf",
                                                       "WARN [SETUP] Settings refused: " + c.reason}));
    }
    // The token is valid, so the refusals below come from the settings check and not from the
    // token rule.
    const std::string runserver = "POST /runserver?token=" + m_token + " HTTP/1.1";
    EXPECT_EQ(run(S, runserver).reply, refusal("No settings have been saved yet."));
    // Written straight to disk, past the checks of a save, so that "/runserver" must find the
    // missing passwords by itself.
    m_dir.write("qv_serv.conf", "maxuser=5\n");
    EXPECT_EQ(run(S, runserver).reply, refusal(noPassword));
    EXPECT_EQ(getRunState(), 0);
}

// A port another program listens on is refused before anything is saved; the port setup mode listens on
// itself is not, since it is freed when broadcasting starts.
TEST_F(SetupEndpoints, APortInUseIsRefusedButSetupModesOwnPortIsNot) {
    // This socket plays the other program. It stays open over both requests, so the port is just
    // as busy in the second as in the first.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    const std::string save = "POST /config?token=" + m_token + " HTTP/1.1";
    // Everything but the port is acceptable, so the port is the one possible reason for a refusal.
    const std::string body = "password=a&adminpassword=b&portlegacy=0&portbase=" + port;

    const exchange refused = run(S, save, "", body);
    ASSERT_FALSE(refused.failed) << refused.error;
    EXPECT_EQ(refused.reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused.reply;
    EXPECT_EQ(bodyOf(refused.reply),
              "Port " + port + " for `portbase' cannot be opened (address already in use)\n");
    EXPECT_FALSE(m_dir.exists("qv_serv.conf"));

    // Declares the busy port to be setup mode's own. Nothing else differs between the two
    // requests, yet this one has to succeed.
    noteSetupPort(ntohs(a.sin_port));
    const exchange own = run(S, save, "", body);
    // The noted port outlives the test and TearDown does not reset it, so it is cleared here.
    noteSetupPort(0);
    ::close(held);
    EXPECT_EQ(own.reply, emptyOK);
    EXPECT_TRUE(m_dir.exists("qv_serv.conf"));
}

TEST_F(SetupEndpoints, RefusedPieceLeavesTheFileAndSendsNothing) {
    struct Case {
        const char *body;
        std::string error;
    };
    // In the first row a valid setting precedes the unknown one and must still not be saved. In
    // the second, "%0A" decodes to a line break, shown as "?" so that the error stays on one line.
    // In the third, a value with line breaks is refused, since it would add a line of its own to
    // the file.
    const Case cases[] = {
        {"portbase=8010&nosuch=1", "Unknown option nosuch"},
        {"x%0Ay", "Unknown option x?y"},
        {"password=a%0D%0Ab", "Invalid value for option password"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // Written again for each row, so a row that damaged the file cannot affect the next.
        m_dir.write("qv_serv.conf", "portbase=9000\n");
        const exchange out = run(S, "POST /config?token=" + m_token + " HTTP/1.1", "", c.body);
        // Unlike settings that start-up would refuse, which get a 400 with a reason, a piece that
        // cannot be taken ends the handler with an error and the peer receives nothing.
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.reply, "");
        EXPECT_EQ(m_dir.read("qv_serv.conf"), "portbase=9000\n");
        // A missing backup shows that the body is checked completely before any file is touched.
        EXPECT_FALSE(m_dir.exists("qv_serv.conf.backup"));
        // Saving is announced before the body is read, so this line appears without the "Saved"
        // line that follows a success.
        EXPECT_EQ(out.lines, std::vector<std::string>{"INFO [SETUP] Saving settings to qv_serv.conf"});
    }
}

TEST_F(SetupEndpoints, FailedRewriteEndsTheRequestSilentlyAfterItsError) {
    // A folder in the file's place: neither backup nor write can work, whatever the process's rights.
    std::filesystem::create_directory(m_dir.at("qv_serv.conf"));
    // The settings themselves are valid, so the request gets past all checks and fails at the
    // file.
    const exchange out = run(S, "POST /config?token=" + m_token + " HTTP/1.1", "",
                             "portbase=" + m_port + "&portlegacy=0&password=a&adminpassword=b");
    EXPECT_TRUE(out.failed);
    // The cause is already in the log as an ERROR line, so the handler ends with an empty text and
    // it is not reported twice.
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.reply, "");
    ASSERT_EQ(out.lines.size(), 2u);
    // Only the beginning is compared, which leaves open whether the backup or the write failed
    // first.
    EXPECT_EQ(out.lines[1].rfind("ERROR [CONFIG] Could not", 0), 0u) << out.lines[1];
    EXPECT_TRUE(std::filesystem::is_directory(m_dir.at("qv_serv.conf")));
}

// ---- download ----

TEST_F(SetupEndpoints, DownloadEchoesTheBodyUnderASafeName) {
    struct Case {
        std::string query;
        std::string fileName;
        std::string body;
    };
    // The query is decoded twice, once as a whole and once per piece: "portbase%253D8010" becomes
    // "portbase%3D8010" and then "portbase=8010". When "body" is repeated, the last one counts,
    // and "fn" without a value leaves the default name. The last row decodes to a name with a line
    // break and a quote; these are dropped, leaving "xEvil:1.conf", because they could otherwise
    // end the header early.
    const Case cases[] = {
        {"", "qv_serv.conf", ""},
        {"?query=fn%3Dradio.conf%26body%3Dportbase%253D8010", "radio.conf", "portbase=8010"},
        {"?query=%20body%3Da%26body%3Db%26fn%20", "qv_serv.conf", "b"},
        {"?query=fn%3Dx%250D%250AEvil:1%2522.conf%26noValue", "xEvil:1.conf", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const exchange out = run(S, "GET /configs" + c.query + " HTTP/1.1");
        EXPECT_EQ(out.reply,
                  "HTTP/1.1 200 OK\r\nContent-Security-Policy: default-src 'none'; sandbox; frame-ancestors "
                  "'self'\r\nContent-Type:text/plain\r\nContent-Disposition:attachment;filename=\"" +
                      c.fileName +
                      "\"\r\nConnection:close\r\nX-Frame-Options: SAMEORIGIN\r\n"
                      "X-Content-Type-Options: nosniff\r\n" +
                      "Content-Length:" + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    }
}

TEST_F(SetupEndpoints, DownloadIsGzippedWhenThatIsSmaller) {
    // 200 equal letters shrink far below their own size even with the gzip header, so the
    // compressed form is sure to be chosen.
    const std::string body(200, 'a');
    const exchange out =
        run(S, "GET /configs?query=body%3D" + body + " HTTP/1.1", "Accept-Encoding: gzip, deflate\r\n");
    const std::string packed = bodyOf(out.reply);
    // The length must be that of the packed bytes, not of the 200 letters. The blank line in the
    // searched text also fixes these two as the last headers.
    EXPECT_NE(headOf(out.reply).find(
                  "Content-Encoding:gzip\r\nContent-Length:" + std::to_string(packed.size()) + "\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(gunzipForTests::gunzip(packed), body);
}

// ---- icons ----

uint32_t be32(const std::string &s, std::size_t at) {
    // PNG stores numbers with the highest byte first. The step through uint8_t is needed because
    // char may be signed: a byte of 0x89 would otherwise widen to 0xFFFFFF89 and spoil the other
    // bits.
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

TEST_F(SetupEndpoints, IconsAreValidThirteenPixelRgbaPngs) {
    for (const char *path : {"/collapse.png", "/expand.png"}) {
        SCOPED_TRACE(path);
        // The client accepts gzip, but the expected head has no Content-Encoding: the picture goes
        // out as it is.
        const exchange out = run(S, std::string("GET ") + path + " HTTP/1.1", "Accept-Encoding: gzip\r\n");
        const std::string png = bodyOf(out.reply);
        EXPECT_EQ(headOf(out.reply),
                  "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nConnection:close\r\nContent-Length:" +
                      std::to_string(png.size()) + "\r\n\r\n");
        ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        std::vector<std::string> types;
        std::string idat;
        // Walks the chunks after the 8-byte signature. A chunk takes 4 bytes of length, 4 of type,
        // the data and 4 of checksum, so 12 plus the length; with fewer than 12 bytes left there
        // is no further chunk.
        for (std::size_t at = 8; at + 12 <= png.size();) {
            const uint32_t length = be32(png, at);
            // Must stop the test when a length is wrong, because the reads below would go past the
            // end of the string.
            ASSERT_LE(at + 12 + length, png.size());
            // Type and data together, since the PNG checksum covers both but not the length.
            // Offsets into this text are therefore 4 higher than in the data alone.
            const std::string typed = png.substr(at + 4, 4 + length);
            EXPECT_EQ(be32(png, at + 8 + length),
                      ::crc32(0, reinterpret_cast<const Bytef *>(typed.data()), typed.size()));
            types.push_back(typed.substr(0, 4));
            if (types.back() == "IHDR") {
                EXPECT_EQ(be32(typed, 4), 13u);
                EXPECT_EQ(be32(typed, 8), 13u);
                // Eight bits per channel, colour type 6 (RGB with alpha), and zero for
                // compression, filter and interlace method.
                EXPECT_EQ(typed.substr(12, 5), std::string("\x08\x06\x00\x00\x00", 5));
            }
            if (types.back() == "IDAT")
                idat += typed.substr(4);
            at += 12 + length;
        }
        EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));
        // A row has one filter byte and 13 pixels of 4 bytes, so 13 rows need 13 * 53 = 689 bytes.
        // More data than this makes uncompress fail, and less shows in the size check below.
        std::string pixels(13 * (1 + 13 * 4), '\0');
        uLongf size = pixels.size();
        ASSERT_EQ(::uncompress(reinterpret_cast<Bytef *>(pixels.data()), &size,
                               reinterpret_cast<const Bytef *>(idat.data()), idat.size()),
                  Z_OK);
        EXPECT_EQ(size, pixels.size());
    }
    // Both icons pass the same checks above, so this makes sure that the two paths do not serve
    // one picture.
    EXPECT_NE(bodyOf(run(S, "GET /collapse.png HTTP/1.1").reply),
              bodyOf(run(S, "GET /expand.png HTTP/1.1").reply));
}

// ---- tool pages ----

std::string versionRow() {
    // Built from the server's own version values, so a new version or platform needs no change
    // here.
    return std::string("title=\"Built: ") + serverIdentity::buildDate + "\">Quorvane Server v" +
           getVersionInfo().toStdString() + "/" + serverIdentity::platformWord + "</a>";
}

TEST_F(SetupEndpoints, ToolPageFrameScriptTagFileOrErrorBlock) {
    const std::string scriptTag =
        "<script type=\"text/javascript\" language=\"javascript\" src=\"setup.js\"></script>";
    const std::string errorText = "There was an error finding the files required for running setup.";
    struct Case {
        const char *name;
        bool html, script;
        bool withTag, withFile;
    };
    // The HTML file decides. Without the script the page still has its form and the script tag,
    // but without the HTML the error block takes the place of both, even though the script is
    // there.
    const Case cases[] = {
        {"both files", true, true, true, true},
        {"no script", true, false, true, false},
        {"no html", false, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous row wrote, or its files would still be found by this one.
        std::filesystem::remove_all(m_dir.at("setup"));
        if (c.html)
            m_dir.write("setup/setup.html", "<p>the form</p></body></html>");
        if (c.script)
            m_dir.write("setup/setup.js", "var x;");
        const exchange out = run(S, "GET /setup HTTP/1.1");
        EXPECT_EQ(headOf(out.reply),
                  "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nConnection:close\r\n" +
                      safetyHeads + "Content-Length:" + std::to_string(bodyOf(out.reply).size()) +
                      "\r\n\r\n");
        const std::string page = bodyOf(out.reply);
        EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"", 0), 0u);
        EXPECT_NE(page.find("<title>Quorvane VELD Setup</title>"), std::string::npos);
        EXPECT_NE(page.find(versionRow()), std::string::npos);
        // Comparing the result of the search with the flag checks both directions: the text is
        // there when it should be and missing when it should not.
        EXPECT_EQ(page.find(scriptTag) != std::string::npos, c.withTag);
        EXPECT_EQ(page.find("<p>the form</p>") != std::string::npos, c.withFile);
        EXPECT_EQ(page.find(errorText) != std::string::npos, !c.withFile);
    }
}

// A token given out to anyone who opens the page would make the token rule useless, so a page
// shows it only if the request already had it.
TEST_F(SetupEndpoints, OnlyThePageAskedWithTheTokenCarriesIt) {
    struct Case {
        std::string query;
        bool carried;
    };
    const Case cases[] = {{"", false}, {"?token=nope", false}, {"?token=" + m_token, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        // No "setup" folder is written in this test, so the page is the one with the error block,
        // and that must follow the same rule.
        const std::string page = bodyOf(run(S, "GET /setup" + c.query + " HTTP/1.1").reply);
        EXPECT_EQ(page.find("<meta name=\"qv-setup-token\" content=\"" + m_token + "\">") !=
                      std::string::npos,
                  c.carried);
        EXPECT_EQ(page.find("x.open(\"POST\",\"exit?token=" + m_token + "\",true)") != std::string::npos,
                  c.carried);
        // Searches for the bare token, so a leak in some other place than the two checked above is
        // found as well.
        EXPECT_EQ(page.find(m_token) != std::string::npos, c.carried);
    }
}

TEST_F(SetupEndpoints, BuilderPageHasItsOwnTexts) {
    // No folder exists here either, so the error block appears and its wording and retry link can
    // be checked for the builder.
    const std::string page = bodyOf(run(S, "GET /builder HTTP/1.1").reply);
    EXPECT_NE(page.find("<title>Quorvane Configuration Builder</title>"), std::string::npos);
    EXPECT_NE(page.find("<link href=\"config_builder.css\" rel=\"stylesheet\" type=\"text/css\">"),
              std::string::npos);
    EXPECT_NE(page.find("running the configuration builder."), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/builder\">Click here</a>"), std::string::npos);
}

TEST_F(SetupEndpoints, ToolPagesOnOtherPortsRedirectToTheStatusPage) {
    for (const char *path : {"/setup", "/builder"}) {
        SCOPED_TRACE(path);
        // Two kinds of port outside setup mode, once without and once with gzip accepted. The flag
        // of httpRedirect has to follow the Accept-Encoding header.
        EXPECT_EQ(run(P | L, std::string("GET ") + path + " HTTP/1.1").reply,
                  httpRedirect("/index.html", false).toStdString());
        EXPECT_EQ(run(P, std::string("GET ") + path + " HTTP/1.1", "Accept-Encoding: gzip\r\n").reply,
                  httpRedirect("/index.html", true).toStdString());
    }
}

// ---- folder files ----

TEST_F(SetupEndpoints, FolderFilesByRefererWithTypesAndMissingFiles) {
    m_dir.write("setup/setup.js", "setup script");
    m_dir.write("setup/setup.txt", "setup text");
    // The same file name as in "setup" but with other content, so the body shows which folder was
    // used.
    m_dir.write("config_builder/setup.js", "builder script");
    m_dir.write("config_builder/config_builder.txt", "builder text");
    m_dir.write("config_builder/style.css", "builder style");
    m_dir.write("config_builder/icon.js.png", "builder picture");
    // Lies one level above the two folders, where a path with ".." would lead.
    m_dir.write("secret.txt", "outside");
    m_dir.write("setup/x", "inside");
    const std::string fromSetup = "Referer: http://127.0.0.1:8000/setup?token=x\r\n";
    const std::string fromBuilder = "Referer: http://127.0.0.1:8000/builder\r\n";
    struct Case {
        std::string path, referer, type, body;
    };
    // Without a Referer the two text files are found by their own names. The last extension sets
    // the type, so "icon.js.png" is a picture. Missing files and refused paths look alike: a 200
    // with an empty body and no type. "%2e%2e" decodes to ".." and must not reach the outside
    // file; "/x/../x" gives nothing although "/x" is served, and neither does a name with a zero
    // byte at its end.
    const Case cases[] = {
        {"/setup.js", fromSetup, "text/javascript", "setup script"},
        {"/setup.txt", "", "text/plain", "setup text"},
        {"/setup.js", fromBuilder, "text/javascript", "builder script"},
        {"/config_builder.txt", "", "text/plain", "builder text"},
        {"/style.css", fromBuilder, "text/css", "builder style"},
        {"/icon.js.png", fromBuilder, "image/png", "builder picture"},
        {"/style.css", fromSetup, "", ""},
        {"/%2e%2e/secret.txt", fromSetup, "", ""},
        {"/x/../x", fromSetup, "", ""},
        {"/setup.txt%00", fromSetup, "", ""},
        {"/x", fromSetup, "text/plain", "inside"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + c.referer);
        const exchange out = run(S, "GET " + c.path + " HTTP/1.1", c.referer);
        ASSERT_FALSE(out.failed) << out.error;
        std::string head = "HTTP/1.1 200 OK\r\nCache-Control:no-cache\r\nConnection:close\r\n";
        // An empty type marks the rows in which nothing is served, and there the header must be
        // absent, not empty.
        if (!c.type.empty())
            head += "Content-Type:" + c.type + "\r\n";
        EXPECT_EQ(out.reply, head + safetyHeads + "Content-Length:" + std::to_string(c.body.size()) +
                                 "\r\n\r\n" + c.body);
    }
}

TEST_F(SetupEndpoints, NoSetupReplyOpensItselfToOtherOrigins) {
    m_dir.write("setup/setup.html", "<p>x</p>");
    m_dir.write("setup/setup.js", "var x;");
    // Covers the different kinds of setup reply: page, folder file, download, icon, a save refused
    // for its empty body, and an exit.
    for (const std::string &line :
         std::vector<std::string>{"GET /setup HTTP/1.1", "GET /setup.js HTTP/1.1", "GET /configs HTTP/1.1",
                                  "GET /expand.png HTTP/1.1", "POST /config?token=" + m_token + " HTTP/1.1",
                                  "POST /exit?token=" + m_token + " HTTP/1.1"}) {
        SCOPED_TRACE(line);
        // All requests send the setup Referer, because "/setup.js" is served only when the Referer
        // names a tool page.
        const std::string reply = run(S, line, "Referer: http://127.0.0.1:8000/setup\r\n").reply;
        // An empty reply would pass the header check below without proving anything.
        EXPECT_FALSE(reply.empty());
        EXPECT_EQ(headOf(reply).find("Access-Control-Allow-Origin"), std::string::npos);
    }
}

} // namespace
