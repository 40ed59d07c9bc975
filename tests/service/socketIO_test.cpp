// The buffer sender and the line readers over real loopback sockets: partial sends, would-block waits,
// silent and descriptive failures, the idle limit checked before the socket is touched, line limits.
#include "service/socketIO.h"

#include "config/config.h"
#include "foundation/monotonicClock.h"
#include "foundation/socketOps.h"
#include "tests/service/loopbackPair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using uniString::utf8;

namespace {

const utf8 prefix("[SRC 127.0.0.1] ");

long now() { return monotonicClock::seconds(); }

// The configuration is global to the process, so it is emptied on both sides of each test.
// TearDown also runs after a failed ASSERT, which keeps one test's options out of the next.
class SocketIO : public ::testing::Test {
protected:
    void SetUp() override { globalConfig().clearAll(); }
    void TearDown() override { globalConfig().clearAll(); }
    static void set(const char *key, const char *value) { globalConfig().setOption(key, value); }

    // The text the call throws, or "<none>" when it returns.
    template <typename F> static std::string thrownText(F f) {
        try {
            f();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "<none>";
    }
};

TEST_F(SocketIO, SendKeepsUnsentRestUntilPeerReadsThenReturnsZero) {
    loopbackPair p(4096);
    std::string payload(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, so a lost block could go unnoticed. The i / 4093 term
    // shifts the pattern: byte 0 is 0, but byte 4096 is 28672 + 1, which is 1 after the cast.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 4093);
    const auto *begin = reinterpret_cast<const unsigned char *>(payload.data());
    const auto *data = begin;
    unsigned long count = payload.size();
    long last = now();

    // Nobody reads yet: the socket fills and the sender asks to wait, again and again.
    for (int i = 0; i < 3; ++i) {
        // A non-zero result is the number of seconds the caller may still wait. data, count and
        // last are passed by reference and carry the progress from one call to the next.
        const long r = sendDataBuffer(p.near, data, count, last, prefix);
        EXPECT_GE(r, 1);
        EXPECT_LE(r, 30);
        ASSERT_GT(count, 0u);
        // data moves forward by exactly as much as count shrinks, so sent plus unsent is the whole
        // payload after any call.
        ASSERT_EQ(data - begin + static_cast<long>(count), static_cast<long>(payload.size()));
    }

    std::string received;
    // Only this thread touches received until join() returns, so the string needs no lock.
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(p.far, buf, sizeof(buf));
            if (n <= 0)
                return;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    long r = 1;
    for (int i = 0; i < 100000 && r != 0; ++i) {
        r = sendDataBuffer(p.near, data, count, last, prefix);
        ASSERT_EQ(data - begin + static_cast<long>(count), static_cast<long>(payload.size()));
        if (r != 0) {
            // Sleeps until the socket has room again; without the wait the loop could burn its
            // 100000 turns before the reader catches up.
            pollfd pf{p.near, POLLOUT, 0};
            ::poll(&pf, 1, 5000);
        }
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(count, 0u);
    // Closing this end gives the reader its end of file. Without it read() would block for good
    // and join() would never return.
    p.closeNear();
    reader.join();
    EXPECT_EQ(received, payload);
}

TEST_F(SocketIO, WouldBlockReturnsSecondsLeftOfTheLimit) {
    loopbackPair p(4096);
    std::string filler(8 << 20, 'x');
    const auto *data = reinterpret_cast<const unsigned char *>(filler.data());
    unsigned long count = filler.size();
    long last = now();
    ASSERT_NE(sendDataBuffer(p.near, data, count, last, prefix), 0); // socket now full

    struct Case {
        const char *autodumptime;
        long idle;
        long expected;
    } cases[] = {{"30", 10, 20}, {"5", 2, 3}, {"0", 10, 20} /* off: still ends after 30 s idle */};
    for (const auto &c : cases) {
        set("autodumptime", c.autodumptime);
        // Setting last back simulates idle time without sleeping. With a limit of 5 and 2 seconds
        // idle, 3 remain; with "0" the limit is 30, so 10 seconds idle leave 20.
        last = now() - c.idle;
        const unsigned long before = count;
        const long r = sendDataBuffer(p.near, data, count, last, prefix);
        ASSERT_EQ(count, before) << "nothing fits into a full socket";
        // One second may tick between setting last and the call.
        EXPECT_TRUE(r == c.expected || r == c.expected - 1) << c.autodumptime << ": " << r;
    }
}

// Each row's idle time has reached its limit, and 30 of 30 seconds already counts. With 100 and a
// stream value of 5, 6 seconds are too many, so the stream value wins. With 5 and a stream value
// of 0, 6 seconds still throw, so that 0 does not bring in the 30 seconds that a general 0 gives.
TEST_F(SocketIO, IdleConnectionThrowsBeforeTheSocketIsTouched) {
    struct Case {
        const char *autodumptime;
        const char *stream1;
        long idle;
        bool debug;
    } cases[] = {
        {"30", nullptr, 31, false}, {"30", nullptr, 30, true}, {"0", nullptr, 31, true},
        {"100", "5", 6, false},     {"5", "0", 6, true},
    };
    for (const auto &c : cases) {
        // Some rows leave the stream option or the debug switch unset, and values from an earlier
        // row would otherwise still apply.
        globalConfig().clearAll();
        set("autodumptime", c.autodumptime);
        if (c.stream1)
            set("streamautodumptime_1", c.stream1);
        if (c.debug)
            set("microserverdebug", "1");
        // A descriptor that is not open: touching it would give another error.
        const socketOps::tSOCKET none = 1000000;
        const unsigned char byte = 'a';
        const unsigned char *data = &byte;
        unsigned long count = 1;
        long last = now() - c.idle;
        const long lastBefore = last;
        const std::string sendText = thrownText([&] { sendDataBuffer(none, data, count, last, prefix); });
        // A timeout must leave the caller's position and time stamp as they were.
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(last, lastBefore);
        utf8 line;
        const std::string readText = thrownText([&] { getHTTPStyleHeaderLine(none, line, last, prefix); });
        if (c.debug) {
            // rfind with position 0 matches only at the very start of the text; what follows holds
            // times that differ from run to run.
            EXPECT_EQ(sendText.rfind("[SRC 127.0.0.1] Timeout waiting to send data (", 0), 0u) << sendText;
            EXPECT_EQ(readText.rfind("[SRC 127.0.0.1] Timeout waiting for data (", 0), 0u) << readText;
            EXPECT_NE(sendText.find(" " + std::to_string(lastBefore) + "["), std::string::npos) << sendText;
            EXPECT_EQ(sendText.substr(sendText.size() - 3), "] )");
        } else {
            EXPECT_EQ(sendText, "");
            EXPECT_EQ(readText, "");
        }
    }
}

TEST_F(SocketIO, ResetPeerEndsTheSendSilentlyEvenWithDebug) {
    set("microserverdebug", "1");
    loopbackPair p;
    p.resetFar();
    std::string chunk(65536, 'r');
    std::string text = "<none>";
    for (int i = 0; i < 100 && text == "<none>"; ++i) {
        const auto *data = reinterpret_cast<const unsigned char *>(chunk.data());
        unsigned long count = chunk.size();
        long last = now();
        text = thrownText([&] { sendDataBuffer(p.near, data, count, last, prefix); });
    }
    EXPECT_EQ(text, "");
}

TEST_F(SocketIO, OtherSendErrorsAreDescribedOnlyWithDebug) {
    const unsigned char byte = 'a';
    for (bool debug : {false, true}) {
        set("microserverdebug", debug ? "1" : "0");
        const unsigned char *data = &byte;
        unsigned long count = 1;
        long last = now();
        // last is fresh, so the idle check passes and the call gets as far as the descriptor,
        // which is not open and gives EBADF.
        const std::string text = thrownText([&] { sendDataBuffer(1000000, data, count, last, prefix); });
        EXPECT_EQ(text,
                  debug ? "[SRC 127.0.0.1] Socket error while waiting to send data. " + socketErrString(EBADF)
                        : "");
    }
}

TEST_F(SocketIO, LineInTwoWritesWaitsThenReturnsItWithCRLFAndNothingMore) {
    loopbackPair p;
    utf8 line;
    long last = now();
    p.writeFar("GET / HT");
    // Bytes written on loopback are readable at once; wait for them so the first call sees them.
    pollfd pf{p.near, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 5000), 1);
    // An incomplete line returns the seconds left to wait and keeps what has arrived in line, so
    // the next call must get the same variable.
    const long first = getHTTPStyleHeaderLine(p.near, line, last, prefix);
    EXPECT_GE(first, 1);
    EXPECT_EQ(line.toStdString(), "GET / HT");

    p.writeFar("TP/1.0\r\nHost: x\r\n");
    ASSERT_EQ(::poll(&pf, 1, 5000), 1);
    EXPECT_EQ(getHTTPStyleHeaderLine(p.near, line, last, prefix), 0);
    EXPECT_EQ(line.toStdString(), "GET / HTTP/1.0\r\n");

    // The reader continues whatever line already holds, as the split request above shows, so a
    // finished line has to be cleared before the next one is read.
    line.clear();
    EXPECT_EQ(getHTTPStyleHeaderLine(p.near, line, last, prefix), 0);
    EXPECT_EQ(line.toStdString(), "Host: x\r\n");
}

// The reader takes lines in blocks but never a byte past a line's line feed: lines split anyhow across
// writes come out whole (CR LF or a bare LF), and what follows the head is still in the socket.
TEST_F(SocketIO, LinesInBlocksLeaveEveryByteAfterTheirLineFeedInTheSocket) {
    // writes go out one at a time, lines are the results expected in order. The row with a zero
    // byte gives explicit lengths, 12 and 3, because a plain literal would end at that byte.
    struct Case {
        const char *name;
        std::vector<std::string> writes;
        std::vector<std::string> lines;
        std::string after; // the bytes the next stage must find
    } cases[] = {
        {"HeadAndBodyInOneWrite",
         {"Host: x\r\nContent-Length: 5\r\n\r\nhello"},
         {"Host: x\r\n", "Content-Length: 5\r\n", "\r\n"},
         "hello"},
        {"BareLineFeeds",
         {std::string("a:1\nb:2\n\n\x5a\x00\x10", 12)},
         {"a:1\n", "b:2\n", "\n"},
         std::string("\x5a\x00\x10", 3)},
        {"SplitInsideTheLineEnd",
         {"icy-br:12", "8\r", "\n", "\r", "\nAUDIO"},
         {"icy-br:128\r\n", "\r\n"},
         "AUDIO"},
        {"LongLineInPieces",
         {std::string(3000, 'x'), std::string(3000, 'y') + "\r\n\r\n" + std::string(9000, 'z')},
         {std::string(3000, 'x') + std::string(3000, 'y') + "\r\n", "\r\n"},
         std::string(9000, 'z')},
    };
    set("maxheaderlinesize", "8192");
    // The long line has 3000 + 3000 + 2 = 6002 bytes, more than the default limit of 4096, hence
    // the 8192 set above. Nothing in the loop clears the configuration, so the value holds for all
    // rows.
    for (const Case &c : cases) {
        loopbackPair p;
        pollfd pf{p.near, POLLIN, 0};
        std::size_t nextWrite = 0;
        std::vector<std::string> lines;
        long last = now();
        utf8 line;
        for (int turn = 0; turn < 1000 && lines.size() < c.lines.size(); ++turn) {
            // Reads before it writes: one write may hold several lines, and the next piece is sent
            // only when the reader asks to wait. That way each split reaches the reader where the
            // row puts it.
            if (getHTTPStyleHeaderLine(p.near, line, last, prefix) == 0) {
                lines.push_back(line.toStdString());
                line.clear();
                continue;
            }
            // Fails if the reader still wants data after the last piece, which would mean that a
            // line end was missed or bytes were lost.
            ASSERT_LT(nextWrite, c.writes.size()) << c.name << ": waits for more with " << line.toStdString();
            p.writeFar(c.writes[nextWrite++]);
            ASSERT_EQ(::poll(&pf, 1, 5000), 1);
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        while (nextWrite < c.writes.size())
            p.writeFar(c.writes[nextWrite++]);
        std::string rest;
        while (rest.size() < c.after.size()) {
            char buffer[4096];
            // If the reader took bytes beyond its line, they are missing here; the poll then gives
            // up after 5 seconds, where a bare recv could block for good.
            ASSERT_EQ(::poll(&pf, 1, 5000), 1) << c.name;
            const ssize_t n = ::recv(p.near, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << c.name;
            rest.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(rest, c.after) << c.name;
    }
}

// The line feed counts towards the limit: with "10", nine letters and the line feed pass, while
// ten letters and the line feed make 11 and are refused. The debug switch is off in all rows, yet
// the message is there, unlike that of a timeout or a closed peer.
TEST_F(SocketIO, LineLimitIsInclusiveAndAlwaysReported) {
    struct Case {
        const char *maxheaderlinesize; // nullptr: the default
        std::size_t lineBytes;         // including the line feed
        const char *expected;          // nullptr: accepted
    } cases[] = {
        {nullptr, 4096, nullptr},
        {nullptr, 4097, "[SRC 127.0.0.1] Protocol header line is too large - exceeds 4096 bytes"},
        {"10", 10, nullptr},
        {"10", 11, "[SRC 127.0.0.1] Protocol header line is too large - exceeds 10 bytes"},
    };
    for (const auto &c : cases) {
        globalConfig().clearAll();
        if (c.maxheaderlinesize)
            set("maxheaderlinesize", c.maxheaderlinesize);
        // Runs each row through both the text reader and the byte reader, which must share the
        // limit and its message.
        for (bool bytes : {false, true}) {
            loopbackPair p;
            p.writeFar(std::string(c.lineBytes - 1, 'h') + "\n");
            pollfd pf{p.near, POLLIN, 0};
            ASSERT_EQ(::poll(&pf, 1, 5000), 1);
            utf8 line;
            std::vector<unsigned char> raw;
            long last = now();
            // Any non-zero start will do; it lets the loop begin, and 0 ends it once a line is
            // complete.
            long r = -99;
            const std::string text = thrownText([&] {
                for (int i = 0; i < 1000 && r != 0; ++i) {
                    r = bytes ? getHTTPStyleHeaderLineBytes(p.near, raw, last, prefix)
                              : getHTTPStyleHeaderLine(p.near, line, last, prefix);
                    if (r != 0)
                        ::poll(&pf, 1, 5000);
                }
            });
            if (c.expected) {
                EXPECT_EQ(text, c.expected);
            } else {
                EXPECT_EQ(text, "<none>");
                EXPECT_EQ(bytes ? raw.size() : line.size(), c.lineBytes);
            }
        }
    }
}

TEST_F(SocketIO, PeerCloseWhileReadingIsDescribedOnlyWithDebug) {
    for (bool debug : {false, true}) {
        set("microserverdebug", debug ? "1" : "0");
        loopbackPair p;
        p.writeFar("partial");
        p.closeFar();
        utf8 line;
        long last = now();
        const std::string text = thrownText([&] {
            // The first call may return with only the text that was sent, and the close is then
            // met by a later one. The loop ends when a call throws.
            for (int i = 0; i < 1000; ++i) {
                pollfd pf{p.near, POLLIN, 0};
                ::poll(&pf, 1, 5000);
                getHTTPStyleHeaderLine(p.near, line, last, prefix);
            }
        });
        EXPECT_EQ(text, debug ? "[SRC 127.0.0.1] Remote socket closed while waiting for data." : "");
        // What arrived before the close stays in the caller's line although the call threw.
        EXPECT_EQ(line.toStdString(), "partial");
    }
}

// Nothing is ever sent and last stays the same, so only the changed option can explain the shorter
// wait. The bounds leave room for the clock to tick: 29 instead of 30, and down to 1 of 3.
TEST_F(SocketIO, TheLimitIsReadAgainAtEveryCall) {
    loopbackPair p;
    utf8 line;
    long last = now();
    const long atDefault = getHTTPStyleHeaderLine(p.near, line, last, prefix);
    set("autodumptime", "3");
    const long afterChange = getHTTPStyleHeaderLine(p.near, line, last, prefix);
    EXPECT_GE(atDefault, 29);
    EXPECT_LE(afterChange, 3);
    EXPECT_GE(afterChange, 1);
}

TEST_F(SocketIO, RawReadersFillToTheirCount) {
    loopbackPair p;
    p.writeFar(std::string(5000, 'p'));
    std::vector<unsigned char> packet;
    long last = now();
    long r = 1;
    for (int i = 0; i < 1000 && r != 0; ++i) {
        // Takes 4500 of the 5000 bytes and must leave the other 500 in the socket for the next
        // reader.
        r = getSocketDataPacket(p.near, packet, 4500, last, prefix);
        if (r != 0) {
            pollfd pf{p.near, POLLIN, 0};
            ::poll(&pf, 1, 5000);
        }
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(packet.size(), 4500u);

    unsigned char buffer[600] = {};
    std::size_t offset = 100;
    // 600 is the end position in the buffer, not a number of bytes to read: starting at offset
    // 100, the call takes 600 - 100 = 500 bytes and moves offset to 600.
    EXPECT_EQ(getSocketData(p.near, buffer, offset, 600, last, prefix), 0);
    EXPECT_EQ(offset, 600u);
    // The byte just before the starting offset must stay untouched.
    EXPECT_EQ(buffer[99], 0);
    EXPECT_EQ(buffer[100], 'p');
    // offset is set back to 0 within the call, so one more byte is asked for; with the socket
    // empty the reader can only ask to wait.
    EXPECT_GE(getSocketData(p.near, buffer, offset = 0, 1, last, prefix), 1) << "the 5000 bytes are used up";

    // A packet that already holds more than the requested size, here 10 against 5, is refused, and
    // the message appears without the debug switch.
    std::vector<unsigned char> tooMuch(10, 'q');
    EXPECT_EQ(thrownText([&] { getSocketDataPacket(p.near, tooMuch, 5, last, prefix); }),
              "[SRC 127.0.0.1]  protocol data packet is too large.");
}

TEST(SocketErrString, NamesTheSystemTextAndTheNumber) {
    EXPECT_EQ(socketErrString(ECONNREFUSED),
              "err=" + socketOps::errMsg(ECONNREFUSED) + "(" + std::to_string(ECONNREFUSED) + ")");
    // Leaves out the first letter so that the match does not depend on its case.
    EXPECT_NE(socketOps::errMsg(ECONNREFUSED).find("efused"), std::string::npos);
}

} // namespace
