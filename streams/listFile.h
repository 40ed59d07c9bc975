// The files behind the ban and reserved lists: reading them as trimmed line pieces, and rewriting one whole
// through a temporary file in the same folder so that a failed save never touches the old file. Knows nothing
// of entries and logs nothing: the lists turn outcomes into their own messages.
#pragma once

#include "foundation/fileUtil.h"
#include "foundation/ktqMutex.h"

#include <cstdio>
#include <set>
#include <string>

namespace listFile {

// Mode of a new list file; the process's umask may narrow it further.
constexpr unsigned int fileMode = 0640;

// Longest piece taken as one line; a longer line comes as several pieces.
constexpr std::size_t maxPiece = 4095;

class lineReader {
public:
    explicit lineReader(const std::string &fileName);
    ~lineReader();
    lineReader(const lineReader &) = delete;
    lineReader &operator=(const lineReader &) = delete;

    bool isOpen() const { return m_file != nullptr; }
    // Why the file is not open (errno; ENOENT when it does not exist, fileUtil::notRegularFile when it is
    // not a regular file); 0 when it is.
    int openError() const { return m_openError; }
    // The next piece of at most maxPiece bytes up to and including a line end, without a leading UTF-8
    // byte-order mark and trimmed of ASCII white space. False at the end of the file or on a read error.
    bool next(std::string &line);
    bool failed() const { return m_failed; }

private:
    std::FILE *m_file = nullptr;
    int m_openError = 0;
    bool m_failed = false;
};

// The system's text for why a list file could not be opened (lineReader::openError).
std::string openErrorText(int error);

// The list files whose last load could not read them although they are there: saving over one would replace
// entries nobody has read with what is in memory, so a save refuses them until a load succeeds. Thread-safe.
class unreadFiles {
public:
    // After reader could not open fileName: false when the file is simply not there (nothing to load; it
    // is forgotten here); true when it is there but could not be read: it is marked, and why says why.
    bool noteOpenFailure(const lineReader &reader, const std::string &fileName, std::string &why);
    void mark(const std::string &fileName);
    void clear(const std::string &fileName);
    bool contains(const std::string &fileName) const;

private:
    mutable KTQ_namespace::mutex m_lock;
    std::set<std::string> m_files; // under m_lock
};

using writeResult = fileUtil::writeResult;

// Makes content the whole of fileName through fileUtil::rewriteFile (mode fileMode): the old file stays as it
// was on failure. An empty content removes the file instead (a list with no entries leaves no file), unless
// the name is a link: the file it names is emptied then.
writeResult rewrite(const std::string &fileName, const std::string &content);

using readResult = fileUtil::readResult;

// Reads the whole file; missing only when it does not exist.
inline readResult readWhole(const std::string &fileName, std::string &content) {
    return fileUtil::readWhole(fileName, content);
}

} // namespace listFile
