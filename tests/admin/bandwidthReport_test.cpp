// The bandwidth reports' texts: byte counts in powers of 1024 (single-precision scaling, so a count just
// below a unit boundary reads 1024.00 of the smaller unit) and the per-day estimate, also in the first
// second.
#include "admin/bandwidthReport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(bandwidthReport, ByteCountTexts) {
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {(uint64_t(1) << 30) - 1, "1024.00 MiB"},
        {uint64_t(1) << 30, "1.00 GiB"},
        {uint64_t(1) << 40, "1.00 TiB"},
        {1536, "1.50 KiB"},
        {UINT64_MAX, "16777216.00 TiB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bandwidthReport::formatByteCount(c.bytes).toStdString(), c.text) << c.bytes;
}

TEST(bandwidthReport, PerDayEstimates) {
    EXPECT_EQ(bandwidthReport::perDayEstimate(0, 200).toStdString(), "");
    EXPECT_EQ(bandwidthReport::perDayEstimate(100, 200).toStdString(), " (~0 B / day)");
    EXPECT_EQ(bandwidthReport::perDayEstimate(1000000, 10).toStdString(), " (~8.05 GiB / day)");
    // Traffic in the server's first second: divided by one second, not by zero.
    EXPECT_EQ(bandwidthReport::perDayEstimate(1000, 0).toStdString(), " (~82.40 MiB / day)");
    EXPECT_EQ(bandwidthReport::perDayEstimate(1000, -3).toStdString(), " (~82.40 MiB / day)");
}

} // namespace
