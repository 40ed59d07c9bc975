// Writing configuration files back to disk: the whole option table into the loaded file, and the in-place
// edit of one stream's authhash lines across a file and its includes. Every file is replaced through a
// temporary file beside it and keeps a ".backup" copy; one process-wide lock runs these one at a time.
#include "config/config.h"
#include "config/configLine.h"
#include "foundation/fileUtil.h"
#include "foundation/systemLogger.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using uniString::utf8;

namespace {

// The configuration file, its backup and its includes may hold passwords.
constexpr mode_t configFileMode = 0600;

// Taken after the configuration mutex when both are held; nothing that holds it takes another lock.
KTQ_namespace::mutex &configFileLock() {
    static KTQ_namespace::mutex lock;
    return lock;
}

std::string systemText(int error) { return std::system_category().message(error); }

// Where the copy of fileName before a rewrite goes: beside the file it names, which is the one rewritten.
std::string backupName(const utf8 &fileName) {
    return fileUtil::followedPath(fileName.toStdString()) + ".backup";
}

// Replaces fileName with content; false after its ERROR. The file ends with a line end, so a line an
// operator appends later starts a line of its own.
bool writeConfigFile(const utf8 &fileName, std::string content) {
    if (!content.empty() && content.back() != '\n' && content.back() != '\r')
        content += '\n';
    const fileUtil::writeResult r = fileUtil::rewriteFile(fileName.toStdString(), content, configFileMode);
    if (r == fileUtil::writeResult::ok)
        return true;
    const int error = errno;
    if (r == fileUtil::writeResult::openFailed)
        logError("[CONFIG] Could not open `" + fileName + "'");
    else
        logError("[CONFIG] Could not write `" + fileName + "' (" + systemText(error) + ")");
    return false;
}

// Makes fileName.backup a copy of fileName as it is now. A missing file is an error unless missingIsFine;
// then a stale backup goes, since there is nothing before this rewrite to keep. False after its ERROR.
bool backupOriginal(const utf8 &fileName, bool missingIsFine) {
    const std::string name = fileName.toStdString();
    const std::string backup = backupName(fileName);
    std::string old;
    const fileUtil::readResult got = fileUtil::readWhole(name, old);
    if (got == fileUtil::readResult::missing && missingIsFine) {
        fileUtil::unlink(utf8(backup));
        return true;
    }
    if (got != fileUtil::readResult::ok ||
        fileUtil::rewriteFile(backup, old, configFileMode) != fileUtil::writeResult::ok) {
        logError("[CONFIG] Could not backup original file `" + fileName + "'");
        return false;
    }
    return true;
}

struct fileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// The line end a replaced line keeps: its own, and a line feed when it had none.
const char *lineEndOf(const utf8 &raw) {
    if (raw.size() >= 2 && raw[raw.size() - 2] == '\r' && raw.back() == '\n')
        return "\r\n";
    if (!raw.empty() && raw.back() == '\r')
        return "\r";
    return "\n";
}

// An appended entry starts a line of its own; writeConfigFile ends the file with a line end.
void appendEntry(std::string &out, const std::string &entry) {
    if (!out.empty() && out.back() != '\n' && out.back() != '\r')
        out += '\n';
    out += entry;
}

struct authHashEdit {
    unsigned long sid;
    utf8 authhash;
    bool add;
    bool &authHashDone;
    bool &streamIdFound;
    // Real paths of the files being edited, outermost first.
    std::vector<std::string> stack;

