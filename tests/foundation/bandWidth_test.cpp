// Traffic counters: which figures a byte moves, and the shutdown line. The
// counters never reset, so tests compare deltas; the log line needs a fresh
// process, which a re-executed death test gives.
#include "foundation/bandWidth.h"

#include "foundation/systemLogger.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace bandWidth;

namespace {

constexpr uint32_t kindsToRead = 26; // every figure, and two past the last

// Reads the figures one after another, not as one atomic step, so deltas are exact only when no
// update runs meanwhile.
std::array<uint64_t, kindsToRead> snapshot() {
    std::array<uint64_t, kindsToRead> a{};
    for (uint32_t k = 0; k < kindsToRead; ++k)
        a[k] = getAmount(static_cast<usageType_t>(k));
    return a;
}

} // namespace

// A kind with a counter moves four figures: itself, TOTAL, one direction and one composite.
// RELAY_V1_RECV, for example, adds to TOTAL, TOTAL_RECV and RELAY_RECV, while RELAY_V2_SENT has
// OTHER as its composite.
TEST(BandWidth, EachKindMovesItselfTotalAndItsComposites) {
    struct Case {
        uint32_t kind;
        std::set<uint32_t> moved;
    } cases[] = {
        {PUBLIC_WEB, {PUBLIC_WEB, TOTAL, TOTAL_SENT, WEB_PAGES}},
        {PRIVATE_WEB, {PRIVATE_WEB, TOTAL, TOTAL_SENT, WEB_PAGES}},
        {SOURCE_V1_SENT, {SOURCE_V1_SENT, TOTAL, TOTAL_SENT, SOURCE_SENT}},
        {SOURCE_V1_RECV, {SOURCE_V1_RECV, TOTAL, TOTAL_RECV, SOURCE_RECV}},
        {SOURCE_V2_SENT, {SOURCE_V2_SENT, TOTAL, TOTAL_SENT, SOURCE_SENT}},
        {SOURCE_V2_RECV, {SOURCE_V2_RECV, TOTAL, TOTAL_RECV, SOURCE_RECV}},
        {CLIENT_V1_SENT, {CLIENT_V1_SENT, TOTAL, TOTAL_SENT, CLIENT_SENT}},
        {CLIENT_V2_SENT, {CLIENT_V2_SENT, TOTAL, TOTAL_SENT, CLIENT_SENT}},
        {FLASH_POLICY_SENT, {FLASH_POLICY_SENT, TOTAL, TOTAL_SENT, OTHER}},
        {RELAY_HANDSHAKE, {RELAY_HANDSHAKE, TOTAL, TOTAL_RECV, RELAY_RECV}},
        {RELAY_V1_RECV, {RELAY_V1_RECV, TOTAL, TOTAL_RECV, RELAY_RECV}},
        {RELAY_V2_SENT, {RELAY_V2_SENT, TOTAL, TOTAL_SENT, OTHER}},
        {RELAY_V2_RECV, {RELAY_V2_RECV, TOTAL, TOTAL_RECV, RELAY_RECV}},
        {YP_SENT, {YP_SENT, TOTAL, TOTAL_SENT, OTHER}},
        {YP_RECV, {YP_RECV, TOTAL, TOTAL_RECV, OTHER}},
        // No counter of their own: only the total moves, nothing is written past the counters.
        {TOTAL, {TOTAL}},
        {TOTAL_SENT, {TOTAL}},
        {OTHER, {TOTAL}},
        {24, {TOTAL}},
        {0xFFFFFFFFu, {TOTAL}},
    };
    for (const Case &c : cases) {
        const auto before = snapshot();
        updateAmount(static_cast<usageType_t>(c.kind), 1000);
        const auto after = snapshot();
        // Checks all figures and not just the expected ones, so a byte added in the wrong place
        // fails too. Each delta has to be exactly 1000 or 0.
        for (uint32_t k = 0; k < kindsToRead; ++k)
            EXPECT_EQ(after[k] - before[k], c.moved.count(k) ? 1000u : 0u)
                << "update " << c.kind << ", figure " << k;
    }
}

