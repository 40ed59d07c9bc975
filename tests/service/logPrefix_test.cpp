// The connection log prefixes: exact texts, the port never shown.
#include "service/logPrefix.h"

#include <gtest/gtest.h>

// The ports vary, even to -1, and none may appear. The stream id 4294967295 must print unsigned,
// and an empty address still gives a complete prefix with its closing blank.
TEST(LogPrefix, BuildsTheFourFormsWithoutThePort) {
    const uniString::utf8 a("192.0.2.7");
    struct Case {
        uniString::utf8 got;
        const char *expected;
    } cases[] = {
        {srcAddrLogString(a, 8000), "[SRC 192.0.2.7] "},
        {dstAddrLogString(a, 1), "[DST 192.0.2.7] "},
        {srcStreamAddrLogString(a, 65535, 2), "[SRC 192.0.2.7 sid=2] "},
        {dstStreamAddrLogString(uniString::utf8("host.example"), -1, 4294967295ul),
         "[DST host.example sid=4294967295] "},
        {srcAddrLogString(uniString::utf8(""), 0), "[SRC ] "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got.toStdString(), c.expected);
}
