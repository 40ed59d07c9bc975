// Line reading of list files, the files a save must not touch, and their save rule (an empty list leaves no
// file); the whole rewrite itself is fileUtil's. Callers map the outcome to their messages. Takes no locks
// and logs nothing.
#include "streams/listFile.h"

#include "foundation/stringUtil.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace listFile {

lineReader::lineReader(const std::string &fileName) {
    // Only a regular file, opened without waiting: a FIFO at the list's path must not hang the reader.
    m_file = fileUtil::fopenRegularFile(uniString::utf8(fileName));
    if (!m_file)
        m_openError = errno;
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

std::string openErrorText(int error) {
    if (error == fileUtil::notRegularFile)
        return "not a regular file";
    char text[256] = {};
    const char *message = ::strerror_r(error, text, sizeof text);
    return message && *message ? std::string(message) : stringUtil::tos(error);
}

bool unreadFiles::noteOpenFailure(const lineReader &reader, const std::string &fileName, std::string &why) {
    if (reader.openError() == ENOENT) {
        clear(fileName);
        return false;
    }
    mark(fileName);
    why = openErrorText(reader.openError());
    return true;
}

void unreadFiles::mark(const std::string &fileName) {
    KTQ_namespace::mutexLocker guard(m_lock);
    m_files.insert(fileName);
}

void unreadFiles::clear(const std::string &fileName) {
    KTQ_namespace::mutexLocker guard(m_lock);
    m_files.erase(fileName);
}

bool unreadFiles::contains(const std::string &fileName) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return m_files.count(fileName) != 0;
}

writeResult rewrite(const std::string &fileName, const std::string &content) {
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return writeResult::openFailed;
    // A list reached through a link is emptied in place: the link is the operator's.
    if (content.empty() && fileUtil::followedPath(fileName) == fileName) {
        if (::unlink(fileName.c_str()) != 0 && errno != ENOENT)
            return writeResult::openFailed;
        return writeResult::ok;
    }
    return fileUtil::rewriteFile(fileName, content, fileMode);
}

} // namespace listFile
