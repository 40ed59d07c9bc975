// Ogg streams for listeners who join late, on the real qv_serv with encoder-made Ogg Opus and Ogg Vorbis
// (tests/e2e/data, made by makeOggFixtures.sh). An ICY source sends each chain's header pages once, then
// its audio pages again and again (granule and sequence carried on), paced by a listener that hears it all
// from the first byte. Listeners that join long after the header pages left the 128 KiB ring, and again
// inside a second chain, must get that chain's header pages first and then whole pages of the live stream:
// v1 without and with Icy-MetaData, and v2. A listener back from the backup file gets the live chain's
// header pages before live pages. ffmpeg must decode what each one got without a complaint.
#include "e2e/browserChecks.h"
#include "e2e/harness.h"
#include "e2e/listenerReaders.h"
#include "e2e/listenerThread.h"
#include "e2e/streamChecks.h"
#include "relays/fakeUpstream.h"
#include "testKit/oggPages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace e2e;
using testKit::oggPagesOf;
using testKit::oggPageView;

namespace {

constexpr std::size_t ringBytes = 131072;
constexpr std::size_t chainBytes = 300000; // more than twice the ring
constexpr std::size_t metaInterval = 256;  // so blocks fall among header pages too
constexpr int oggDataType = 0x8004;        // framed data messages of an audio/ogg stream

// ffmpeg decodes the test's Ogg; a developer without it gets a skip, CI (where make test installs it) a
// failure.
bool ffmpegPresent() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }
#define QV_NEEDS_FFMPEG()                                                                                    \
    QV_NEEDS_TOOL(ffmpegPresent(), "ffmpeg is missing (make test installs it)",                              \
                  "ffmpeg is not installed (scripts/install-deps.sh)")

// ffmpeg's complaints about decoding bytes as Ogg, empty when it decoded them cleanly. They come through a
// pipe, as a player gets a stream: read as a file, ffmpeg looks at its end for the length and trips over a
// later chain there.
std::string ffmpegComplaints(const tempDir &dir, const std::string &name, const std::string &bytes) {
    const std::string in = dir.writeFile(name + ".ogg", bytes);
    const std::string err = dir.path() + "/" + name + ".err";
    const int status =
        std::system(("ffmpeg -v error -i pipe:0 -f null - <'" + in + "' 2>'" + err + "'").c_str());
    std::string complaints = readTextFile(err);
    if (status != 0)
        complaints += "(exit status " + std::to_string(status) + ")";
    return complaints;
}

struct chain {
    std::vector<std::string> headers; // its pages up to the first with a positive granule position
    std::vector<std::string> audio;   // the rest, less the page that ends the stream
};

// The chains of an Ogg file, in order.
std::vector<chain> chainsOf(const std::string &file) {
    std::vector<chain> chains;
    std::size_t end = 0;
    for (const oggPageView &p : oggPagesOf(file, &end)) {
        const std::string bytes = file.substr(p.start, p.size);
        if (p.headerType & testKit::oggBegins)
            chains.emplace_back();
        if (chains.back().audio.empty() && p.granule <= 0)
            chains.back().headers.push_back(bytes);
        else if (!(p.headerType & testKit::oggEnds))
            chains.back().audio.push_back(bytes);
    }
    EXPECT_EQ(end, file.size()) << "the fixture is not whole Ogg pages";
    return chains;
}

std::vector<chain> fixtureChains(const std::string &name) {
    return chainsOf(readTextFile(std::string(QV_TEST_DATA) + "/" + name));
}

// A v1 listener that hears the stream from its first byte (it joins before any audio), read by a thread;
// null when it could not connect.
std::unique_ptr<listenerThread> listenerFromFirstByte(const serverProcess &server) {
    std::vector<std::string> head;
    const int fd = connectV1Listener(server.basePort(), "", head);
    return fd < 0 ? nullptr : std::make_unique<listenerThread>(fd);
}

