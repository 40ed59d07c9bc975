/*
 * Checks how startup turns raw settings and system facts into effective values and the log or
 * error texts that report them. The helpers are called directly, without a running service. The
 * worker count is worked out first and then handed to both line builders, so those texts describe
 * the result and not the raw option. The last test changes the open-files limit of the whole test
 * process.
 */
#include "service/startupSettings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

TEST(StartupSettings, CpuAndThreadLines) {
    // cpus stands for the detected processor count and option for the configured number, where 0
    // leaves the choice to the processor count.
    struct Case {
        int cpus, option;
        const char *cpuLine, *threadLine;
    };
    const Case cases[] = {
        {1, 0, "[MAIN] Calculated CPU count is 1 -> using the available CPU",
         "[MAIN] Starting 1 network thread"},
        {4, 0, "[MAIN] Calculated CPU count is 4 -> using all available CPUs",
         "[MAIN] Starting 4 network threads"},
        {8, 2, "[MAIN] Calculated CPU count is 8 -> 2 CPUs specified to be used",
         "[MAIN] Starting 2 network threads"},
        {8, 1, "[MAIN] Calculated CPU count is 8 -> 1 CPU specified to be used",
         "[MAIN] Starting 1 network thread"},
        {2, 2, "[MAIN] Calculated CPU count is 2 -> using all available CPUs",
         "[MAIN] Starting 2 network threads"},
        {2, 16, "[MAIN] Calculated CPU count is 2 -> 16 CPUs specified to be used",
         "[MAIN] Starting 16 network threads"},
        // A negative value is replaced by the processor count.
        {4, -2, "[MAIN] Calculated CPU count is 4 -> using all available CPUs",
         "[MAIN] Starting 4 network threads"},
    };
    for (const Case &c : cases) {
        // Starting from true shows that workerCount also clears the flag for an acceptable option,
        // and does not just set it for a negative one.
        bool invalid = true;
        const int count = workerCount(c.option, c.cpus, invalid);
        EXPECT_EQ(invalid, c.option < 0) << c.cpus << "/" << c.option;
        // The text depends on comparing the resolved count with cpus: option 2 on 2 CPUs reads as
        // using all of them, while 16 on 2 is reported as specified.
        EXPECT_EQ(cpuCountLine(c.cpus, count), c.cpuLine);
        EXPECT_EQ(networkThreadsLine(count), c.threadLine);
    }
}

TEST(StartupSettings, CpuCountIsTheProcessorsOnline) {
    // sysconf returns -1 on failure, so the reference value is held at 1 or more.
    EXPECT_EQ(getCPUCount(), static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
    bool invalid = false;
    EXPECT_EQ(workerCount(0, 0, invalid), 1); // never no worker
}

TEST(StartupSettings, ListeningAddressesAndPorts) {
    // Text is trimmed and lowercased before it is compared with "any"; both that word and a blank
    // text become the empty address.
    EXPECT_EQ(listeningAddressText(" ANY "), "");
    EXPECT_EQ(listeningAddressText("any"), "");
    EXPECT_EQ(listeningAddressText(""), "");
    EXPECT_EQ(listeningAddressText("\t127.0.0.1 "), "127.0.0.1");
    EXPECT_EQ(listeningAddressText("Radio.Example "), "radio.example");

    EXPECT_TRUE(sameListeningAddress("", ""));
    EXPECT_TRUE(sameListeningAddress("127.0.0.1", "127.0.0.1"));
    EXPECT_FALSE(sameListeningAddress("127.0.0.1", "127.0.0.2"));
    EXPECT_FALSE(sameListeningAddress("", "127.0.0.1"));

    // -1 asks for a derived port: the public one equals the base, the legacy one is base plus 1,
    // as in 8000 to 8001. A legacy port of 0 is kept and not derived.
    EXPECT_EQ(effectivePublicPort(-1, 8000), 8000);
    EXPECT_EQ(effectivePublicPort(80, 8000), 80);
    EXPECT_EQ(effectiveLegacyPort(-1, 8000), 8001);
    EXPECT_EQ(effectiveLegacyPort(-1, 9000), 9001);
    EXPECT_EQ(effectiveLegacyPort(0, 8000), 0);
    EXPECT_EQ(effectiveLegacyPort(7000, 8000), 7000);
}

TEST(StartupSettings, ListeningPortsAreWholeNumbersInRange) {
    struct Case {
        const char *text;
        long long value;
        const char *problem; // empty: a usable port
    } const cases[] = {
        {"", 8000, ""},
        {"8000", 8000, ""},
        {" 1 ", 1, ""},
        {"65535", 65535, ""},
        {"0", 0, "Invalid port 0 for `portbase' (a port is 1 to 65535)"},
        {"99999", 99999, "Invalid port 99999 for `portbase' (a port is 1 to 65535)"},
        {"abc", 0, "Invalid port abc for `portbase' (a port is 1 to 65535)"},
        {"80x", 80, "Invalid port 80x for `portbase' (a port is 1 to 65535)"},
        {"-5", -5, "Invalid port -5 for `portbase' (a port is 1 to 65535)"},
        {"", 65536, "Invalid port 65536 for `portbase' (a port is 1 to 65535)"},
    };
    // Both the text and its parsed value must pass. "80x" fails although 80 is in range, and with
    // an empty text the message quotes the value, as for 65536.
    for (const Case &c : cases)
        EXPECT_EQ(invalidPortText("portbase", uniString::utf8(c.text), c.value), c.problem) << c.text;
    EXPECT_TRUE(isWholeNumberText("-1"));
    EXPECT_FALSE(isWholeNumberText("-"));
    EXPECT_FALSE(isWholeNumberText("1 2"));
}

TEST(StartupSettings, OpenFilesLimitIsRaisedToTheHardLimit) {
    uint64_t soft = 0;
    ASSERT_TRUE(raiseOpenFilesLimit(soft));
    // The limit is read back from the system, so the reported soft value is compared with what is
    // really in force.
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(soft, static_cast<uint64_t>(lim.rlim_cur));
    if (lim.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
    }
}
