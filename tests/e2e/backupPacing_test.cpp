// The backup file at the stream's pace on the real qv_serv. A listener that has caught up with its source
// when the source leaves gets the backup file after a start no larger than a live join's (a quarter of the
// ring), then at the stream's bitrate, or the file's own frame rate when the stream names none: over 10 s at
// most 14 s of audio and more than 5 s. When a source returns, its audio reaches the listener, which is then
// no more than that start ahead of real time. The bounds are rates over seconds, far from what a loaded
// machine could push them to; the one wait with a deadline (the returning source's audio) has a wide margin.
#include "e2e/harness.h"
#include "e2e/listenerReaders.h"
#include "e2e/streamChecks.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace e2e;

namespace {

using clock_t_ = std::chrono::steady_clock;

constexpr std::size_t ringBytes = 131072; // fixedbuffersize: a live join starts a quarter of it behind
constexpr std::size_t joinStart = ringBytes / 4;
constexpr std::size_t backupFileBytes = 200000;
constexpr unsigned metaInterval = 8192;
constexpr int returnMarginMs = 5000; // for "within a second"; wide enough for a loaded machine

double secondsSince(clock_t_::time_point t) {
    return std::chrono::duration<double>(clock_t_::now() - t).count();
}

// MPEG-1 layer III frames at 48 kHz (no padding: every frame is 144 * bitrate / 48 bytes) filling about
// `bytes`; the bodies are text, so no tag marker and no stray frame sync.
std::string mpegFrames(unsigned kbps, std::size_t bytes) {
    const unsigned char rateIndex = kbps == 320 ? 14 : kbps == 128 ? 9 : kbps == 64 ? 5 : 0;
    const std::size_t frameBytes = 144 * kbps / 48;
    std::string out, body;
    for (int i = 0; body.size() < bytes; ++i)
        body += "backup-" + std::to_string(i) + ";";
    for (std::size_t at = 0; out.size() + frameBytes <= bytes; at += frameBytes - 4) {
        out += '\xFF';
        out += '\xFB';
        out += static_cast<char>((rateIndex << 4) | (1 << 2));
        out += '\x00';
        out += body.substr(at, frameBytes - 4);
    }
    return out;
}

// How many bytes from `from` on repeat the file from its start, loop after loop.
std::size_t fileLoopLength(const std::string &audio, std::size_t from, const std::string &file) {
    std::size_t n = 0;
    while (from + n < audio.size() && audio[from + n] == file[n % file.size()])
        ++n;
    return n;
}

// An ICY source with the e2e encoder's head, less its icy-br line when the stream is to name no bitrate.
int connectSource(int port, bool namesBitrate) {
    if (namesBitrate)
        return connectIcySource(port, "pass");
    std::string head = encoderIcyHead;
    const std::string rateLine = "icy-br:128\r\n";
    head.erase(head.find(rateLine), rateLine.size());
    return connectIcySourceWithHead(port, "pass", head);
}

void startServer(serverProcess &server, const std::string &backupPath) {
    server.start(server.standardConfig(
        "password=pass\ncpucount=2\nbuffertype=0\nfixedbuffersize=" + std::to_string(ringBytes) +
        "\nmetainterval=" + std::to_string(metaInterval) +
        "\nautodumptime=120\nautodumpusers=0\nbackupfile=" + backupPath + "\n"));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
}

struct pacingCase {
    bool framedListener;
    bool streamNamesBitrate; // icy-br:128, which wins over the file's frames; without it they set the pace
    unsigned fileKbps;       // what the file's frame headers say
    unsigned paceKbps;       // what the listener must hear
};

class BackupPacing : public ::testing::TestWithParam<pacingCase> {};

} // namespace