// A chain as a long stream: its header pages, then its audio pages over and over until at least `bytes`,
// each page's granule and sequence carried on and its checksum made anew.
std::vector<std::string> longChain(const chain &c, std::size_t bytes) {
    std::vector<std::string> pages = c.headers;
    // One loop lasts from the first audio page's granule to the last's, and one page's worth more.
    const auto granule = [](const std::string &page) {
        return static_cast<int64_t>(testKit::getLE(page, 6, 8));
    };
    const int64_t span =
        granule(c.audio.back()) - granule(c.audio.front()) + (granule(c.audio[1]) - granule(c.audio[0]));
    const uint32_t firstSequence = static_cast<uint32_t>(testKit::getLE(c.audio.front(), 18, 4));
    std::size_t total = 0;
    uint32_t sequence = firstSequence;
    for (int64_t loop = 0; total < bytes; ++loop) {
        for (std::string page : c.audio) {
            testKit::putLE(page, 6, testKit::getLE(page, 6, 8) + static_cast<uint64_t>(loop * span), 8);
            testKit::putLE(page, 18, sequence++, 4);
            testKit::sealOggPage(page);
            total += page.size();
            pages.push_back(page);
        }
    }
    // The last page ends the stream, as an encoder's does before its next chain.
    pages.back()[5] = static_cast<char>(pages.back()[5] | testKit::oggEnds);
    testKit::sealOggPage(pages.back());
    return pages;
}

std::string joined(const std::vector<std::string> &pages, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::string out;
    for (std::size_t i = from; i < std::min(to, pages.size()); ++i)
        out += pages[i];
    return out;
}

// An ICY encoder of an Ogg stream: the e2e encoder's head with this content type and bitrate.
int connectOggSource(int port, const std::string &contentType) {
    std::string head = encoderIcyHead;
    head.replace(head.find("audio/mpeg"), 10, contentType);
    head.replace(head.find("icy-br:128"), 10, "icy-br:24");
    return connectIcySourceWithHead(port, "pass", head);
}

// Sends bytes in small writes, never more than a third of the ring ahead of what the pacing listener has
// heard (it heard everything from the first byte, so its count is the server's).
void sendPaced(int source, const std::string &bytes, listenerThread &pace, std::size_t &sent) {
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        ASSERT_TRUE(waitUntil([&] { return pace.size() + ringBytes / 3 >= sent; })) << "the stream stalled";
        const std::string piece = bytes.substr(at, 4096);
        ASSERT_TRUE(sendAll(source, piece));
        sent += piece.size();
    }
}

void startServer(serverProcess &server, const std::string &extra = "") {
    server.start(server.standardConfig(
        "password=pass\ncpucount=2\nbuffertype=0\nfixedbuffersize=" + std::to_string(ringBytes) +
        "\nmetainterval=" + std::to_string(metaInterval) + "\n" + extra));
    ASSERT_TRUE(server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                                  std::to_string(server.legacyPort())))
        << server.log();
}

// What a listener must hear first: a beginning-of-stream page of serial, header pages whose packets hold
// marks in this order, then a page with a positive granule position.
struct expectedChain {
    uint32_t serial;
    std::vector<std::string> marks;
};

const expectedChain opusOne{1001, {"OpusHead", "OpusTags", "Chain one"}};
const expectedChain opusTwo{2002, {"OpusHead", "OpusTags", "Chain two"}};
const expectedChain vorbisOne{3003, {"\x01vorbis", "\x03vorbis", "Vorbis one", "\x05vorbis"}};

