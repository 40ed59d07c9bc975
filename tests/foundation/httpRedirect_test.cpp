// Redirect replies: exact bytes, the length from the body sent, gzip only when it helps, and a URL that
// cannot split the head or inject markup.
#include "foundation/httpRedirect.h"

#include "gunzipForTests.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using uniString::utf8;

std::string bodyOf(const std::string &reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(HttpRedirect, PlainReplyIsExact) {
    const std::string body =
        "<html><head><title>Redirect</title></head><body>Click <a href=\"/index.html\">here</a> for "
        "redirect.</body></html>";
    EXPECT_EQ(httpRedirect(utf8("/index.html"), false).toStdString(),
              "HTTP/1.1 302 Found\r\nContent-Type:text/html;charset=utf-8\r\nLocation:/index.html\r\n"
              "Content-Length:" +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(HttpRedirect, GzipOnlyWhenTheBodyShrinks) {
    // This small body does not shrink: no Content-Encoding, the plain body.
    EXPECT_EQ(httpRedirect(utf8("/x"), true), httpRedirect(utf8("/x"), false));

    const std::string longURL = "/" + std::string(400, 'a');
    const std::string reply = httpRedirect(utf8(longURL), true).toStdString();
    ASSERT_NE(reply.find("Content-Encoding:gzip\r\n"), std::string::npos);
    const std::string body = bodyOf(reply);
    EXPECT_NE(reply.find("Content-Length:" + std::to_string(body.size()) + "\r\n\r\n"), std::string::npos);
    EXPECT_EQ(gunzipForTests::gunzip(body), bodyOf(httpRedirect(utf8(longURL), false).toStdString()));
}

TEST(HttpRedirect, LineBreaksNeverReachTheHeadAndMarkupIsEscaped) {
    const std::string reply =
        httpRedirect(utf8(std::string("/a\r\nSet-Cookie:x=1\0\"><script>", 29)), false).toStdString();
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nLocation:/aSet-Cookie:x=1\"><script>\r\n"), std::string::npos);
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
    EXPECT_NE(bodyOf(reply).find("href=\"/aSet-Cookie:x=1&quot;&gt;&lt;script&gt;\""), std::string::npos);
}

} // namespace
