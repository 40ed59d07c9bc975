// The shared listener steps that stand alone: where a redirect sends a listener.
#include "listeners/listenerSteps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ListenerSteps, RedirectTargetKeepsWebSchemesInAnyCaseAndPrefixesEverythingElse) {
    const struct {
        std::string url, target;
    } cases[] = {
        {"x.example:8000/", "http://x.example:8000/"},
        {"http://x.example/", "http://x.example/"},
        {"HTTPS://x.example/", "HTTPS://x.example/"},
        {"HtTp://x.example/", "HtTp://x.example/"},
        {"https:/x.example/", "http://https:/x.example/"},
        {"javascript:alert(1)", "http://javascript:alert(1)"},
        {"ftp://x.example/", "http://ftp://x.example/"},
        {"http://x.example/\r\nX:1", "http://x.example/X:1"},
        {std::string("\r\nhttps://x.example/\0", 21), "https://x.example/"},
        {"", "http://"},
    };
    for (const auto &c : cases) {
        const uniString::utf8 got = listenerSteps::redirectTarget(uniString::utf8(c.url));
        EXPECT_EQ(std::string(got.begin(), got.end()), c.target) << c.url;
    }
}

} // namespace
