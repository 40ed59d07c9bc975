// Test-side gunzip of one or more concatenated gzip members, and a parse of the first member's header.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace gunzipForTests {

// The joined contents of every member; nullopt when the data is not complete, valid gzip.
inline std::optional<std::string> gunzip(const std::string &gz) {
    std::string out;
    size_t pos = 0;
    while (pos < gz.size()) {
        z_stream s{};
        if (inflateInit2(&s, 31) != Z_OK)
            return std::nullopt;
        s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data() + pos));
        s.avail_in = static_cast<uInt>(gz.size() - pos);
        int rc;
        do {
            char buf[4096];
            s.next_out = reinterpret_cast<Bytef *>(buf);
            s.avail_out = sizeof buf;
            rc = inflate(&s, Z_NO_FLUSH);
            out.append(buf, sizeof buf - s.avail_out);
        } while (rc == Z_OK);
        pos += s.total_in;
        inflateEnd(&s);
        if (rc != Z_STREAM_END)
            return std::nullopt;
    }
    return out;
}

// Whatever a reader can get out of a stream that has not been finished yet.
inline std::string inflatePrefix(const std::string &gz) {
    z_stream s{};
    std::string out;
    if (inflateInit2(&s, 31) != Z_OK)
        return out;
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    int rc;
    do {
        char buf[4096];
        s.next_out = reinterpret_cast<Bytef *>(buf);
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_SYNC_FLUSH);
        out.append(buf, sizeof buf - s.avail_out);
    } while (rc == Z_OK && (s.avail_in > 0 || s.avail_out == 0));
    inflateEnd(&s);
    return out;
}

struct header {
    unsigned flags = 0;
    uint32_t mtime = 0;
    unsigned extraFlags = 0;
    unsigned os = 0;
    std::string name, comment;
};

// RFC 1952 fixed fields plus FNAME and FCOMMENT; nullopt when the magic or method is wrong.
inline std::optional<header> parseHeader(const std::string &gz) {
    if (gz.size() < 10 || (unsigned char)gz[0] != 0x1f || (unsigned char)gz[1] != 0x8b || gz[2] != 8)
        return std::nullopt;
    header h;
    h.flags = (unsigned char)gz[3];
    for (int i = 0; i < 4; ++i)
        h.mtime |= uint32_t((unsigned char)gz[4 + i]) << (8 * i);
    h.extraFlags = (unsigned char)gz[8];
    h.os = (unsigned char)gz[9];
    size_t pos = 10;
    auto zText = [&](std::string &into) {
        size_t end = gz.find('\0', pos);
        if (end == std::string::npos)
            return false;
        into = gz.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    if ((h.flags & 0x08) && !zText(h.name))
        return std::nullopt;
    if ((h.flags & 0x10) && !zText(h.comment))
        return std::nullopt;
    return h;
}

} // namespace gunzipForTests
