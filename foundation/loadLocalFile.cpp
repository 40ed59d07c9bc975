// Whole-file reads for optional resource files. Only the bytes actually read are returned: a file that
// shrank, or a path that names a directory, must not yield padding.
#include "foundation/loadLocalFile.h"

#include "foundation/fileUtil.h"

#include <cstdio>
#include <vector>

uniString::utf8 loadLocalFile(const uniString::utf8 &path) {
    const std::size_t size = fileUtil::fileSize(path);
    if (size == 0)
        return uniString::utf8();
    // Only a regular file, opened without waiting: a FIFO put at the path must not hang a worker.
    FILE *f = fileUtil::fopenRegularFile(path);
    if (!f)
        return uniString::utf8();
    std::vector<unsigned char> buffer(size);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = std::fread(buffer.data() + got, 1, size - got, f);
        if (n == 0)
            break;
        got += n;
    }
    std::fclose(f);
    return uniString::utf8(buffer.data(), got);
}
