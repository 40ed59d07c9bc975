// Whole rewrites of the operator's files (configuration, lists): through a temporary file beside the file a
// path names, renamed into place, so a link stays a link and the file keeps its mode and owner. Also the
// clean-up of temporary files that a killed rewrite left. Logs nothing: callers word the failures.
#include "foundation/fileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

namespace fileUtil {

namespace {

// Link chains longer than this are loops, as the kernel counts them.
constexpr int maxLinkHops = 40;

bool writeAll(int fd, const std::string &content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const char *const temporaryTag = ".tmp";

// <file>.tmp<PID>_<N>: unique within the process and, through the process ID, among processes sharing the
// folder. The clean-up reads the process ID back from it.
std::string temporaryName(const std::string &fileName) {
    static std::atomic<unsigned long> counter{0};
    return fileName + temporaryTag + std::to_string(static_cast<long>(::getpid())) + "_" +
           std::to_string(counter.fetch_add(1) + 1);
}

bool allDigits(const std::string &text) {
    if (text.empty() || text.size() > 18)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The process ID in a temporary file's name of base, or 0 when the name is not one.
long temporaryOwner(const std::string &name, const std::string &base) {
    const std::string prefix = base + temporaryTag;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const std::string rest = name.substr(prefix.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string::npos || !allDigits(rest.substr(0, underscore)) ||
        !allDigits(rest.substr(underscore + 1)))
        return 0;
    return std::stol(rest.substr(0, underscore));
}

bool processRuns(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

} // namespace

std::string followedPath(const std::string &path) {
    std::string current = path;
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return path;
        target.resize(static_cast<std::size_t>(n));
        current = target.front() == '/' ? target : onlyPath(current) + target;
    }
    return path;
}

std::size_t removeStaleTemporaries(const std::string &fileName, bool ownAreStale) {
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return 0;
    const std::string target = followedPath(fileName);
    const std::string folder = onlyPath(target);
    const std::string base = target.substr(folder.size());
    DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return 0;
    std::size_t removed = 0;
    const long self = static_cast<long>(::getpid());
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const long owner = temporaryOwner(name, base);
        if (owner == 0 || (owner == self ? !ownAreStale : processRuns(owner)))
            continue;
        // Only the regular files a rewrite makes; never through a link.
        struct stat st {};
        const std::string path = folder + name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

writeResult rewriteFile(const std::string &fileName, const std::string &content, mode_t mode) {
    if (fileName.empty() || fileName.find('\0') != std::string::npos) {
        errno = EINVAL;
        return writeResult::openFailed;
    }
    const std::string target = followedPath(fileName);
    removeStaleTemporaries(target, false);

    struct stat old {};
    const bool existing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t finalMode = existing ? (old.st_mode & 07777) : mode;
    // Until it is whole the temporary file of an existing file is for this process's user only, and never
    // more open than the file it replaces: killed now, it leaves nobody a copy they could not read before.
    const mode_t createMode = existing ? (finalMode & 0600) : mode;

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporaryName(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            break;
    }
    if (fd < 0)
        return writeResult::openFailed;

    bool good = writeAll(fd, content);
    if (good && existing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only a privileged process may give the file away; otherwise it becomes this user's, as any
        // rewrite by rename makes it.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            good = false;
    }
    if (good && existing)
        good = ::fchmod(fd, finalMode) == 0;
    good = good && ::fsync(fd) == 0;
    int failure = good ? 0 : errno;
    if (::close(fd) != 0 && good) {
        good = false;
        failure = errno;
    }
    if (good && ::rename(temp.c_str(), target.c_str()) != 0) {
        good = false;
        failure = errno;
    }
    if (!good) {
        ::unlink(temp.c_str());
        errno = failure;
        return writeResult::ioFailed;
    }
    return writeResult::ok;
}

} // namespace fileUtil
