// What the relay connector tests share: a fake upstream (relays/fakeUpstream.h), the configuration a test
// writes, a relay driven as a worker would (protocolTestKit::sliceDriver) until it waits for the upstream,
// and stand-ins for the stream readers and the backup starter that record what they were handed.
#pragma once

#include "config/config.h"
#include "relays/fakeUpstream.h"
#include "relays/protocol_relay.h"
#include "relays/relayReaders.h"
#include "service/serverInfo.h"
#include "sources/backupSourceStarter.h"
#include "sources/protocolTestKit.h"
#include "streams/streamData.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace relayTestKit {

using protocolTestKit::plain;
using protocolTestKit::sliceDriver;
using uniString::utf8;

// The ten arguments a reader was made with, and which kind it was.
struct madeReader {
    std::string kind; // "icy" or "framed"
    int socket = -1;
    unsigned long streamID = 0;
    std::string host, address, path;
    int port = 0;
    std::map<std::string, std::string> headers;
    int expectedBitrate = -1;
    std::string expectedContentType;
    bool isBackup = true;
};
inline std::vector<madeReader> &readersMade() {
    static std::vector<madeReader> made;
    return made;
}

struct startedBackup {
    unsigned long streamID;
    std::string relayURL, backupURL;
    int bitrate;
    std::string contentType;
};
inline std::vector<startedBackup> &backupsStarted() {
    static std::vector<startedBackup> started;
    return started;
}

// Owns the handed socket as a reader would; no worker takes it in these tests, so it is deleted at once.
class heldSocket : public runnable {
public:
    explicit heldSocket(int s) : m_s(s) {}
    ~heldSocket() override { ::close(m_s); }
    timeSliceResult timeSlice() override { return {}; }
    uniString::utf8 name() const override { return "heldSocket"; }

private:
    int m_s;
};

template <const char *Kind>
runnable *recordReader(socketOps::tSOCKET s, const config::streamConfig &config, const utf8 &host,
                       const utf8 &address, int port, const utf8 &path,
                       const relayReaders::headers_t &headers, int bitrate, const utf8 &contentType,
                       bool isBackup) {
    madeReader m;
    m.kind = Kind;
    m.socket = s;
    m.streamID = config.streamID;
    m.host = plain(host);
    m.address = plain(address);
    m.port = port;
    m.path = plain(path);
    for (const auto &[k, v] : headers)
        m.headers[plain(k)] = plain(v);
    m.expectedBitrate = bitrate;
    m.expectedContentType = plain(contentType);
    m.isBackup = isBackup;
    readersMade().push_back(m);
    return new heldSocket(s);
}
inline constexpr char icyKind[] = "icy";
inline constexpr char framedKind[] = "framed";

inline void recordBackup(const config::streamConfig &record, int bitrate, const utf8 &contentType) {
    backupsStarted().push_back({record.streamID, plain(record.relayURL.url), plain(record.backupURL.url),
                                bitrate, plain(contentType)});
}

// The request a relay sends for a path and host, byte for byte.
inline std::string expectedRequest(const std::string &path, const std::string &host = "127.0.0.1") {
    return "GET " + path + " HTTP/1.1\r\nHost:" + host + "\r\nUser-Agent:" + plain(serverIdent) +
           " Relay\r\nMeridax transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n";
}

// The descriptor a connector waits on while its lookup runs (an eventfd), not a socket.
inline bool isLookupSignal(int fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[eventfd]";
}

// One relay under test and the loop that drives it until it waits for its upstream.
struct drivenRelay {
    explicit drivenRelay(const config::streamConfig &record, int restoring = 0)
        : driver(std::make_unique<sliceDriver>(new protocol_relay(record, restoring))) {}
    // Any other connector (protocol_backup), driven the same way.
    explicit drivenRelay(runnable *connector) : driver(std::make_unique<sliceDriver>(connector)) {}

    // Slices while the relay has work it can do now: sending, connecting, or bytes to read. Returns when it
    // waits for bytes that have not come, waits out its reconnect time, or ends.
    void settle() {
        if (!driver->step())
            return;
        while (!driver->done) {
            const auto &r = driver->last;
            if (r.writeSockets.empty() && !r.runSoon) {
                if (r.readSockets.empty())
                    return;
                // A host-name lookup answers from the resolver's threads: its answer is waited for.
                const int fd = *r.readSockets.begin();
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, isLookupSignal(fd) ? 30000 : 0) <= 0)
                    return;
            }
            driver->waitAndStep();
        }
    }
    // After a failure the relay waits out relayreconnecttime; with a wait of 0 the next slice goes on.
    void retryNow() { settle(); }
    bool waitingToReconnect() const {
        return !driver->done && driver->last.readSockets.empty() && driver->last.writeSockets.empty() &&
               driver->last.timeoutSeconds > 0;
    }

    std::unique_ptr<sliceDriver> driver;
};

class relayTest : public ::testing::Test {
protected:
    void SetUp() override {
        initServerIdent();
        readersMade().clear();
        backupsStarted().clear();
        relayReaders::install({&recordReader<icyKind>, &recordReader<framedKind>});
        backupSourceStarter::install(&recordBackup);
        for (unsigned long sid = 1; sid <= 4; ++sid)
            streamData::setRelayStatus(sid, 0);
    }
    void TearDown() override {
        relayReaders::install({});
        backupSourceStarter::install(nullptr);
        globalConfig().clearAll();
    }
    // Lines of a configuration file; retried failures are retried at once unless a test says otherwise.
    void configure(const std::string &text) {
        const std::string path = m_folder.write("qv_serv.conf", "relayreconnecttime=0\n" + text);
        ASSERT_TRUE(globalConfig().load(utf8(path), true));
    }
    static config::streamConfig record(unsigned long sid) {
        const auto all = globalConfig().getStreamConfigs(true);
        const auto it = all.find(sid);
        if (it == all.end())
            throw std::runtime_error("no stream record");
        return it->second;
    }
    static int relayStatus(unsigned long sid) {
        bool notFound = false;
        return streamData::getRelayStatus(sid, notFound);
    }
    // The log prefix of a relay of stream sid at the fake upstream.
    static std::string prefixOf(const fakeUpstream &up, const std::string &path, unsigned long sid) {
        return "[RELAY 127.0.0.1:" + std::to_string(up.port()) + (path == "/" ? "" : path) +
               " sid=" + std::to_string(sid) + "] ";
    }
    // The upstream takes the relay's connection, checks nothing, and answers.
    static std::string answer(fakeUpstream &up, const std::string &reply) {
        const int fd = up.acceptNext();
        if (fd < 0)
            return "";
        const std::string head = fakeUpstream::readHead(fd);
        fakeUpstream::send(fd, reply);
        ::close(fd);
        return head;
    }

    protocolTestKit::logCapture log;
    testKit::tempDir m_folder{"qv_relay"};
};

} // namespace relayTestKit
