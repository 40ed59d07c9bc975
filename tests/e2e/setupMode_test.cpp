// "qv_serv setup" from start to broadcasting: the shipped setup folder served, the token taken from the
// logged address, settings start-up would refuse answered with what is missing, the settings saved with it
// and the server started on them. Setup mode listens on the default portbase, so the test runs only while
// port 8000 is free.
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace {

constexpr int setupPort = 8000;
const std::string emptyOK = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

bool portFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// Waits (with a generous watchdog) until the server's console output matches; the first match's group 1.
std::string waitForOutput(const e2e::serverProcess &server, const std::regex &pattern) {
    for (int i = 0; i < 1200; ++i) {
        std::smatch m;
        const std::string out = server.out();
        if (std::regex_search(out, m, pattern))
            return m.size() > 1 ? m[1].str() : m[0].str();
        if (!server.running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

std::string request(int port, const std::string &method, const std::string &target,
                    const std::string &headers = "", const std::string &body = "") {
    const int fd = e2e::connectLoopback(port);
    if (fd < 0)
        return "(no connection)";
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (method == "POST")
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    std::string reply;
    if (e2e::sendAll(fd, head + "\r\n" + body))
        reply = e2e::readUpTo(fd, 1 << 20);
    ::close(fd);
    return reply;
}

TEST(SetupToBroadcast, SavesTheSettingsAndStartsBroadcastingOnThem) {
    if (!portFree(setupPort))
        GTEST_SKIP() << "port " << setupPort << " is in use";
    e2e::serverProcess server;
    std::filesystem::copy(QV_SETUP_DIR, server.dir().path() + "/setup",
                          std::filesystem::copy_options::recursive);
    server.startWithArgs({"setup"});

    const std::string token = waitForOutput(server, std::regex("/setup\\?token=([0-9a-f]{32})"));
    if (token.empty() && server.out().find("[MICROSERVER] Error opening port 8000") != std::string::npos)
        GTEST_SKIP() << "port " << setupPort << " was taken before setup mode could open it";
    ASSERT_EQ(token.size(), 32u) << server.out();

    // The shipped page under its frame, carrying the token for its script, and the script itself.
    const std::string page = request(setupPort, "GET", "/setup?token=" + token);
    EXPECT_NE(page.find("<meta name=\"qv-setup-token\" content=\"" + token + "\">"), std::string::npos);
    EXPECT_NE(page.find("<input id=\"portbase\" name=\"portbase\""), std::string::npos);
    const std::string script =
        request(setupPort, "GET", "/setup.js", "Referer: http://127.0.0.1:8000/setup\r\n");
    EXPECT_NE(script.find("Content-Type:text/javascript\r\n"), std::string::npos);
    EXPECT_NE(script.find(e2e::readTextFile(std::string(QV_SETUP_DIR) + "/setup.js")), std::string::npos);

    EXPECT_EQ(request(setupPort, "POST", "/runserver"),
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");

    // Settings start-up would refuse are not saved, nor is broadcasting started without a saved file: the
    // answer says what is missing and setup mode stays.
    const std::string refused = request(setupPort, "POST", "/config?token=" + token, "", "maxuser=5");
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\n\r\nYou must specify a password for `adminpassword' and `password'.\n"),
              std::string::npos)
        << refused;
    EXPECT_FALSE(std::filesystem::exists(server.dir().path() + "/qv_serv.conf"));
    const std::string notStarted = request(setupPort, "POST", "/runserver?token=" + token);
    EXPECT_EQ(notStarted.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << notStarted;
    EXPECT_TRUE(server.running());
    EXPECT_NE(request(setupPort, "GET", "/setup?token=" + token).find("qv-setup-token"), std::string::npos)
        << "setup mode did not stay";

    // A port start-up cannot open is refused the same way, in a save and in a file saved before.
    const std::string badPort =
        request(setupPort, "POST", "/config?token=" + token, "",
                "password=a-source-secret&adminpassword=an-admin-secret&portbase=99999");
    EXPECT_EQ(badPort.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << badPort;
    EXPECT_NE(badPort.find("\r\n\r\nInvalid port 99999 for `portbase' (a port is 1 to 65535)\n"),
              std::string::npos)
        << badPort;
    EXPECT_FALSE(std::filesystem::exists(server.dir().path() + "/qv_serv.conf"));
    server.dir().writeFile("qv_serv.conf", "password=a-source-secret\nadminpassword=an-admin-secret\n"
                                           "portbase=65535\n");
    const std::string badLegacy = request(setupPort, "POST", "/runserver?token=" + token);
    EXPECT_EQ(badLegacy.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << badLegacy;
    EXPECT_NE(badLegacy.find("Invalid port 65536 for `portlegacy' (a port is 1 to 65535)"), std::string::npos)
        << badLegacy;
    EXPECT_TRUE(server.running());
    std::filesystem::remove(server.dir().path() + "/qv_serv.conf");

    // So is a port another program holds, in a save and in a file saved before; setup mode's own port is no
    // such port, as it is freed when broadcasting starts.
    e2e::heldPort taken;
    const std::string withPorts = "password=a-source-secret&adminpassword=an-admin-secret&srcip=127.0.0.1"
                                  "&dstip=127.0.0.1&portlegacy=" +
                                  std::to_string(server.legacyPort()) + "&portbase=";
    const std::string inUse = "Port " + std::to_string(taken.port()) +
                              " for `portbase' cannot be opened (address already in use)\n";
    const std::string takenSave =
        request(setupPort, "POST", "/config?token=" + token, "", withPorts + std::to_string(taken.port()));
    EXPECT_EQ(takenSave.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << takenSave;
    EXPECT_NE(takenSave.find("\r\n\r\n" + inUse), std::string::npos) << takenSave;
    EXPECT_FALSE(std::filesystem::exists(server.dir().path() + "/qv_serv.conf"));
    server.dir().writeFile("qv_serv.conf", "password=a-source-secret\nadminpassword=an-admin-secret\n"
                                           "dstip=127.0.0.1\nportbase=" +
                                               std::to_string(taken.port()) + "\n");
    const std::string takenRun = request(setupPort, "POST", "/runserver?token=" + token);
    EXPECT_EQ(takenRun.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << takenRun;
    EXPECT_NE(takenRun.find(inUse), std::string::npos) << takenRun;
    EXPECT_TRUE(server.running());
    EXPECT_EQ(request(setupPort, "POST", "/config?token=" + token, "", withPorts + std::to_string(setupPort)),
              emptyOK);
    std::filesystem::remove(server.dir().path() + "/qv_serv.conf");
    EXPECT_NE(request(setupPort, "GET", "/setup?token=" + token).find("qv-setup-token"), std::string::npos)
        << "setup mode did not stay";

    const std::string dir = server.dir().path();
    const std::string settings = "portbase=" + std::to_string(server.basePort()) +
                                 "&portlegacy=" + std::to_string(server.legacyPort()) +
                                 "&srcip=127.0.0.1&dstip=127.0.0.1&password=source-test-secret"
                                 "&adminpassword=admin-test-secret&cpucount=1&logfile=" +
                                 server.logPath() + "&w3clog=" + dir + "/qv_w3c.log&banfile=" + dir +
                                 "/qv_serv.ban&ripfile=" + dir + "/qv_serv.rip";
    EXPECT_EQ(request(setupPort, "POST", "/config?token=" + token, "", settings), emptyOK);
    EXPECT_NE(e2e::readTextFile(dir + "/qv_serv.conf").find("portbase=" + std::to_string(server.basePort())),
              std::string::npos);

    EXPECT_FALSE(waitForOutput(server, std::regex("\\[SETUP\\] Saved settings to qv_serv\\.conf")).empty());

    EXPECT_EQ(request(setupPort, "POST", "/runserver?token=" + token), emptyOK);
    EXPECT_FALSE(
        waitForOutput(server,
                      std::regex("\\[MAIN\\] Stopping setup mode\\. Preparing for broadcasting\\.\\.\\."))
            .empty());
    EXPECT_FALSE(waitForOutput(server, std::regex("Listening for legacy source connections on port " +
                                                  std::to_string(server.legacyPort())))
                     .empty())
        << server.out();
    // The running server answers on the saved port.
    EXPECT_EQ(request(server.basePort(), "GET", "/admin.cgi").rfind("HTTP/1.0 401 Unauthorized", 0), 0u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

} // namespace
