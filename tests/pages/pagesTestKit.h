// Shared by the HTML page tests: a fixture that installs this folder's writers over an empty registry,
// listener table, configuration and ban list, one GET through the front door, and the decoders the checks
// need (gzip bodies, the base64 icon).
#pragma once

#include "config/config.h"
#include "listeners/frontDoorTestKit.h"
#include "listeners/pageWriterHooks.h"
#include "pages/pageWriters.h"
#include "streams/banList.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace pagesTestKit {

class writersInstalled : public ::testing::Test {
protected:
    void SetUp() override {
        clean();
        m_previous = setPageWriterHooks(pages::pageWriters());
    }
    void TearDown() override {
        setPageWriterHooks(m_previous);
        clean();
    }
    static void clean() {
        statsTestAccess::reset();
        streamDataTestAccess::reset();
        globalConfig().clearAll();
        banListInstance.remove(uniString::utf8(), 255, 0, true);
    }

private:
    pageWriterHooks m_previous;
};

// headers: lines each ending in "\r\n".
inline frontDoorTestKit::reply get(const std::string &target, const std::string &headers = "",
                                   const char *address = "127.0.0.1") {
    return frontDoorTestKit::request("GET " + target + " HTTP/1.1", headers, microServer::ALLOW_PAGES,
                                     address);
}

inline std::string gunzip(const std::string &in) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return "<inflateInit2 failed>";
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Standard alphabet with "=" padding; other bytes are skipped.
inline std::string base64Decode(const std::string &in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        const std::size_t v = alphabet.find(c);
        if (v == std::string::npos)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

} // namespace pagesTestKit
