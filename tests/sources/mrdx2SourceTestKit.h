// One framed encoder over loopback for the framed source tests: the source driven as a worker would, the
// replies it sent, and a fixture that writes the options through a configuration file.
#pragma once

#include "config/config.h"
#include "service/loopbackPair.h"
#include "sources/backupSourceStarter.h"
#include "sources/protocolTestKit.h"
#include "sources/protocol_mrdx2Source.h"
#include "testKit/framedPeer.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <memory>
#include <string>

namespace mrdx2SourceTestKit {

using protocolTestKit::logCapture;
using protocolTestKit::sliceDriver;
using testKit::framedCipherRequest;
using testKit::framedLogin;
using testKit::framedMessage;
using testKit::framedReply;
using uniString::utf8;

inline const std::string prefix = "[SRC 127.0.0.1] ";
inline const std::string prefix1 = "[SRC 127.0.0.1 sid=1] ";
inline const std::string keyAck = framedReply(0x1009, "ACK:plomek");
inline const std::string allow = framedReply(0x1001, "ACK:2.1:Allow");
inline const std::string dataMode = framedReply(0x1004, "ACK:Data transfer mode");

// What the peer has received: at least `wanted` bytes (replies after the first may wait for the peer's
// acknowledgement on the wire; a generous watchdog only stops a hang), then whatever else is already there.
inline std::string drain(int fd, std::size_t wanted) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, out.size() < wanted ? 10000 : 0) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One framed encoder: the loopback pair and the source driven as a worker would, starting from the message
// the sniffer hands over.
struct encoder {
    explicit encoder(const std::string &first = framedCipherRequest()) {
        // Each send leaves at once, so the source can be pumped until it has read it all.
        const int on = 1;
        ::setsockopt(pair.far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sourceSocket = pair.near;
        src = std::make_unique<sliceDriver>(
            new protocol_mrdx2Source(pair.near, utf8("host"), utf8("127.0.0.1"), 40000,
                                     reinterpret_cast<const unsigned char *>(first.data()), first.size()));
        pair.near = -1;
        if (src->step())
            pump();
    }
    void send(const std::string &bytes) {
        pair.writeFar(bytes);
        pump();
    }
    // Slices until the source has read every byte sent and finished its replies, or is done. Bytes still on
    // their way are waited for (a generous watchdog only stops a hang).
    void pump() {
        for (int waits = 0; !src->done && waits < 3000;) {
            const auto &r = src->last;
            int unread = 0, unsent = 0;
            ::ioctl(sourceSocket, FIONREAD, &unread);
            ::ioctl(pair.far, SIOCOUTQ, &unsent);
            if (r.runSoon || !r.writeSockets.empty() || (unread > 0 && !r.readSockets.empty())) {
                src->waitAndStep();
            } else if (unsent > 0 && !r.readSockets.empty()) {
                pollfd p{sourceSocket, POLLIN, 0};
                ::poll(&p, 1, 10);
                ++waits;
            } else {
                return;
            }
        }
    }
    std::string received(std::size_t wanted = 0) { return drain(pair.far, wanted); }
    // Cipher exchange and login for the stream with the given password, each reply read.
    std::string logIn(const std::string &sid = "1", const std::string &password = "secret") {
        send(framedLogin(sid, "dj", password));
        return received(allow.size());
    }
    // Logged in, the setup messages sent and the stream on standby, every reply read: the data phase follows.
    std::string standBy(const std::string &setup = "", std::size_t setupReplyBytes = 0) {
        std::string replies = logIn();
        send(setup + framedMessage(0x1004, ""));
        return replies + received(setupReplyBytes + dataMode.size());
    }

    loopbackPair pair;
    int sourceSocket = -1; // owned by the source
    std::unique_ptr<sliceDriver> src;
};

class mrdx2SourceTest : public ::testing::Test {
protected:
    void SetUp() override { set("password", "secret"); }
    void TearDown() override {
        backupSourceStarter::install(nullptr);
        globalConfig().clearAll();
    }
    // Per-stream keys take their _N index only from a configuration file, so every option goes through one.
    void set(const std::string &key, const std::string &value) {
        m_configText += key + "=" + value + "\n";
        const std::string path = m_folder.write("qv_serv.conf", m_configText);
        ASSERT_TRUE(globalConfig().load(utf8(path), true));
    }
    logCapture log;
    testKit::tempDir m_folder{"qv_mrdx2"};
    std::string m_configText;
};

} // namespace mrdx2SourceTestKit
