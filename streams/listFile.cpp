// Line reading of list files and their save rule (an empty list leaves no file); the whole rewrite itself is
// fileUtil's. Callers map the outcome to their messages. Takes no locks and logs nothing.
#include "streams/listFile.h"

#include "foundation/stringUtil.h"

#include <cerrno>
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

writeResult rewrite(const std::string &fileName, const std::string &content) {
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return writeResult::openFailed;
    if (content.empty()) {
        if (::unlink(fileName.c_str()) != 0 && errno != ENOENT)
            return writeResult::openFailed;
        return writeResult::ok;
    }
    return fileUtil::rewriteFile(fileName, content, fileMode);
}

} // namespace listFile
