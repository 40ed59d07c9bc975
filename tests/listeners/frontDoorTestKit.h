// One request through the real front door over loopback: the handler reads the header lines, routes the
// request and sends; the test gets every byte the peer received until the close, split into head and body.
#pragma once

#include "listeners/listenerTestKit.h"
#include "listeners/protocol_HTTPStyle.h"
#include "service/loopbackPair.h"
#include "service/microServer.h"
#include "sources/protocolTestKit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace frontDoorTestKit {

struct reply {
    std::string all;
    std::string head; // up to and with the blank line
    std::string body;
    // The value of the first head line "name:value" (exact name), or "<none>".
    std::string header(const std::string &name) const {
        const std::string key = "\r\n" + name + ":";
        const std::size_t at = head.find(key);
        if (at == std::string::npos)
            return "<none>";
        const std::size_t from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

using makeHandler = std::function<protocol_HTTPStyle *(int fd, const std::string &requestLine)>;

// headers: the header lines, each ending in "\r\n" (the blank line is added).
inline reply request(const std::string &requestLine, const std::string &headers,
                     unsigned flags = microServer::ALLOW_PAGES, const char *address = "127.0.0.1",
                     const makeHandler &make = {}) {
    loopbackPair pair;
    protocol_HTTPStyle *handler =
        make ? make(pair.near, requestLine)
             : new protocol_HTTPStyle(pair.near, uniString::utf8(address), uniString::utf8(address), 40000,
                                      requestLine, static_cast<microServer::allowConnect_t>(flags), false);
    protocolTestKit::sliceDriver d(handler);
    pair.near = -1;
    pair.writeFar(headers + "\r\n");
    d.runToEnd();
    EXPECT_FALSE(d.failed) << d.error;
    d.end();
    reply r;
    r.all = listenerTestKit::readAll(pair.far);
    const std::size_t end = r.all.find("\r\n\r\n");
    r.head = end == std::string::npos ? r.all : r.all.substr(0, end + 4);
    r.body = end == std::string::npos ? "" : r.all.substr(end + 4);
    return r;
}

} // namespace frontDoorTestKit