// Checks that audio is whole pages from its first byte on, beginning with the chain's header pages, and that
// the pages after them are the source's own bytes. Returns the whole pages.
std::string expectChainStart(const std::string &what, const std::string &audio, const expectedChain &c,
                             const std::string &sent) {
    std::size_t end = 0;
    const std::vector<oggPageView> pages = oggPagesOf(audio, &end);
    EXPECT_GE(pages.size(), 4u) << what << ": does not begin with whole Ogg pages: "
                                << audio.substr(0, std::min<std::size_t>(audio.size(), 40));
    if (pages.size() < 4)
        return "";
    EXPECT_TRUE(pages[0].headerType & testKit::oggBegins) << what << ": first page begins no stream";
    std::string headerPackets;
    std::size_t h = 0;
    for (; h < pages.size() && pages[h].granule <= 0; ++h) {
        EXPECT_EQ(pages[h].serial, c.serial) << what << ": header page " << h << " of another stream";
        headerPackets += pages[h].body;
    }
    std::size_t at = 0;
    for (const std::string &mark : c.marks) {
        at = headerPackets.find(mark, at);
        EXPECT_NE(at, std::string::npos) << what << ": the header pages lack " << mark << " (in its place)";
        if (at == std::string::npos)
            return "";
    }
    EXPECT_LT(h, pages.size()) << what << ": no audio page after the headers";
    for (const oggPageView &p : pages)
        EXPECT_TRUE(p.checksumOk) << what << ": page at " << p.start << " with a wrong checksum";
    if (h < pages.size()) {
        EXPECT_NE(sent.find(audio.substr(pages[h].start, end - pages[h].start)), std::string::npos)
            << what << ": the pages after the headers are not the source's";
    }
    return audio.substr(0, end);
}

// Three listeners joining at once: v1, v1 with Icy-MetaData, v2.
struct joiners {
    std::unique_ptr<listenerThread> plain, withMetadata, framed;
    std::size_t metaint = 0;
    int framedType = oggDataType;
};

void join(serverProcess &server, joiners &j) {
    std::vector<std::string> head;
    int fd = connectV1Listener(server.basePort(), "", head);
    ASSERT_GE(fd, 0) << server.log();
    j.plain = std::make_unique<listenerThread>(fd);
    fd = connectV1Listener(server.basePort(), "Icy-MetaData:1\r\n", head);
    ASSERT_GE(fd, 0) << server.log();
    j.withMetadata = std::make_unique<listenerThread>(fd);
    for (const std::string &line : head)
        if (line.rfind("icy-metaint:", 0) == 0)
            j.metaint = std::stoul(line.substr(12));
    ASSERT_EQ(j.metaint, metaInterval);
    fd = connectV2Listener(server.basePort());
    ASSERT_GE(fd, 0) << server.log();
    j.framed = std::make_unique<listenerThread>(fd);
    // Once bytes come, each has taken its place in the ring: more audio may follow.
    for (listenerThread *l : {j.plain.get(), j.withMetadata.get(), j.framed.get()})
        ASSERT_TRUE(waitUntil([&] { return l->size() > 0; })) << server.log();
}

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each listener's audio, once the source's last bytes have reached all three.
void expectJoiners(serverProcess &server, joiners &j, const std::string &sent, const expectedChain &c,
                   const std::string &name) {
    const std::string tail = sent.substr(sent.size() - 256);
    std::string plain;
    icyReader icy{j.metaint};
    framedReader framed;
    framed.dataType = j.framedType;
    const auto take = [&] {
        plain = j.plain->got();
        icy = icyReader{j.metaint};
        const std::string withMetadata = j.withMetadata->got();
        icy.feed(withMetadata.data(), withMetadata.size());
        framed = framedReader{};
        framed.dataType = j.framedType;
        const std::string framedBytes = j.framed->got();
        framed.feed(framedBytes.data(), framedBytes.size());
        return endsWith(plain, tail) && endsWith(icy.audio, tail) && endsWith(framed.audio, tail);
    };
    ASSERT_TRUE(waitUntil(take)) << name << ": the source's last bytes never came\n" << server.log();
    EXPECT_FALSE(icy.bad) << name << ": a metadata block out of place";
    EXPECT_FALSE(framed.bad) << name << ": a byte outside a whole framed message";

    const std::vector<std::pair<std::string, std::string>> replies{
        {name + " v1", plain}, {name + " v1 with metadata", icy.audio}, {name + " v2", framed.audio}};
    for (const auto &[what, audio] : replies) {
        const std::string whole = expectChainStart(what, audio, c, sent);
        if (!whole.empty()) {
            EXPECT_EQ(ffmpegComplaints(server.dir(), "decode", whole), "") << what;
        }
    }
}