// The largest value stands for any index far outside the counters: it must be turned down by a
// range check and not used to read memory.
TEST(BandWidth, FiguresAboveOtherReadZero) {
    updateAmount(CLIENT_V1_SENT, 5);
    for (uint32_t k : {24u, 25u, 100u, 0xFFFFFFFFu})
        EXPECT_EQ(getAmount(static_cast<usageType_t>(k)), 0u) << k;
}

// The four odd threads add to CLIENT_V2_SENT and the four even ones to SOURCE_V1_RECV, each 5000
// times 3 bytes. That makes 60000 per kind and 120000 in TOTAL, which all eight threads update at
// once; a lost update would leave a smaller sum.
TEST(BandWidth, ConcurrentUpdatesAreAllCounted) {
    const auto before = snapshot();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 5000; ++i)
                updateAmount(t % 2 ? CLIENT_V2_SENT : SOURCE_V1_RECV, 3);
        });
    for (std::thread &t : threads)
        t.join();
    const auto after = snapshot();
    EXPECT_EQ(after[TOTAL] - before[TOTAL], 8u * 5000u * 3u);
    EXPECT_EQ(after[CLIENT_V2_SENT] - before[CLIENT_V2_SENT], 4u * 5000u * 3u);
    EXPECT_EQ(after[SOURCE_V1_RECV] - before[SOURCE_V1_RECV], 4u * 5000u * 3u);
}

namespace {

// Stores messages in a vector owned by the caller, which must outlive the logger that holds this
// element.
class capturingElement : public KTQ_logger::logger_element {
public:
    explicit capturingElement(std::vector<KTQ_logger::message> &out) : m_out(out) {}
    void install() override {}
    void uninstall() override {}
    void log(const KTQ_logger::message &m) override { m_out.push_back(m); }

private:
    std::vector<KTQ_logger::message> &m_out; // written by the logger thread, read after it stopped
};

// Runs in a fresh process: exit code 0 when the shutdown line is exactly right.
[[noreturn]] void logTotalsInFreshProcess() {
    std::vector<KTQ_logger::message> got;
    KTQ_logger::createSystemLogger();
    KTQ_logger::addSystemLoggerElement(new capturingElement(got));
    KTQ_logger::startSystemLogger();

    // Looks at every figure before anything is counted, which holds only in a process where no
    // other test has run.
    bool fresh = true;
    for (uint32_t k = 0; k < kindsToRead; ++k)
        fresh = fresh && getAmount(static_cast<usageType_t>(k)) == 0;
    logTotals(); // nothing counted yet: no line
    // Stopped before got is read, because the logger thread writes to it without a lock.
    KTQ_logger::stopSystemLogger();
    const size_t linesBefore = got.size();

    // The element stays registered across stop and start, so the second run delivers to the same
    // vector.
    KTQ_logger::startSystemLogger();
    // Both kinds are sent web traffic: 10 + 10 gives 20 for WEB_PAGES, for the total and for the
    // sent figure, and leaves the received figure at 0.
    updateAmount(PUBLIC_WEB, 10);
    updateAmount(PRIVATE_WEB, 10);
    const bool webPages = getAmount(WEB_PAGES) == 20;
    logTotals();
    KTQ_logger::stopSystemLogger();

    // Only the exit code reaches the parent test, so all checks are folded into one value. The
    // size is tested before got[0] is read.
    const bool ok = fresh && webPages && linesBefore == 0 && got.size() == 1 &&
                    got[0].type == KTQ_logger::message::info &&
                    got[0].text() == std::string("[BANDWIDTH] Total: 20, Sent: 20, Recv: 0");
    if (!ok) {
        // Tells which check failed, as the exit code alone does not.
        std::fprintf(stderr, "fresh=%d webPages=%d before=%zu lines=%zu\n", fresh, webPages, linesBefore,
                     got.size());
        for (const KTQ_logger::message &m : got)
            std::fprintf(stderr, "line: %s\n", m.text().toStdString().c_str());
    }
    KTQ_logger::destroySystemLogger();
    // Ends the child at once without running static destructors, so the logger is destroyed by
    // hand first.
    std::_Exit(ok ? 0 : 1);
}

} // namespace

TEST(BandWidth, ShutdownLineGivesTotalSentAndRecvOnlyOnceSomethingCounted) {
    // "threadsafe" re-executes the test binary, so the child's counters start at 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(logTotalsInFreshProcess(), ::testing::ExitedWithCode(0), "");
}
