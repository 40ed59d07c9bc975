// The HTTP library's server connection as the upstream of a real qv_serv relay: the test accepts the
// relay's connection itself and slices one library connection over it, whose hand-off action for the
// relay's path answers with an ICY head and then plays the audio; a v1 listener of qv_serv gets it unbroken.
#include "e2e/harness.h"
#include "e2e/streamChecks.h"
#include "httplib/httpServer_SocketListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Must equal the icy-metaint value in the head sent by answerAsIcyUpstream, or the relay would
// take audio bytes for metadata.
constexpr std::size_t interval = 8192;
constexpr std::size_t totalAudio = 512 * 1024; // below the ring size, so the listener is never overrun
// Two whole intervals. It has to stay a multiple of the interval, because the feeder resumes here
// and upstreamBytes starts each call with a full interval of audio.
constexpr std::size_t firstAudio = 16 * 1024;
constexpr std::size_t audioWanted = 160 * 1024;

// The action is a plain function without a context argument, so it leaves its results in these
// globals. The value -1 means that no hand-off has happened yet.
socketOps::tSOCKET handedSocket = -1;
std::string handedPath;

void answerAsIcyUpstream(refPtr<httpServer_RequestEntry> entry, socketOps::tSOCKET s) {
    handedPath = entry->path;
    handedSocket = s;
    // Blocking mode makes later sends wait for the relay to read, which matters for the large
    // remainder sent by the feeder.
    socketOps::setNonblock(s, false);
    e2e::sendAll(s, "ICY 200 OK\r\nicy-name:Library Station\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n"
                    "icy-metaint:8192\r\n\r\n");
}

// The audio from `from` to `to` with an empty metadata block after every interval.
std::string upstreamBytes(const std::string &audio, std::size_t from, std::size_t to) {
    // The single zero byte is a metadata length of zero. From 0 to 16384 this yields two blocks of
    // 8192 + 1 bytes, 16386 in all.
    std::string out;
    for (std::size_t at = from; at < to; at += interval) {
        out += audio.substr(at, interval);
        out += '\0';
    }
    return out;
}

// Matches the name only at the start of a line and in lower case; the value begins after its 12
// characters. Returns 0 when no line matches.
int metaIntervalOf(const std::vector<std::string> &head) {
    for (const std::string &line : head)
        if (line.rfind("icy-metaint:", 0) == 0)
            return std::stoi(line.substr(12));
    return 0;
}

TEST(HttpServerLibrary, HandOffActionFeedsARealRelay) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(upstream, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(upstream, 4), 0);
    // The port was left at zero for bind, so the system picked a free one, which is read back here
    // for the relay URL. The socket already listens before the server starts, so the relay's first
    // attempt can connect.
    ASSERT_EQ(::getsockname(upstream, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    e2e::serverProcess server;
    server.start(
        server.standardConfig("streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" + std::to_string(port) +
                              "/relayed\nrelayreconnecttime=1\nbuffertype=0\nfixedbuffersize=1048576\n"
                              // nothing to list: no directory traffic leaves the machine
                              "publicserver=never\n"));
    pollfd waiting{upstream, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 60000), 1) << server.log();
    const int accepted = ::accept4(upstream, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(upstream);

    httpServer_SocketListener library(socketOps::endpoint("127.0.0.1", port), {}, {});
    library.actions.addHandoffAction("/relayed", &answerAsIcyUpstream, 1);
    // The accepted socket is put straight into the connection list, in its start state, so the
    // library needs no listening socket of its own here.
    library.connections.push_back(
        new httpServer_SocketListener::connection_t(&httpServer_Connection::startState, accepted, library));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The hand-off takes the connection off the list, which ends the loop; the deadline covers a
    // request that never arrives.
    while (!library.connections.empty() && std::chrono::steady_clock::now() < end) {
        std::vector<int> readSockets, writeSockets;
        bool again = false;
        library.serviceConnections(readSockets, writeSockets, again);
        // Only read interest is polled. The 100 ms limit brings the next pass round even when a
        // connection waits for something else.
        std::vector<pollfd> fds;
        for (int fd : readSockets)
            fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
    }
    // Tells a real hand-off from a loop that ended by the deadline or by a dropped connection.
    ASSERT_GE(handedSocket, 0) << server.log();
    EXPECT_EQ(handedPath, "/relayed");

    const std::string audio = e2e::audioPattern(totalAudio);
    ASSERT_TRUE(e2e::sendAll(handedSocket, upstreamBytes(audio, 0, firstAudio)));
    ASSERT_TRUE(server.waitForLog("[RELAY 127.0.0.1:" + std::to_string(port) +
                                  "/relayed sid=1] Connected to Quorvane 1 source relay."))
        << server.log();

    std::vector<std::string> head;
    const int listener = e2e::connectV1Listener(server.basePort(), "Icy-MetaData:1\r\n", head);
    ASSERT_GE(listener, 0) << server.log();
    const int listenerInterval = metaIntervalOf(head);
    // A zero interval would make the loop below read no audio and take audio bytes for metadata
    // lengths.
    ASSERT_GT(listenerInterval, 0);
    // Sending runs beside the reading, since a blocking send of the remaining audio could stall
    // while this thread is not yet draining the listener.
    std::thread feeder([&] { e2e::sendAll(handedSocket, upstreamBytes(audio, firstAudio, totalAudio)); });
    std::string received;
    while (received.size() < audioWanted) {
        const std::string piece = e2e::readUpTo(listener, static_cast<std::size_t>(listenerInterval));
        received += piece;
        if (piece.size() < static_cast<std::size_t>(listenerInterval))
            break;
        // After each interval comes one length byte counting units of 16 bytes: a value of 2 means
        // 32 bytes to discard. The cast keeps values above 127 from turning negative.
        const std::string length = e2e::readUpTo(listener, 1);
        if (length.size() != 1)
            break;
        if (length[0] != 0)
            e2e::readUpTo(listener, 16 * static_cast<unsigned char>(length[0]));
    }
    // Joined before the next ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would terminate the program.
    feeder.join();
    ASSERT_GE(received.size(), audioWanted) << server.log();
    e2e::expectUnbrokenSlice(received, audio, "the relay's listener");
    ::close(listener);
    ::close(handedSocket);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