// What one run heard: an audio/ogg source sends `sent`, paced by a listener from the first byte (which hears
// `paceAhead` more: the intro file); a second listener joins 20000 bytes before the end (its place in the
// ring taken once it has more than paceAhead bytes) and reads until the source's last bytes have come.
struct lateRun {
    std::string paced;
    std::string late;
};

void runWithLateListener(serverProcess &server, const std::string &sent, std::size_t paceAhead,
                         lateRun &out) {
    const int source = connectOggSource(server.legacyPort(), "audio/ogg");
    ASSERT_GE(source, 0) << server.log();
    const std::unique_ptr<listenerThread> pace = listenerFromFirstByte(server);
    ASSERT_TRUE(pace) << server.log();
    std::size_t count = 0;
    ASSERT_NO_FATAL_FAILURE(sendPaced(source, sent.substr(0, sent.size() - 20000), *pace, count));
    ASSERT_TRUE(waitUntil([&] { return pace->size() >= paceAhead + count; })) << server.log();
    const std::unique_ptr<listenerThread> late = listenerFromFirstByte(server);
    ASSERT_TRUE(late) << server.log();
    ASSERT_TRUE(waitUntil([&] { return late->size() > paceAhead; })) << server.log();
    ASSERT_NO_FATAL_FAILURE(sendPaced(source, sent.substr(count), *pace, count));
    const std::string tail = sent.substr(sent.size() - 256);
    ASSERT_TRUE(waitUntil([&] {
        return pace->size() >= paceAhead + sent.size() && endsWith(late->got(), tail);
    })) << server.log();
    out.paced = pace->got();
    out.late = late->got();
    close(source);
}

} // namespace