TEST_P(BackupPacing, FilePlaysAtTheStreamsRateAndGivesWayWhenTheSourceReturns) {
    const pacingCase c = GetParam();
    serverProcess server;
    const std::string backup = mpegFrames(c.fileKbps, backupFileBytes);
    ASSERT_NO_FATAL_FAILURE(startServer(server, server.dir().writeFile("backup.mp3", backup)));
    const std::size_t rate = c.paceKbps * 1000 / 8; // bytes per second of audio

    const std::string live = audioPattern(3 * 8192);
    int source = connectSource(server.legacyPort(), c.streamNamesBitrate);
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, live.substr(0, 4096)));
    int fd;
    if (c.framedListener) {
        fd = connectV2Listener(server.basePort());
    } else {
        std::vector<std::string> head;
        fd = connectV1Listener(server.basePort(), "Icy-MetaData:1\r\n", head);
    }
    ASSERT_GE(fd, 0) << server.log();
    ASSERT_TRUE(sendAll(source, live.substr(4096)));

    icyReader icy{metaInterval};
    framedReader framed;
    std::string &audio = c.framedListener ? framed.audio : icy.audio;
    const auto take = [&](const char *p, std::size_t n) {
        if (c.framedListener)
            framed.feed(p, n);
        else
            icy.feed(p, n);
    };
    const auto contains = [&](const std::string &tail, std::size_t from) {
        return audio.find(tail, from) != std::string::npos;
    };

    // Caught up: the source's last bytes are here, and nothing more is coming from it.
    const std::string liveTail = live.substr(live.size() - 256);
    const auto liveCame = [&] { return contains(liveTail, 0); };
    ASSERT_TRUE(readFor(fd, clock_t_::now() + std::chrono::seconds(30), take, liveCame)) << server.log();
    ASSERT_TRUE(contains(liveTail, 0)) << "the live audio never arrived\n" << server.log();
    const std::size_t backupStart = audio.find(liveTail) + liveTail.size();

    close(source);
    const auto lost = clock_t_::now();
    // Reading stops early once far too much has come: a server sending at line rate must not fill memory.
    const std::size_t tooMuch = 16 * rate;
    const auto tooMuchCame = [&] { return audio.size() - backupStart > tooMuch; };
    ASSERT_TRUE(readFor(fd, lost + std::chrono::seconds(10), take, tooMuchCame)) << server.log();
    const std::size_t inTenSeconds = fileLoopLength(audio, backupStart, backup);
    EXPECT_EQ(inTenSeconds, audio.size() - backupStart) << "not the backup file from its start, in a loop";
    EXPECT_GT(inTenSeconds, 5 * rate) << "less than 5 s of audio in 10 s";
    EXPECT_LE(inTenSeconds, 14 * rate) << "more than 14 s of audio in 10 s";

    // A source returns with audio of its own: the listener is back on live audio at once.
    const std::string marker = audioPattern(6 * 8192).substr(3 * 8192);
    source = connectSource(server.legacyPort(), c.streamNamesBitrate);
    ASSERT_GE(source, 0) << server.log();
    const std::size_t before = audio.size();
    ASSERT_TRUE(sendAll(source, marker));
    const std::string markerTail = marker.substr(marker.size() - 256);
    readFor(fd, clock_t_::now() + std::chrono::milliseconds(returnMarginMs), take,
            [&] { return contains(markerTail, before) || audio.size() - before > tooMuch; });
    EXPECT_TRUE(contains(markerTail, before))
        << "the returning source's audio did not come within " << returnMarginMs << " ms\n"
        << server.log();
    const double away = secondsSince(lost);
    const std::size_t backupBytes = fileLoopLength(audio, backupStart, backup);
    EXPECT_LE(static_cast<double>(backupBytes), joinStart + rate * away + rate)
        << "more than a live join's start of backup audio ahead of real time (" << away << " s away)";

    if (!c.framedListener) {
        EXPECT_FALSE(icy.bad) << "a metadata block out of place or malformed";
        // The live stream has no title (the byte 0); the backup's empty title comes once it plays.
        bool sawBackupTitle = false;
        for (const std::string &t : icy.texts)
            sawBackupTitle |= t == "StreamTitle='';";
        EXPECT_TRUE(sawBackupTitle);
    } else {
        EXPECT_FALSE(framed.bad) << "a byte outside a whole framed message";
    }
    close(fd);
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(ListenerKinds, BackupPacing,
                         // A 320 kbit/s file on a 128 kbit/s stream plays at 128; a 64 kbit/s file on a
                         // stream that names no bitrate at 64 (not at any default).
                         ::testing::Values(pacingCase{false, true, 320, 128},
                                           pacingCase{false, false, 64, 64}, pacingCase{true, true, 320, 128},
                                           pacingCase{true, false, 64, 64}),
                         [](const ::testing::TestParamInfo<pacingCase> &info) {
                             return std::string(info.param.framedListener ? "V2" : "V1") +
                                    (info.param.streamNamesBitrate ? "AtStreamBitrate"
                                                                   : "AtFileFrameBitrate");
                         });
