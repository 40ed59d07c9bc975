// crossSiteCheck: which Origin and Referer values name this server, by the request's Host or by the server's
// public address and port.
#include "admin/crossSiteCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CrossSiteCheck, NamesThisServerOnlyForItsOwnHostAndPort) {
    struct Case {
        const char *value;
        const char *host;
        bool same;
    };
    // The server's public address and port: 203.0.113.5:8000.
    const Case cases[] = {
        {"http://radio.example:8000", "radio.example:8000", true},
        {"http://radio.example:8000/admin.cgi?sid=1&mode=viewban", "radio.example:8000", true},
        {"HTTP://Radio.Example:8000/admin.cgi", "RADIO.example:8000", true},
        {"http://admin:pw@radio.example:8000/", "radio.example:8000", true},
        {"http://radio.example:8001/", "radio.example:8000", false},
        {"http://evil.example/", "radio.example:8000", false},
        {"http://radio.example.evil.example:8000/", "radio.example:8000", false},
        // A Host without a port is on the port of the page's scheme.
        {"http://radio.example/", "radio.example", true},
        {"https://radio.example/", "radio.example", true},
        {"https://radio.example/", "radio.example:80", false},
        {"http://radio.example:8000/", "radio.example", false},
        {"http://[2001:db8::1]:8000/", "[2001:db8::1]:8000", true},
        {"http://[::ffff:7f00:1]:8000/", "[::ffff:7f00:1]:8000", true},
        // Brackets hold an IPv6 address or no browser sends the URL at all.
        {"http://[127.0.0.1]:8000/", "[127.0.0.1]:8000", false},
        {"http://[localhost]:8000/", "[localhost]:8000", false},
        {"http://[radio.example]:8000/", "[radio.example]:8000", false},
        {"http://[]:8000/", "[]:8000", false},
        {"http://[2001:db8::1%25eth0]:8000/", "[2001:db8::1%25eth0]:8000", false},
        // The public address and port, whatever Host a proxy sent.
        {"http://203.0.113.5:8000/admin.cgi", "proxy.internal:8080", true},
        {"http://203.0.113.5:8000/admin.cgi", "", true},
        {"http://203.0.113.5/admin.cgi", "", false},
        // Anything that names no http site is another site.
        {"null", "radio.example:8000", false},
        {"file:///home/admin/page.html", "radio.example:8000", false},
        {"radio.example:8000", "radio.example:8000", false},
        {"http://:8000/", ":8000", false},
        {"http://radio.example:80x/", "radio.example:80x", false},
        // Read as a browser reads it: a backslash ends the host, user info is never the host.
        {"http://evil.example\\@radio.example:8000/", "radio.example:8000", false},
        {"http://evil.example\\radio.example:8000/", "radio.example:8000", false},
        {"http://radio.example:8000\\@evil.example/", "radio.example:8000", true},
        {"http://radio.example:8000@evil.example:8000/", "radio.example:8000", false},
        {"http://a@b@evil.example:8000/", "evil.example:8000", true},
        {"http:\\\\radio.example:8000/", "radio.example:8000", true},
        {"http:/\\/radio.example:8000/", "radio.example:8000", true},
        {"http:radio.example:8000/", "radio.example:8000", true},
        {"  http://radio.example:8000/  ", "radio.example:8000", true},
        {"http://radio.example:8000#x@evil.example/", "radio.example:8000", true},
        {"http://radio.example:8000?@evil.example/", "radio.example:8000", true},
        {"http://radio.exa\tmple:8000/", "radio.example:8000", true},
        {"http://RADIO.%65xample:8000/", "radio.example:8000", true},
        {"http://radio.example%2f.evil:8000/", "radio.example:8000", false},
        {"http://radio.example:/", "radio.example", true},
        {"http://radio.example:80/", "radio.example", true},
        {"https://radio.example:443/", "radio.example", true},
        {"ftp://radio.example:8000/", "radio.example:8000", false},
        {"javascript:radio.example:8000", "radio.example:8000", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " Host: " + c.host);
        EXPECT_EQ(crossSiteCheck::namesThisServer(c.value, c.host, "203.0.113.5", 8000), c.same);
    }
    EXPECT_FALSE(crossSiteCheck::namesThisServer("http://radio.example/", "", "", 0));
}

} // namespace