TEST(OggStreams, LateJoinersOfTwoChainedOpusStreamsGetTheirChainsHeadersThenWholePages) {
    QV_NEEDS_FFMPEG();
    const std::vector<chain> chains = fixtureChains("opusChained.ogg");
    ASSERT_EQ(chains.size(), 2u);
    const std::string one = joined(longChain(chains[0], chainBytes));
    const std::string two = joined(longChain(chains[1], chainBytes + 20000));
    const std::size_t early = 3 * 4096;          // inside chain two, its first page still in the ring
    const std::size_t late = two.size() - 20000; // chain two's header pages left the ring too

    serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    const int source = connectOggSource(server.legacyPort(), "audio/ogg");
    ASSERT_GE(source, 0) << server.log();
    const std::unique_ptr<listenerThread> paceListener = listenerFromFirstByte(server);
    ASSERT_TRUE(paceListener) << server.log();
    listenerThread &pace = *paceListener;

    std::string sent;
    std::size_t count = 0;
    ASSERT_NO_FATAL_FAILURE(sendPaced(source, one, pace, count));
    sent += one;
    ASSERT_TRUE(waitUntil([&] { return pace.size() >= sent.size(); })) << server.log();
    joiners late1; // chain one's header pages left the ring long ago
    ASSERT_NO_FATAL_FAILURE(join(server, late1));

    ASSERT_NO_FATAL_FAILURE(sendPaced(source, two.substr(0, early), pace, count));
    sent += two.substr(0, early);
    ASSERT_TRUE(waitUntil([&] { return pace.size() >= sent.size(); })) << server.log();
    joiners late2;
    ASSERT_NO_FATAL_FAILURE(join(server, late2));

    ASSERT_NO_FATAL_FAILURE(sendPaced(source, two.substr(early, late - early), pace, count));
    sent += two.substr(early, late - early);
    ASSERT_TRUE(waitUntil([&] { return pace.size() >= sent.size(); })) << server.log();
    joiners late3;
    ASSERT_NO_FATAL_FAILURE(join(server, late3));
    // A little more, so the last ones have a few pages after their burst.
    ASSERT_NO_FATAL_FAILURE(sendPaced(source, two.substr(late), pace, count));
    sent += two.substr(late);

    ASSERT_TRUE(waitUntil([&] { return pace.size() >= sent.size(); })) << server.log();
    EXPECT_TRUE(pace.got() == sent) << "the listener from the first byte heard something else";
    expectJoiners(server, late1, sent, opusOne, "joined in chain one");
    expectJoiners(server, late2, sent, opusTwo, "joined early in chain two");
    expectJoiners(server, late3, sent, opusTwo, "joined late in chain two");
    close(source);
    EXPECT_EQ(countOf(server.log(), "Ogg"), 0u) << "good pages gave a warning\n" << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(OggStreams, LateJoinersOfAnOggVorbisStreamGetItsThreeHeaderPacketsFirst) {
    QV_NEEDS_FFMPEG();
    const std::vector<chain> chains = fixtureChains("vorbis.ogg");
    ASSERT_EQ(chains.size(), 1u);
    const std::vector<std::string> pages = longChain(chains[0], chainBytes + 20000);
    const std::string first = joined(pages, 0, pages.size() - 40);
    const std::string rest = joined(pages, pages.size() - 40);

    serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    // Announced by its type alone: the data's own "OggS" makes it Ogg as well.
    const int source = connectOggSource(server.legacyPort(), "application/octet-stream");
    ASSERT_GE(source, 0) << server.log();
    const std::unique_ptr<listenerThread> paceListener = listenerFromFirstByte(server);
    ASSERT_TRUE(paceListener) << server.log();
    listenerThread &pace = *paceListener;

    std::size_t count = 0;
    ASSERT_NO_FATAL_FAILURE(sendPaced(source, first, pace, count));
    ASSERT_TRUE(waitUntil([&] { return pace.size() >= first.size(); })) << server.log();
    joiners late;
    late.framedType = 0x8003; // the data messages of a stream of another type
    ASSERT_NO_FATAL_FAILURE(join(server, late));
    ASSERT_NO_FATAL_FAILURE(sendPaced(source, rest, pace, count));
    const std::string sent = first + rest;
    expectJoiners(server, late, sent, vorbisOne, "Vorbis");
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(OggStreams, ListenerBackFromTheBackupFileGetsTheLiveChainsHeadersBeforeLivePages) {
    QV_NEEDS_FFMPEG();
    const std::vector<chain> chains = fixtureChains("opusChained.ogg");
    ASSERT_EQ(chains.size(), 2u);
    // One chain that its encoder sends over two connections: the second carries on with audio pages only.
    const std::vector<std::string> pages = longChain(chains[0], chainBytes);
    const std::size_t cut = pages.size() - 12;
    const std::string before = joined(pages, 0, cut);
    const std::string after = joined(pages, cut);
    std::string backup;
    while (backup.size() < 20000)
        backup += "backup-file-bytes;";

    serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, "autodumptime=120\nautodumpusers=0\nbackupfile=" +
                                                    server.dir().writeFile("backup.ogg", backup) + "\n"));
    int source = connectOggSource(server.legacyPort(), "audio/ogg");
    ASSERT_GE(source, 0) << server.log();
    const std::unique_ptr<listenerThread> backListener = listenerFromFirstByte(server);
    ASSERT_TRUE(backListener) << server.log();
    listenerThread &listener = *backListener;
    std::size_t count = 0;
    ASSERT_NO_FATAL_FAILURE(sendPaced(source, before, listener, count));
    ASSERT_TRUE(waitUntil([&] { return listener.size() >= before.size(); })) << server.log();
    close(source);
    ASSERT_TRUE(waitUntil([&] {
        return listener.got().find("backup-file-bytes;", before.size()) != std::string::npos;
    })) << server.log();

    source = connectOggSource(server.legacyPort(), "audio/ogg");
    ASSERT_GE(source, 0) << server.log();
    ASSERT_TRUE(sendAll(source, after));
    const std::string tail = after.substr(after.size() - 200);
    ASSERT_TRUE(waitUntil([&] { return listener.got().find(tail, before.size()) != std::string::npos; }))
        << server.log();

    const std::string got = listener.got();
    ASSERT_EQ(got.substr(0, before.size()), before);
    const std::size_t back = got.find("OggS", before.size());
    ASSERT_NE(back, std::string::npos);
    const std::string between = got.substr(before.size(), back - before.size());
    bool fileBytes = true;
    for (std::size_t i = 0; i < between.size(); ++i)
        fileBytes = fileBytes && between[i] == backup[i % backup.size()];
    EXPECT_TRUE(fileBytes) << "not the backup file between the two sources: " << between.substr(0, 80);
    const std::string whole = expectChainStart("back from the backup file", got.substr(back), opusOne, after);
    if (!whole.empty()) {
        EXPECT_EQ(ffmpegComplaints(server.dir(), "back", whole), "");
    }
    close(source);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(OggStreams, ListenerAfterTheIntroFileGetsTheChainsHeadersBeforeLivePages) {
    QV_NEEDS_FFMPEG();
    const std::vector<chain> chains = fixtureChains("opusChained.ogg");
    ASSERT_EQ(chains.size(), 2u);
    const std::string live = joined(longChain(chains[0], chainBytes));
    std::string intro;
    while (intro.size() < 3000)
        intro += "intro-file-bytes;";

    serverProcess server;
    ASSERT_NO_FATAL_FAILURE(
        startServer(server, "introfile=" + server.dir().writeFile("intro.ogg", intro) + "\n"));
    lateRun run;
    ASSERT_NO_FATAL_FAILURE(runWithLateListener(server, live, intro.size(), run));
    ASSERT_EQ(run.late.substr(0, intro.size()), intro);
    const std::string whole =
        expectChainStart("after the intro file", run.late.substr(intro.size()), opusOne, live);
    if (!whole.empty()) {
        EXPECT_EQ(ffmpegComplaints(server.dir(), "intro", whole), "");
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// A source's bad pages and a stretch that is no page: every byte still reaches the listeners, one warning
// says so for each kind, and a late joiner still gets the header pages and then whole pages.
TEST(OggStreams, BadPagesFromTheSourceKeepTheStreamPlayingWithOneWarningEach) {
    QV_NEEDS_FFMPEG();
    const std::vector<chain> chains = fixtureChains("opusChained.ogg");
    ASSERT_EQ(chains.size(), 2u);
    std::vector<std::string> pages = longChain(chains[0], chainBytes);
    for (std::size_t k = 10; k < 60; k += 10)
        pages[k][pages[k].size() / 2] ^= 0x5A; // its checksum no longer matches
    pages[30] = std::string(3000, 'g') + pages[30];
    pages[50] = std::string(3000, 'g') + pages[50];
    const std::string sent = joined(pages);

    serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    lateRun run;
    ASSERT_NO_FATAL_FAILURE(runWithLateListener(server, sent, 0, run));
    EXPECT_TRUE(run.paced == sent) << "the stream's bytes changed";
    const std::string whole = expectChainStart("late", run.late, opusOne, sent);
    if (!whole.empty()) {
        EXPECT_EQ(ffmpegComplaints(server.dir(), "late", whole), "");
    }
    const std::string log = server.log();
    EXPECT_EQ(countOf(log, "Ogg page with a wrong checksum skipped, reading on at the next page"), 1u) << log;
    EXPECT_EQ(countOf(log, "Ogg page sync lost, reading on at the next page"), 1u) << log;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(OggStreams, DataThatIsNotOggUnderAnOggTypePlaysAsAnyStreamWithOneWarning) {
    const std::string sent = audioPattern(chainBytes);
    serverProcess server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    lateRun run;
    ASSERT_NO_FATAL_FAILURE(runWithLateListener(server, sent, 0, run));
    EXPECT_TRUE(run.paced == sent) << "the stream's bytes changed";
    // As any stream: from its start position on, unbroken, nothing put before it.
    EXPECT_NE(sent.find(run.late), std::string::npos)
        << "the late listener's bytes are no slice of the stream";
    EXPECT_EQ(
        countOf(server.log(), "Stream data does not begin with an Ogg page, reading on at the next page"), 1u)
        << server.log();
    EXPECT_EQ(server.stop(), 0) << server.log();
}

class OggRelays : public ::testing::TestWithParam<bool> {};

TEST_P(OggRelays, LateJoinersOfARelayedOggStreamGetItsHeaderPagesFirst) {
    QV_NEEDS_FFMPEG();
    const bool framed = GetParam();
    const std::vector<chain> chains = fixtureChains("opusChained.ogg");
    ASSERT_EQ(chains.size(), 2u);
    const std::vector<std::string> pages = longChain(chains[0], chainBytes + 20000);
    const std::string opening = joined(pages, 0, 2) + pages[2].substr(0, 1000);
    const std::string all = joined(pages);
    const std::string first = all.substr(opening.size(), all.size() - 20000 - opening.size());
    const std::string rest = all.substr(all.size() - 20000);

    // The upstream: another server of this kind with the source (a framed relay), or an ICY upstream that
    // the test answers itself.
    serverProcess a;
    relayTestKit::fakeUpstream up;
    int feed = -1;
    std::string upstreamURL = up.url("/");
    if (framed) {
        ASSERT_NO_FATAL_FAILURE(startServer(a));
        feed = connectOggSource(a.legacyPort(), "audio/ogg");
        ASSERT_GE(feed, 0) << a.log();
        upstreamURL = "http://127.0.0.1:" + std::to_string(a.basePort()) + "/";
    }
    serverProcess b;
    ASSERT_NO_FATAL_FAILURE(
        startServer(b, "streamid_1=1\nstreamrelayurl_1=" + upstreamURL + "\nrelayreconnecttime=1\n"));
    if (!framed) {
        feed = up.acceptNext();
        ASSERT_GE(feed, 0) << b.log();
        relayTestKit::fakeUpstream::readHead(feed);
        ASSERT_TRUE(sendAll(
            feed, "ICY 200 OK\r\nicy-name:Relayed Ogg\r\ncontent-type:audio/ogg\r\nicy-br:24\r\n\r\n"));
    }
    // A little first: the relay's stream is on air with it, and a listener then still joins at the first
    // byte.
    ASSERT_TRUE(sendAll(feed, opening));
    const std::string upstream = framed ? std::to_string(a.basePort()) : std::to_string(up.port());
    ASSERT_TRUE(b.waitForLog("[RELAY 127.0.0.1:" + upstream + " sid=1] Connected to Quorvane " +
                             (framed ? "2" : "1") + " source relay."))
        << b.log();
    const std::unique_ptr<listenerThread> paceListener = listenerFromFirstByte(b);
    ASSERT_TRUE(paceListener) << b.log();
    listenerThread &pace = *paceListener;

    std::size_t count = opening.size();
    ASSERT_NO_FATAL_FAILURE(sendPaced(feed, first, pace, count));
    std::string sent = opening + first;
    ASSERT_TRUE(waitUntil([&] { return pace.size() >= sent.size(); })) << b.log();
    joiners late;
    ASSERT_NO_FATAL_FAILURE(join(b, late));
    ASSERT_NO_FATAL_FAILURE(sendPaced(feed, rest, pace, count));
    sent += rest;
    ASSERT_TRUE(waitUntil([&] { return pace.size() >= sent.size(); })) << b.log();
    EXPECT_TRUE(pace.got() == sent) << "the relay's listener from the first byte heard something else";
    expectJoiners(b, late, sent, opusOne, framed ? "framed relay" : "ICY relay");
    close(feed);
    EXPECT_EQ(b.stop(), 0) << b.log();
}

INSTANTIATE_TEST_SUITE_P(Upstreams, OggRelays, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "FramedRelay" : "IcyRelay";
                         });
