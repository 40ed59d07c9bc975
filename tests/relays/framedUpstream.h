// A fake framed upstream for the framed relay reader tests: the reader gets one end of a loopback pair with
// a response head (as the connector hands them over), the test writes framed messages on the other end in
// any slicing, and reads back what the reader sent (its NAKs). The reader is driven as a worker would until
// it has taken every byte sent; generous watchdogs only stop a hang.
#pragma once

#include "relays/protocol_relay_mrdx.h"
#include "service/loopbackPair.h"
#include "sources/protocolTestKit.h"
#include "testKit/framedPeer.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <map>
#include <memory>
#include <string>

namespace relayTestKit {

// The head a framed upstream of this product answers a relay with, by lower-case name.
inline std::map<std::string, std::string> framedHead() {
    return {{"content-type", "misc/meridax"},
            {"server", "Meridax/2.1 Quorvane vTest/linux"},
            {"icy-pub", "1"},
            {"meridax-sid", "1"},
            {"meridax-bitrate", "128000"},
            {"meridax-title", "Example Radio"},
            {"meridax-genre", "Rock"},
            {"meridax-url", "http://example.org/"},
            {"meridax-max-msg", "16377"},
            {"meridax-class-type", "7000"}};
}

// One metadata fragment: id, count and index in front of the data.
inline std::string framedFragment(uint16_t type, uint16_t id, uint16_t count, uint16_t index,
                                  const std::string &data) {
    std::string h;
    for (uint16_t v : {id, count, index}) {
        h += static_cast<char>(v >> 8);
        h += static_cast<char>(v & 0xFF);
    }
    return testKit::framedMessage(type, h + data);
}

struct framedUpstream {
    static constexpr int port = 8000;

    framedUpstream(const config::streamConfig &record, const std::map<std::string, std::string> &head,
                   int expectedBitrate = 0, const std::string &expectedType = "", bool isBackup = false) {
        const int on = 1;
        ::setsockopt(pair.far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        readerSocket = pair.near;
        protocol_relay_mrdx::headers_t headers;
        for (const auto &[k, v] : head)
            headers[uniString::utf8(k)] = uniString::utf8(v);
        reader = std::make_unique<protocolTestKit::sliceDriver>(
            protocol_relay_mrdx::make(pair.near, record, "127.0.0.1", "127.0.0.1", port, "", headers,
                                      expectedBitrate, uniString::utf8(expectedType), isBackup));
        pair.near = -1;
        if (reader->step())
            pump();
    }

    // The bytes in writes of at most `chunk` bytes (0: one write), the reader pumped after each.
    void send(const std::string &bytes, std::size_t chunk = 0) {
        if (chunk == 0)
            chunk = bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            pair.writeFar(bytes.substr(at, chunk));
            pump();
        }
    }
    // Slices while the reader has bytes to take or a reply to send.
    void pump() {
        for (int waits = 0; !reader->done && waits < 3000;) {
            const auto &r = reader->last;
            int unread = 0, unsent = 0;
            ::ioctl(readerSocket, FIONREAD, &unread);
            ::ioctl(pair.far, SIOCOUTQ, &unsent);
            if (r.runSoon || !r.writeSockets.empty() || (unread > 0 && !r.readSockets.empty())) {
                reader->waitAndStep();
            } else if (unsent > 0 && !r.readSockets.empty()) {
                pollfd p{readerSocket, POLLIN, 0};
                ::poll(&p, 1, 10);
                ++waits;
            } else {
                return;
            }
        }
    }
    // The upstream goes away; the reader sees it at its next slice.
    void close() {
        pair.closeFar();
        for (int passes = 0; passes < 1000 && !reader->done && !waitingToFail(); ++passes)
            reader->waitAndStep();
    }
    // After a failure the result asks only for a time-out; the next pass runs the failure state.
    bool waitingToFail() const {
        return !reader->done && reader->last.readSockets.empty() && reader->last.writeSockets.empty() &&
               (reader->last.timeoutSeconds > 0 || reader->last.timeoutMicroseconds > 0);
    }
    void nextPass() { reader->step(); }

    // What the reader has sent: at least `wanted` bytes, then whatever else is there.
    std::string received(std::size_t wanted = 0) {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{pair.far, POLLIN, 0};
            if (::poll(&p, 1, out.size() < wanted ? 10000 : 0) <= 0)
                break;
            const ssize_t n = ::recv(pair.far, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    loopbackPair pair;
    int readerSocket = -1; // owned by the reader
    std::unique_ptr<protocolTestKit::sliceDriver> reader;
};

} // namespace relayTestKit
