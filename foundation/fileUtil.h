// Path text helpers (directory part, file name, suffix, found by plain text
// search) and thin file-system wrappers. The text helpers never touch the
// file system and know nothing of "." or ".." components.
#pragma once

#include "foundation/uniString.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

namespace fileUtil {

// ---- path text ---------------------------------------------------------------
// The directory part, up to and including the last character that is any of
// separators; empty when there is none.
template <typename T> T onlyPath(const T &path, const std::type_identity_t<T> &separators) {
    const auto pos = path.find_last_of(separators);
    if (pos == T::npos)
        return T();
    return T(path.substr(0, pos + 1));
}
uniString::utf8 onlyPath(const uniString::utf8 &path);
std::string onlyPath(const std::string &path);

// The text after the last separator character; the whole path when there is none.
uniString::utf8 stripPath(const uniString::utf8 &path, const uniString::utf8 &separators);
uniString::utf8 stripPath(const uniString::utf8 &path);

// The text after the last occurrence of separator, searched over the whole
// text (directory boundaries mean nothing here): "dir.d/file" gives "d/file".
template <typename T> T getSuffix(const T &path, const std::type_identity_t<T> &separator) {
    const auto pos = path.rfind(separator);
    if (pos == T::npos)
        return T();
    return T(path.substr(pos + 1));
}
uniString::utf8 getSuffix(const uniString::utf8 &path);
std::string getSuffix(const std::string &path);

// The text before the last occurrence of separator; the whole path when there is none.
uniString::utf8 stripSuffix(const uniString::utf8 &path, const uniString::utf8 &separator);
uniString::utf8 stripSuffix(const uniString::utf8 &path);

// Every back slash becomes "/"; true when at least one was replaced.
bool convertBackslashes(uniString::utf8 &path);

// ---- file system -------------------------------------------------------------
// Null on failure, errno left set. A mode that may create the file ("w", "a",
// "r+" does not create) creates it with createMode, not with the umask's
// leftovers of 0666; files holding secrets pass 0600.
FILE *fopen(const uniString::utf8 &path, const char *mode, mode_t createMode = 0640);

// Opens an existing file for reading only when it is a regular file, and never waits doing so: a FIFO or a
// device at the path is refused at once instead of blocking the thread in open or read. noFollow refuses a
// symbolic link too. The descriptor (close-on-exec, blocking reads), or -1 with errno set; errno is
// notRegularFile for anything but a regular file.
constexpr int notRegularFile = ENXIO;
int openRegularFile(const uniString::utf8 &path, bool noFollow = false);
// The same as a C stream ("rb"), or null with errno set.
FILE *fopenRegularFile(const uniString::utf8 &path, bool noFollow = false);

// A fresh, empty file for writing (appending), made as logs and downloads are: no link is followed, a new
// file gets mode 0640, and an existing one is truncated only once it is known to be a regular file of its
// own. The descriptor, or -1 with errno set.
int createLiveFile(const uniString::utf8 &name);
// Whether the open descriptor is a regular file.
bool isRegularFile(int fd);

// 0, or -1 on failure.
int unlink(const uniString::utf8 &path);

// Links are followed; 0 when the path cannot be examined.
std::size_t fileSize(const uniString::utf8 &path);
// True when the path can be examined and is not a directory.
bool fileExists(const uniString::utf8 &path);
// True when the path can be examined at all.
bool pathExists(const std::string &path);
// True when an unsorted glob of the path matches something.
bool directoryExists(const std::string &path);

// The working directory, ending in "/". Throws std::runtime_error
// "Could not get current working directory".
std::string getCurrentDirectory();

// Paths matching the pattern, in the order the glob gives them. A pattern
// starting with "\\\\", "/", "./" or "../" is used as it stands; any other is
// put after baseDir (nothing inserted between, so pass it with its final "/")
// or after "./" when baseDir is empty. Empty on no match or any failure.
std::vector<std::string> expandFilePattern(const std::string &pattern, const std::string &baseDir);
// The pattern as expandFilePattern looks for it.
std::string patternPath(const std::string &pattern, const std::string &baseDir);

// The whole file. Throws std::runtime_error "File name is empty" or
// "Failed to open <path>".
std::string readWholeFile(const std::string &path);

// ---- whole rewrites ----------------------------------------------------------
enum class readResult { ok, missing, failed };

// Reads the whole file; missing only when it does not exist. errno stays set
// after a failure.
readResult readWhole(const std::string &fileName, std::string &content);

enum class writeResult { ok, openFailed, ioFailed };

// The file a path names once every symbolic link on the way to it is followed, as a path text (a relative
// link is read from its own folder); a link to a missing file gives the missing file's path. The path as
// given when it is no link or cannot be followed.
std::string followedPath(const std::string &path);

// Makes content the whole of the file that fileName names (links followed, so a link stays a link): written
// to a new temporary file in that file's folder, every write, the sync and the close checked, then renamed
// over it, so the file is never missing or half written. An existing file keeps its mode, and its owner and
// group where the process may set them; the temporary file is never more open than the file. A new file
// gets mode (which the umask may narrow). On failure the temporary file is removed, the old file stays as it
// was and errno tells why. Temporary files of rewrites that were killed on the way are removed first.
writeResult rewriteFile(const std::string &fileName, const std::string &content, mode_t mode);

// Removes what killed rewrites of fileName (the file it names) left in its folder: the temporary files of
// rewriteFile's naming whose process no longer runs, and with ownAreStale this process's own too (at
// start-up, when no rewrite of it can be on the way). The number removed.
std::size_t removeStaleTemporaries(const std::string &fileName, bool ownAreStale);

} // namespace fileUtil
