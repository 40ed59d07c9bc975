// What a load reports about values the parser took but the server cannot use as they stand: intro and
// backup files it cannot read, and a stream's legacy source port that is no port. Each becomes one deferred
// message, so it shows at start-up and again at every reload of the same file. Reads files, never logs.
#include "config/config.h"
#include "config/configLine.h"

#include "foundation/fileUtil.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

using uniString::utf8;

namespace {

// Why the file cannot serve as an intro or backup file, empty when it can: opened as the loader opens it.
std::string unreadableBecause(const utf8 &name) {
    const int fd = fileUtil::openRegularFile(name);
    if (fd >= 0) {
        ::close(fd);
        return std::string();
    }
    return errno == fileUtil::notRegularFile ? "not a regular file" : std::system_category().message(errno);
}

// The file as the server opens it: a relative name is taken from the working directory, not from the
// folder of the configuration file.
utf8 whereLooked(const utf8 &name) {
    if (name.empty() || name[0] == '/')
        return utf8();
    try {
        return "`" + utf8(fileUtil::getCurrentDirectory()) + name + "'";
    } catch (const std::exception &) {
        return utf8();
    }
}

} // namespace

void config::reportUnusableValues() {
    const auto checkFile = [this](const utf8 &option, const utf8 &name, const char *instead) {
        // A name with "%d" names a file per source bitrate, known only when a source connects (and checked
        // then by the loader): there is no one file to look for now.
        if (name.empty() || name.find("%d") != utf8::npos)
            return;
        const std::string why = unreadableBecause(name);
        if (why.empty())
            return;
        const utf8 where = whereLooked(name);
        deferredMessages.push_back("[CONFIG] `" + option + "=" + name + "': cannot read " +
                                   (where.empty() ? utf8("it") : where) + " (" + utf8(why) + ") - " +
                                   instead);
    };
    const char *noIntro = "listeners join without an intro";
    const char *noBackup = "no backup file plays when a source is lost";
    checkFile("introfile", nolock_introFile(), noIntro);
    checkFile("backupfile", nolock_backupFile(), noBackup);
    for (const auto &[sid, written] : m_stream_introFile_sets)
        if (written)
            checkFile("streamintrofile_" + utf8(stringUtil::tos(sid)), nolock_stream_introFile(sid), noIntro);
    for (const auto &[sid, written] : m_stream_backupFile_sets)
        if (written)
            checkFile("streambackupfile_" + utf8(stringUtil::tos(sid)), nolock_stream_backupFile(sid),
                      noBackup);

    for (const auto &[sid, written] : m_stream_portLegacy_sets) {
        if (!written)
            continue;
        const int port = nolock_stream_portLegacy(sid);
        const auto text = m_assignedTexts.find({utf8("streamportlegacy"), sid});
        const utf8 given = text == m_assignedTexts.end() ? utf8() : text->second;
        if (configLine::wholeNumber(given) && (port == -1 || (port >= 1 && port <= 65535)))
            continue;
        const utf8 id(stringUtil::tos(sid));
        deferredMessages.push_back("[CONFIG] Invalid port " + (given.empty() ? utf8("(empty)") : given) +
                                   " for `streamportlegacy_" + id +
                                   "' (a port is 1 to 65535, or -1 for none) - stream #" + id +
                                   " gets no legacy source port of its own");
    }
}