    bool editFile(const utf8 &fileName, bool topLevel);
    void editIncludes(const utf8 &fileName, const utf8 &pattern);
};

bool authHashEdit::editFile(const utf8 &fileName, bool topLevel) {
    if (!backupOriginal(fileName, false))
        return false;
    const utf8 backup(backupName(fileName));
    std::unique_ptr<std::FILE, fileCloser> in(fileUtil::fopen(backup, "rb"));
    if (!in) {
        logError("[CONFIG] Could not open `" + backup + "'");
        return false;
    }
    stack.push_back(configLine::realPath(fileName));

    const utf8 n(stringUtil::tos(sid));
    std::string out;
    utf8 raw;
    while (configLine::read(in.get(), raw)) {
        const utf8 line = configLine::withoutLineEnd(raw);
        const configLine::examined ex = configLine::examine(line);
        if (ex.kind != configLine::lineKind::statement) {
            out += raw.toStdString();
            continue;
        }
        const configLine::indexedKey k = configLine::splitKey(ex.keyText);
        const bool thisStream = k.index >= 1 && k.index <= configLine::maxStreamIndex &&
                                static_cast<unsigned long>(k.index) == sid;
        if (k.key == "streamauthhash" && thisStream) {
            if (add)
                out += ("streamauthhash_" + n + "=" + authhash + lineEndOf(raw)).toStdString();
            authHashDone = true;
            continue;
        }
        if (k.key == "streamid" && thisStream && add)
            streamIdFound = true;
        out += raw.toStdString();
        if (k.key == "include")
            editIncludes(fileName, configLine::valueOf(line, ex));
    }
    const bool readFailed = std::ferror(in.get()) != 0;
    const int error = errno;
    in.reset();
    stack.pop_back();
    if (readFailed) {
        // A short copy would lose the rest of the file: keep it as it is.
        logError("[CONFIG] Could not read `" + backup + "' (" + systemText(error) + ")");
        return false;
    }

    if (topLevel && add) {
        if (!streamIdFound) {
            appendEntry(out, ("streamid_" + n + "=" + n).toStdString());
            streamIdFound = true;
        }
        if (!authHashDone) {
            appendEntry(out, ("streamauthhash_" + n + "=" + authhash).toStdString());
            authHashDone = true;
        }
    }
    return writeConfigFile(fileName, out);
}

// The pattern is taken as it stands: no unique text for "$", no back slashes converted.
void authHashEdit::editIncludes(const utf8 &fileName, const utf8 &pattern) {
    const auto matches =
        fileUtil::expandFilePattern(pattern.toStdString(), fileUtil::onlyPath(fileName).toStdString());
    for (const std::string &match : matches) {
        const std::string real = configLine::realPath(utf8(match));
        bool skip = stack.size() > configLine::maxIncludeDepth;
        for (const std::string &open : stack)
            skip = skip || open == real;
        if (skip) {
            logWarning("[CONFIG] Skipped include `" + utf8(match) +
                       "' (already being edited or nested deeper than 16)");
            continue;
        }
        // A failed include is logged there and leaves the including file to go on.
        editFile(utf8(match), false);
    }
}

} // namespace

void config::writeKeyValue(const utf8 &key, const utf8 &value, std::string &out, const utf8 &fileName,
                           bool &notFirst) {
    const utf8 base = key.substr(0, key.find('_'));
    if (!acceptableValue(base, value))
        throw std::runtime_error("[CONFIG] Could not write `" + fileName.toStdString() + "' (value of " +
                                 key.toStdString() + " refused)");
    // The loader reads a line in pieces of this size: a longer entry would come back cut in two.
    if (key.size() + 1 + value.size() > configLine::maxRead)
        throw std::runtime_error("[CONFIG] Could not write `" + fileName.toStdString() + "' (value of " +
                                 key.toStdString() + " too long)");
    if (notFirst)
        out += '\n';
    out += key.toStdString();
    out += '=';
    out += value.toStdString();
    notFirst = true;
}

