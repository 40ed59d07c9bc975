// What the ICY relay reader tests share: a fake ICY upstream on the far end of a socket pair whose near end
// the reader owns (the connector's answered socket), the byte stream of audio with inline metadata blocks as
// an upstream interleaves it, odd-sized writes that cut blocks across reads, and a reader driven as a worker
// drives it. Streams are read through the registry; every test starts with an empty one.
#pragma once

#include "relays/protocol_relay_quorvane.h"
#include "relays/relayTestKit.h"
#include "streams/streamData.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace icyUpstreamKit {

using relayTestKit::plain;
using uniString::utf8;

// One inline block: its length byte, then the text padded with zero bytes to a multiple of 16.
inline std::string metadataBlock(const std::string &text) {
    const std::size_t units = (text.size() + 15) / 16;
    std::string block(1, static_cast<char>(units));
    block += text;
    block.append(units * 16 - text.size(), '\0');
    return block;
}

// Audio as an upstream sends it with icy-metaint `interval`: after every `interval` audio bytes the next of
// `blocks` (an empty block, the single zero byte, once they run out).
inline std::string interleave(const std::string &audio, std::size_t interval,
                              const std::vector<std::string> &blocks) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t at = 0; at < audio.size(); at += interval) {
        out += audio.substr(at, interval);
        if (at + interval <= audio.size())
            out += next < blocks.size() ? blocks[next++] : std::string(1, '\0');
    }
    return out;
}

// Distinct audio bytes, so a metadata byte that slipped into the ring would show.
inline std::string audioBytes(std::size_t count) {
    std::string a(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        a[i] = static_cast<char>('A' + i % 23);
    return a;
}

// The far end of the reader's socket, playing the upstream.
class fakeIcyUpstream {
public:
    fakeIcyUpstream() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        m_near = fds[0];
        m_far = fds[1];
        ::fcntl(m_near, F_SETFL, ::fcntl(m_near, F_GETFL) | O_NONBLOCK);
    }
    ~fakeIcyUpstream() {
        if (m_far >= 0)
            ::close(m_far);
        if (m_near >= 0)
            ::close(m_near);
    }
    fakeIcyUpstream(const fakeIcyUpstream &) = delete;
    fakeIcyUpstream &operator=(const fakeIcyUpstream &) = delete;

    // The reader's end; the reader closes it from then on.
    int takeNear() {
        const int s = m_near;
        m_near = -1;
        return s;
    }
    bool send(const std::string &bytes) { return relayTestKit::fakeUpstream::send(m_far, bytes); }
    void close() {
        ::close(m_far);
        m_far = -1;
    }

private:
    int m_near = -1;
    int m_far = -1;
};

// A reader of stream sid's record with the answer's headers, driven slice by slice.
struct drivenReader {
    drivenReader(fakeIcyUpstream &up, const config::streamConfig &record,
                 const std::map<std::string, std::string> &headers, bool isBackup = false,
                 int expectedBitrate = 0, const std::string &expectedType = "") {
        protocol_relay_quorvane::headers_t h;
        for (const auto &[k, v] : headers)
            h[utf8(k)] = utf8(v);
        driver = std::make_unique<relayTestKit::sliceDriver>(
            new protocol_relay_quorvane(up.takeNear(), record, "127.0.0.1", "127.0.0.1", 8000, "", h,
                                        expectedBitrate, utf8(expectedType), isBackup));
    }

    // Slices while the reader has bytes to read now; returns when it waits for more, waits out its
    // reconnect time, or ends.
    void settle() {
        if (!driver->step())
            return;
        while (!driver->done) {
            const auto &r = driver->last;
            if (r.runSoon) {
                driver->waitAndStep();
                continue;
            }
            if (r.readSockets.empty())
                return;
            pollfd p{*r.readSockets.begin(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return;
            driver->waitAndStep();
        }
    }
    // The upstream's bytes in odd-sized writes, the reader settling after each, so that lengths and blocks
    // are cut across reads.
    void feedOddSized(fakeIcyUpstream &up, const std::string &bytes) {
        static const std::size_t sizes[] = {1, 3, 7, 61, 509, 2039, 5};
        std::size_t at = 0;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t n = std::min(sizes[i % std::size(sizes)], bytes.size() - at);
            ASSERT_TRUE(up.send(bytes.substr(at, n)));
            at += n;
            settle();
        }
    }
    // After an error the reader waits, without sockets, for its failure state.
    bool waitingToFail() const {
        return !driver->done && driver->last.readSockets.empty() && driver->last.writeSockets.empty() &&
               driver->last.timeoutSeconds > 0;
    }

    std::unique_ptr<relayTestKit::sliceDriver> driver;
};

// The stream's facts now (empty when it has none).
inline streamData::streamInfo infoOf(unsigned long sid, streamData::extraInfo *extraOut = nullptr) {
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    if (extraOut)
        *extraOut = extra;
    return info;
}

// Every byte in the stream's v1 ring so far (the tests write less than a ring).
inline std::string v1RingBytes(unsigned long sid) {
    streamData *s = streamData::accessStream(sid);
    if (!s)
        return "<no stream>";
    std::vector<unsigned char> out;
    uint32_t position = 0;
    const uint32_t total = s->getV1Total();
    bool overrun = false;
    while (position != total && !overrun) {
        const std::size_t n = s->copyV1Span(position, total - position, out, overrun);
        if (n == 0)
            break;
        position += static_cast<uint32_t>(n);
    }
    streamData::releaseStream("[test] ", s);
    return std::string(out.begin(), out.end());
}

class readerTest : public relayTestKit::relayTest {
protected:
    void SetUp() override {
        relayTest::SetUp();
        streamDataTestAccess::reset();
    }
    void TearDown() override {
        streamDataTestAccess::reset();
        relayTest::TearDown();
    }
    // Stream 1 relayed from the fake upstream's address, with more configuration lines.
    void configureRelay(const std::string &more = "") {
        configure("streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:8000/\n" + more);
    }
    static std::string prefix(bool isBackup = false) {
        return std::string(isBackup ? "[BACKUP " : "[RELAY ") + "127.0.0.1:8000 sid=1] ";
    }
};

} // namespace icyUpstreamKit
