// Line reading and whole rewrites of list files. Every system call's result is checked here; callers map the
// outcome to their messages. Takes no locks and logs nothing.
#include "streams/listFile.h"

#include "foundation/stringUtil.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace listFile {

lineReader::lineReader(const std::string &fileName) {
    if (!fileName.empty() && fileName.find('\0') == std::string::npos)
        m_file = std::fopen(fileName.c_str(), "rbe");
}

lineReader::~lineReader() {
    if (m_file)
        std::fclose(m_file);
}

bool lineReader::next(std::string &line) {
    line.clear();
    if (!m_file || m_failed)
        return false;
    while (line.size() < maxPiece) {
        const int c = std::getc(m_file);
        if (c == EOF)
            break;
        line.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    if (std::ferror(m_file)) {
        m_failed = true;
        line.clear();
        return false;
    }
    if (line.empty())
        return false;
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
    line = stringUtil::stripChar(line, &stringUtil::myspace, true, true);
    return true;
}

namespace {

bool writeAll(int fd, const std::string &content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Unique within the process and, through the process ID, among processes sharing the folder.
std::string temporaryName(const std::string &fileName) {
    static std::atomic<unsigned long> counter{0};
    return fileName + ".tmp" + stringUtil::tos(static_cast<long>(::getpid())) + "_" +
           stringUtil::tos(counter.fetch_add(1) + 1);
}

} // namespace

writeResult rewrite(const std::string &fileName, const std::string &content) {
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return writeResult::openFailed;
    if (content.empty()) {
        if (::unlink(fileName.c_str()) != 0 && errno != ENOENT)
            return writeResult::openFailed;
        return writeResult::ok;
    }

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporaryName(fileName);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return writeResult::openFailed;

    bool good = writeAll(fd, content);
    good = good && ::fsync(fd) == 0;
    good = (::close(fd) == 0) && good;
    good = good && ::rename(temp.c_str(), fileName.c_str()) == 0;
    if (!good) {
        ::unlink(temp.c_str());
        return writeResult::ioFailed;
    }
    return writeResult::ok;
}

readResult readWhole(const std::string &fileName, std::string &content) {
    content.clear();
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return readResult::failed;
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? readResult::missing : readResult::failed;
    char buffer[16384];
    bool good = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            good = false;
            break;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return good ? readResult::ok : readResult::failed;
}

} // namespace listFile