bool config::rewriteConfigurationFile(bool skipDefaults, bool logIt) {
    if (logIt)
        logInfo("[CONFIG] Rewriting config file");
    KTQ_namespace::mutexLocker guard(m_lock);
    KTQ_namespace::mutexLocker fileGuard(configFileLock());

    const utf8 fileName = loadedFiles.empty() ? utf8() : loadedFiles.front();
    if (fileName.empty()) {
        logError("[CONFIG] Could not rewrite the config file: no config file was loaded");
        return false;
    }

    // The aliases would repeat their main keys, and include lines go because this file gets every option
    // that the includes set.
    std::set<utf8> rewriteSkipKeys = {"include",       "dstip",       "yport",
                                      "showlastsongs", "relayserver", "relayport"};
    for (const char *port : {"flashpolicyserverport", "portlegacy", "publicport"}) {
        const auto row = optionTable.find(utf8(port));
        if (row == optionTable.end() || (this->*row->second.count)() == 0 ||
            (this->*row->second.fetch)(0) == "-1")
            rewriteSkipKeys.insert(utf8(port));
    }

    // Which stream set which per-stream option.
    std::map<utf8, const slotMap_t *> slotMaps;
#define QV_STREAM(key, member, type, def, indexMode, getter) slotMaps.emplace(utf8(#key), &m_##member##_sets);
#include "config/configOptions.def"

    // The streams the configuration has: a stream ID slot that was written (a removed stream's is marked
    // false), or a stream given options at run time without one. Filler slots are no streams: written back,
    // they would configure streams the file never had.
    std::set<unsigned long> streams;
    for (const auto &[slot, written] : m_stream_ID_sets)
        if (written && slot >= 1)
            streams.insert(slot);
    for (const auto &[key, sets] : slotMaps)
        for (const auto &[slot, written] : *sets)
            if (written && slot >= 1 && !m_stream_ID_sets.count(slot))
                streams.insert(slot);

    std::map<utf8, utf8> pending = deferredChanges;
    // Without a "logfile" line the loader turns the log back on: a log that is off keeps that line.
    const auto logChange = pending.find("log");
    const bool logOff = (logChange != pending.end() ? logChange->second : fetch_log(0)) == "0";
    std::string content;
    bool notFirst = false;
    try {
        // Entries whose lines would change how the loader reads the lines after them. Every line of a
        // stream registers that stream's own ID on loading, so an ID other than the stream's number survives
        // only after the stream's other lines.
        std::vector<std::pair<utf8, utf8>> lastEntries;
        for (const auto &[key, row] : optionTable) {
            if (rewriteSkipKeys.count(key))
                continue;
            const utf8 def = (this->*row.def)();
            const auto change = pending.find(key);
            if (change != pending.end()) {
                if (!(skipDefaults && change->second == def))
                    writeKeyValue(key, change->second, content, fileName, notFirst);
                pending.erase(change);
                continue;
            }
            if (!(this->*row.multi)()) {
                const utf8 value = (this->*row.fetch)(0);
                // The loader takes every key that begins with "stream" for one of stream 1's
                // ("streamdatadebug" too): written at its default, such a line would configure a stream 1 the
                // file never had.
                const bool configuresStreamOne = key.substr(0, 6) == "stream" && !streams.count(1);
                if (value == def && (skipDefaults || configuresStreamOne) && !(key == "logfile" && logOff))
                    continue;
                // The loader puts the unique text in for every "$" of the file names after it: it goes last,
                // so the names are read back as they are now.
                if (key == "unique" && value != "$") {
                    lastEntries.emplace_back(key, value);
                    continue;
                }
                writeKeyValue(key, value, content, fileName, notFirst);
                continue;
            }
            const slotMap_t &sets = *slotMaps.at(key);
            for (const unsigned long n : streams) {
                const utf8 number(stringUtil::tos(n));
                if (key == "streamid") {
                    const utf8 value = sets.count(n) ? (this->*row.fetch)(n) : number;
                    if (value == number)
                        writeKeyValue(key + "_" + number, value, content, fileName, notFirst);
                    else
                        lastEntries.emplace_back(key + "_" + number, value);
                    continue;
                }
                // Only what the stream set, also at the default: its own value overrides the server-wide
                // one, and one it never set must stay unset.
                if (!sets.count(n))
                    continue;
                const utf8 value = (this->*row.fetch)(n);
                // An empty path is a reserved one the loader ignored; written, it would load as "/".
                if (key == "streampath" && value.empty())
                    continue;
                writeKeyValue(key + "_" + number, value, content, fileName, notFirst);
            }
        }
        for (const auto &[key, value] : lastEntries)
            writeKeyValue(key, value, content, fileName, notFirst);
    } catch (const std::runtime_error &ex) {
        logError(ex.what());
        return false;
    }

    return backupOriginal(fileName, true) && writeConfigFile(fileName, content);
}

bool config::rewriteStreamAuthHash(unsigned long sid, const utf8 &configFile, const utf8 &authhash, bool add,
                                   bool &authHashDone, bool &streamIdFound, bool topLevel) {
    if (add && !acceptableValue("streamauthhash", authhash)) {
        logError("[CONFIG] Refused authhash for stream " + utf8(stringUtil::tos(sid)));
        return false;
    }
    KTQ_namespace::mutexLocker fileGuard(configFileLock());
    authHashEdit edit{sid, authhash, add, authHashDone, streamIdFound, {}};
    return edit.editFile(configFile, topLevel);
}
