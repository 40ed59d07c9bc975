// The lines of connections whose peer has not logged in, limited across connections by kind on a fake clock:
// a start line held back while its kind is out of room is logged in full at the login and counted when the
// connection ends without one; many workers at once never show more than the few a window allows.
#include "service/preLoginLog.h"
#include "testKit/capturedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using uniString::utf8;
using level = preLoginLog::severity;

std::atomic<std::time_t> fakeNow{1000000};
std::time_t fakeClock() { return fakeNow.load(); }

class PreLoginLog : public ::testing::Test {
protected:
    void SetUp() override {
        preLoginLog::forgetAll();
        preLoginLog::useClock(&fakeClock);
    }
    void TearDown() override {
        preLoginLog::forgetAll();
        preLoginLog::useClock(nullptr);
    }
};

const char *startKind = "Quorvane 2 source connection starting.";

// A connection from address that writes its start line, then logs in or not.
void connection(const std::string &address, bool logsIn) {
    preLoginLog lines(preLoginLog::sourceTag, utf8(address));
    lines.hold(level::info, utf8("[SRC " + address + "] "), startKind);
    lines.hold(level::error, utf8("[SRC " + address + "] "), "Cipher request has bad version",
               utf8(" (1.0)"));
    if (logsIn) {
        lines.loggedIn();
        lines.line(level::info, utf8("[SRC " + address + " sid=1] "), "Quorvane 2 source disconnected.");
    } else {
        lines.line(level::info, utf8("[SRC " + address + "] "), "Quorvane 2 source disconnected.");
    }
}

} // namespace

TEST_F(PreLoginLog, AFloodIsShownAFewTimesAndASourceThatLogsInIsLoggedInFull) {
    testKit::capturedLog log;
    for (int i = 0; i < 100; ++i)
        connection("192.0.2." + std::to_string(i % 3), false);
    const std::vector<std::string> flood = log.take();
    ASSERT_EQ(flood.size(), 3 * complaintLimiter::shownPerWindow);
    EXPECT_EQ(flood[0], "INFO [SRC 192.0.2.0] Quorvane 2 source connection starting.");
    EXPECT_EQ(flood[1], "ERROR [SRC 192.0.2.0] Cipher request has bad version (1.0)");

    // Its start line was out of room: logged once the login tells it from the flood, in order.
    connection("198.51.100.7", true);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "INFO [SRC 198.51.100.7] Quorvane 2 source connection starting.",
                              "ERROR [SRC 198.51.100.7] Cipher request has bad version (1.0)",
                              "INFO [SRC 198.51.100.7 sid=1] Quorvane 2 source disconnected.",
                          }));

    // Nothing more until the minute is over; then each kind's count, with its addresses.
    fakeNow += 59;
    preLoginLog::sumUp();
    EXPECT_TRUE(log.take().empty());
    fakeNow += 1;
    preLoginLog::sumUp();
    const std::string tail = " more like this left out in the last 60 s, from 3 addresses";
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "INFO [SRC] Quorvane 2 source connection starting. - 95" + tail,
                              "ERROR [SRC] Cipher request has bad version - 95" + tail,
                              "INFO [SRC] Quorvane 2 source disconnected. - 95" + tail,
                          }));
    // A new window shows the next ones in full again.
    connection("192.0.2.1", false);
    EXPECT_EQ(log.take().size(), 3u);
}

TEST_F(PreLoginLog, ARefusalTextIsThrownInFullOnlyWhileItsKindHasRoom) {
    testKit::capturedLog log;
    std::vector<std::string> thrown;
    for (int i = 0; i < 8; ++i)
        thrown.push_back(preLoginLog::thrownFrom(preLoginLog::frontDoorTag, utf8("203.0.113.5"),
                                                 utf8("[DST 203.0.113.5] "), "Max HTTP header lines exceeded")
                             .toStdString());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(thrown[i], i < 5 ? "[DST 203.0.113.5] Max HTTP header lines exceeded" : "") << i;
    // Once logged in, a connection's texts are its own again.
    preLoginLog lines(preLoginLog::sourceTag, utf8("203.0.113.5"));
    lines.loggedIn();
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(lines.admits(level::error, "Max HTTP header lines exceeded"));
    fakeNow += 60;
    preLoginLog::sumUp(true);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"[DST] Max HTTP header lines exceeded - 3 more like this "
                                        "left out in the last 60 s, from 1 address"}));
}

TEST_F(PreLoginLog, ManyWorkersAtOnceShowOnlyTheFewAWindowAllows) {
    testKit::capturedLog log;
    std::atomic<unsigned> shown{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([w, &shown] {
            for (int i = 0; i < 2000; ++i)
                shown += preLoginLog::admit(preLoginLog::frontDoorTag, "Stream savers not allowed.",
                                            utf8("10.1.0." + std::to_string(w)), level::info);
        });
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(shown.load(), complaintLimiter::shownPerWindow);
    preLoginLog::sumUp(true);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"[DST] Stream savers not allowed. - 15995 more like this "
                                        "left out in the last 0 s, from 8 addresses"}));
}
