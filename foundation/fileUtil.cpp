// Path text helpers and the file-system wrappers of fileUtil. Nothing here
// logs or keeps state; failures come back as the documented fallback values
// or as std::runtime_error where the header says so.
#include "foundation/fileUtil.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using uniString::utf8;

namespace fileUtil {

// The explicit template argument picks the two-argument template of the header. "/var/log/a.txt"
// gives "/var/log/", and a bare "a.txt" gives an empty text.
utf8 onlyPath(const utf8 &path) { return onlyPath<utf8>(path, utf8("/")); }
std::string onlyPath(const std::string &path) { return onlyPath<std::string>(path, "/"); }

// Complements onlyPath: with the same separators the two results joined give the path again. A
// path ending in a separator, such as "logs/", leaves an empty name.
utf8 stripPath(const utf8 &path, const utf8 &separators) {
    const auto pos = path.find_last_of(separators);
    if (pos == utf8::npos)
        return path;
    return path.substr(pos + 1);
}
utf8 stripPath(const utf8 &path) { return stripPath(path, utf8("/")); }

utf8 getSuffix(const utf8 &path) { return getSuffix<utf8>(path, utf8(".")); }
std::string getSuffix(const std::string &path) { return getSuffix<std::string>(path, "."); }

// The separator is matched as one whole text, unlike stripPath, where each character counts by
// itself. Only the last match is cut, so "a.tar.gz" gives "a.tar", while "dir.d/file" gives "dir"
// because slashes mean nothing here.
utf8 stripSuffix(const utf8 &path, const utf8 &separator) {
    const auto pos = path.rfind(separator);
    if (pos == utf8::npos)
        return path;
    return path.substr(0, pos);
}
utf8 stripSuffix(const utf8 &path) { return stripSuffix(path, utf8(".")); }

bool convertBackslashes(utf8 &path) {
    bool changed = false;
    for (auto &c : path)
        if (c == '\\') {
            c = '/';
            changed = true;
        }
    return changed;
}

// Translates the mode into open flags itself, so that createMode and close-on-exec apply from the
// moment the descriptor exists, then wraps the descriptor in a stream that the caller must close.
FILE *fopen(const utf8 &path, const char *mode, mode_t createMode) {
    if (!mode || !*mode) {
        errno = EINVAL;
        return nullptr;
    }
    // Looked for anywhere in the mode, so "r+b" and "rb+" mean the same.
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        flags = plus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    // With "w" or "a" an existing file now makes the open fail with EEXIST instead of being
    // reused.
    if (std::strchr(mode, 'x'))
        flags |= O_EXCL;
    flags |= O_CLOEXEC;
    int fd;
    // A signal can interrupt the open, which is then simply repeated. The umask still applies to
    // createMode: 0640 under a umask of 077 creates the file as 0600.
    do
        fd = ::open(path.chars(), flags, createMode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    FILE *f = ::fdopen(fd, mode);
    if (!f) {
        // fdopen does not take over the descriptor when it fails, so it is closed here, and errno
        // is kept because close may overwrite it.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

int openRegularFile(const utf8 &path, bool noFollow) {
    // open stops at the first NUL, so a name with one inside would open a different, shorter path.
    // Such names are reported as not existing.
    if (path.empty() || path.toStdString().find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK: opening a FIFO without a writer, or a device, would otherwise wait.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0);
    int fd;
    do
        fd = ::open(path.chars(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st {};
    // The type is checked on the open descriptor rather than on the path, so a file swapped in
    // between cannot slip past the check.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int saved = S_ISREG(st.st_mode) ? errno : notRegularFile;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // Reads of a regular file never wait anyway; callers expect a plain descriptor.
    const int fileFlags = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is cleared; the other status flags are written back as they were read.
    if (fileFlags >= 0)
        ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
    return fd;
}

FILE *fopenRegularFile(const utf8 &path, bool noFollow) {
    const int fd = openRegularFile(path, noFollow);
    if (fd < 0)
        return nullptr;
    FILE *f = ::fdopen(fd, "rb");
    if (!f) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

int unlink(const utf8 &path) { return ::unlink(path.chars()) == 0 ? 0 : -1; }

std::size_t fileSize(const utf8 &path) {
    struct stat st;
    if (::stat(path.chars(), &st) != 0)
        return 0;
    return static_cast<std::size_t>(st.st_size);
}

// stat follows links, so a link whose target is gone counts as absent, while a FIFO or a device
// counts as existing.
bool fileExists(const utf8 &path) {
    struct stat st;
    return ::stat(path.chars(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool pathExists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool directoryExists(const std::string &path) {
    glob_t g;
    // globfree runs whatever glob returned, so the record must hold defined values beforehand.
    std::memset(&g, 0, sizeof g);
    const bool found = ::glob(path.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    return found;
}

bool isRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int createLiveFile(const uniString::utf8 &name) {
    // O_TRUNC is left out on purpose: it would act before the type is known. O_NONBLOCK makes a
    // FIFO without a reader fail at once, and it stays set on the returned descriptor.
    const int fd =
        ::open(name.chars(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0)
        return -1;
    if (!isRegularFile(fd) || ::ftruncate(fd, 0) != 0) {
        // EINVAL stands for a file of the wrong kind; otherwise the error is the one ftruncate
        // left.
        const int e = isRegularFile(fd) ? errno : EINVAL;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::string getCurrentDirectory() {
    // Grows on ERANGE, so a deep working directory (up to PATH_MAX and beyond) never fails.
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size() - 1))
            break;
        // Doubling has a ceiling: with a PATH_MAX of 4096 the buffer goes from 4097 bytes to
        // 1048832 in eight steps, and ERANGE at that size throws.
        if (errno != ERANGE || buffer.size() > (1u << 20))
            throw std::runtime_error("Could not get current working directory");
        buffer.assign(buffer.size() * 2, '\0');
    }
    std::string dir(buffer.data());
    // The root directory already ends in "/" and must not become "//".
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

std::string patternPath(const std::string &pattern, const std::string &baseDir) {
    // The first literal is two backslashes once unescaped. A name such as ".hidden" matches none
    // of these prefixes and is placed after baseDir.
    if (pattern.starts_with("\\\\") || pattern.starts_with("/") || pattern.starts_with("./") ||
        pattern.starts_with("../"))
        return pattern;
    if (!baseDir.empty())
        return baseDir + pattern;
    return "./" + pattern;
}

std::vector<std::string> expandFilePattern(const std::string &pattern, const std::string &baseDir) {
    std::vector<std::string> result;
    if (pattern.empty())
        return result;
    const std::string full = patternPath(pattern, baseDir);

    glob_t g;
    std::memset(&g, 0, sizeof g);
    // Matches are copied out before globfree releases them; when glob reports an error, whatever
    // it had gathered is dropped.
    if (::glob(full.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i)
            result.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return result;
}

std::string readWholeFile(const std::string &path) {
    if (path.empty())
        throw std::runtime_error("File name is empty");
    FILE *f = ::fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("Failed to open " + path);
    std::string content;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        content.append(chunk, n);
    // fread returns 0 both at the end and on an error, so ferror has to tell them apart, and it
    // must be asked before the stream is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        throw std::runtime_error("Failed to read " + path);
    return content;
}

readResult readWhole(const std::string &fileName, std::string &content) {
    content.clear();
    // Caught here because openRegularFile answers such names with ENOENT, which would come out
    // below as missing instead of failed.
    if (fileName.empty() || fileName.find('\0') != std::string::npos) {
        errno = EINVAL;
        return readResult::failed;
    }
    const int fd = openRegularFile(utf8(fileName));
    if (fd < 0)
        return errno == ENOENT ? readResult::missing : readResult::failed;
    char buffer[16384];
    bool good = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // What was read so far stays in content, so callers must look at the result before
            // using it.
            good = false;
            break;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    // Kept across close so the caller sees the error of the read.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return good ? readResult::ok : readResult::failed;
}

} // namespace fileUtil
