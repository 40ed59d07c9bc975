// Archiving the oldest generation of the log file into a gzip file next to it. Block by block, so a large
// generation needs little memory; runs on the logger thread (or the constructor's) during a rotation.
#include "foundation/logElements.h"

#include "foundation/gzipUtil.h"
#include "foundation/stringUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KTQ_logger {

namespace {

constexpr size_t archiveBlock = 16384;

// Every byte or false; the caller stops feeding an archive that can no longer be written.
bool writeAll(int f, const uniString::utf8 &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(f, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int openGenerationForReading(const uniString::utf8 &generation) {
    int f = ::open(generation.chars(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f == -1)
        return -1;
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(f);
        return -1;
    }
    return f;
}

} // namespace

void fileLogger_element::archiveGeneration(const uniString::utf8 &generation) {
    const uniString::utf8 tag = "_" + stringUtil::tos(rotateCount);
    const size_t at = generation.rfind(tag);
    if (at == uniString::utf8::npos)
        return;
    struct stat st {};
    if (::stat(generation.chars(), &st) != 0 || st.st_size == 0)
        return;

    // Two archivings within one second share this name: the second appends its own gzip member.
    const uniString::utf8 archiveName = generation.substr(0, at) + "_log_" + archiveTimestamp() + ".gz";
    const int out = openLogFileForAppend(archiveName);
    if (out == -1)
        return;

    const int in = openGenerationForReading(generation);
    if (in != -1) {
        z_stream strm{}; // zeroed, so finishing and ending it are harmless even if it never starts
        bool started = false;
        bool ok = true;
        std::vector<unsigned char> buf(archiveBlock);
        while (ok) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            uniString::utf8 piece(buf.data(), static_cast<size_t>(n));
            if (!started) {
                started = true;
                ok = gzipStreamStart(piece, &strm, true);
            } else {
                // No new output means deflate failed and piece still holds the raw bytes.
                const uLong before = strm.total_out;
                ok = gzipStreamWrite(piece, &strm) != before;
            }
            ok = ok && writeAll(out, piece);
        }
        if (started && ok) {
            uniString::utf8 tail;
            gzipStreamFinish(tail, &strm);
            writeAll(out, tail);
        }
        gzipStreamEnd(&strm);
        ::close(in);
    }

    // Leave no empty archive behind; one that already holds an earlier member stays.
    struct stat ast {};
    if (fstat(out, &ast) == 0 && ast.st_size == 0)
        ::unlink(archiveName.chars());
    ::close(out);
}

} // namespace KTQ_logger
