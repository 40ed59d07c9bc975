// Gzip helpers over deflate. Every call works on its arguments and local buffers only, so different threads
// may compress on their own streams at once. Nothing here throws or logs.
#include "foundation/gzipUtil.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

constexpr int windowBitsGzip = 31; // 32 KB window with the gzip wrapper
constexpr int memLevel = 8;
constexpr int archiveLevel = 9;
constexpr uInt window = 1024;

// Name and comment of every archive header, whatever file the archive holds. zlib only reads them.
const char archiveHeaderText[] = "qv_serv.log";

} // namespace

bool gzipCompress(uniString::utf8 &data) {
    if (data.empty())
        return false;

    // Twice the input suffices for anything worth compressing; whatever does not fit is not worth it.
    std::vector<unsigned char> out(data.size() * 2);
    z_stream strm{};
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBitsGzip, memLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;

    strm.next_in = data.data();
    strm.avail_in = static_cast<uInt>(data.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&strm, Z_FINISH);
    const uLong produced = strm.total_out;
    const bool ended = (deflateEnd(&strm) == Z_OK);
    if (rc != Z_STREAM_END || !ended)
        return false;
    if (produced >= data.size())
        return false;
    data.assign(out.data(), produced);
    return true;
}

bool gzipStreamStart(uniString::utf8 &data, z_stream *stream, bool archive) {
    if (!stream)
        return false;

    stream->zalloc = Z_NULL;
    stream->zfree = Z_NULL;
    stream->opaque = Z_NULL;
    if (deflateInit2(stream, archive ? archiveLevel : Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBitsGzip,
                     memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;

    // zlib keeps a pointer to this record and writes the header during the first deflate call below.
    gz_header header{};
    if (archive) {
        header.text = 1;
        header.time = static_cast<uLong>(time(nullptr));
        header.os = 0;
        header.extra = Z_NULL;
        header.name = reinterpret_cast<Bytef *>(const_cast<char *>(archiveHeaderText));
        header.comment = reinterpret_cast<Bytef *>(const_cast<char *>(archiveHeaderText));
        header.hcrc = 0;
        if (deflateSetHeader(stream, &header) != Z_OK) {
            deflateEnd(stream);
            return false;
        }
    }

    gzipStreamWrite(data, stream);
    if (stream->total_out == 0) {
        // The header record dies with this frame: a stream that has not written it must not live on.
        deflateEnd(stream);
        return false;
    }
    return true;
}

unsigned long gzipStreamWrite(uniString::utf8 &data, z_stream *stream) {
    if (!stream)
        return 0;

    uniString::utf8 out;
    unsigned char buf[window];
    auto drainInto = [&](int &rc) {
        stream->next_out = buf;
        stream->avail_out = window;
        rc = deflate(stream, Z_PARTIAL_FLUSH);
        out.append(buf, window - stream->avail_out);
        return stream->avail_out == 0;
    };

    int rc = Z_OK;
    for (size_t pos = 0; pos < data.size();) {
        const uInt slice = static_cast<uInt>(std::min<size_t>(window, data.size() - pos));
        stream->next_in = data.data() + pos;
        stream->avail_in = slice;
        bool full;
        do {
            full = drainInto(rc);
        } while (rc == Z_OK && stream->avail_in > 0 && full);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            stream->avail_in = 0;
            break;
        }
        pos += slice - stream->avail_in;
        if (stream->avail_in > 0) // no progress possible: give up rather than spin
            break;
    }
    stream->next_in = Z_NULL;
    stream->avail_in = 0;

    // Drain what the flush left pending until deflate says nothing more can come out.
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
        do {
            drainInto(rc);
        } while (rc == Z_OK);
    }

    if (!out.empty())
        data = std::move(out);
    return stream->total_out;
}

void gzipStreamFinish(uniString::utf8 &data, z_stream *stream) {
    if (!stream)
        return;
    unsigned char buf[window];
    stream->next_in = Z_NULL;
    stream->avail_in = 0;
    stream->next_out = buf;
    stream->avail_out = window;
    deflate(stream, Z_FINISH); // a stream never started only reports an error here
    data.assign(buf, window - stream->avail_out);
}

bool gzipStreamEnd(z_stream *stream) {
    if (!stream)
        return false;
    return deflateEnd(stream) == Z_OK;
}
