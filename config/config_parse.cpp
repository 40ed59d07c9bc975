// The configuration file reader: key=value lines with "_N" stream suffixes,
// include files, the unique text and deprecated keys, stored through the
// option table. It never logs and never stops on a bad line: problems are
// queued in deferredMessages. It takes no lock (the caller holds a changeLock).
#include "config/closestKey.h"
#include "config/config.h"
#include "config/configLine.h"
#include "foundation/fileUtil.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

using uniString::utf8;

namespace {

struct fileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;

// Pops the parser's stack entry on every way out, exceptions included.
class stackEntry {
public:
    stackEntry(std::vector<std::string> &stack, std::string path) : m_stack(stack) {
        m_stack.push_back(std::move(path));
    }
    ~stackEntry() { m_stack.pop_back(); }
    stackEntry(const stackEntry &) = delete;
    stackEntry &operator=(const stackEntry &) = delete;

private:
    std::vector<std::string> &m_stack;
};

utf8 trimmed(const utf8 &text) { return stringUtil::stripChar(text, &stringUtil::myspace, true, true); }

bool beginsWith(const utf8 &text, const char *prefix) {
    return text.compare(0, utf8(prefix).size(), utf8(prefix)) == 0;
}

// A statement without separator may still hold a secret: keep the key word
// and hide whatever follows it.
utf8 shownStatement(const utf8 &line, std::size_t keyStart) {
    static const char *const secretKeys[] = {"streamadminpassword", "streampassword", "adminpassword",
                                             "password"};
    const utf8 rest = stringUtil::toLower(line.substr(keyStart));
    for (const char *key : secretKeys)
        if (beginsWith(rest, key))
            return line.substr(0, keyStart + utf8(key).size()) + "*****";
    return line;
}

bool isFileNameKey(const utf8 &key) {
    static const char *const keys[] = {"logfile",          "introfile", "streamintrofile", "backupfile",
                                       "streambackupfile", "banfile",   "streambanfile",   "ripfile",
                                       "streamripfile",    "include",   "w3clog",          "streamw3clog"};
    for (const char *k : keys)
        if (key == k)
            return true;
    return false;
}

// Every "$" becomes the unique text; the search resumes after the inserted
// text, so a unique text holding "$" goes in unchanged.
void replaceUnique(utf8 &value, const utf8 &uniqueText) {
    std::size_t pos = 0;
    while ((pos = value.find('$', pos)) != utf8::npos) {
        value.replace(pos, 1, uniqueText);
        pos += uniqueText.size();
    }
}

// "INT", "ULONG", "DOUBLE", "BOOL" or "TEXT" for a catalogue key (aliases included), empty for none.
std::string typeOfKey(const utf8 &key) {
    static const std::map<std::string, std::string> types = [] {
        std::map<std::string, std::string> byMember, byKey;
#define QV_GLOBAL(key, member, type, def, deferred, getter)                                                  \
    byMember[#member] = #type;                                                                               \
    byKey[#key] = #type;
#define QV_STREAM(key, member, type, def, indexMode, getter) byKey[#key] = #type;
#include "config/configOptions.def"
#define QV_ALIAS(key, member) byKey[#key] = byMember[#member];
#include "config/configOptions.def"
        return byKey;
    }();
    const auto found = types.find(key.toStdString());
    return found == types.end() ? std::string() : found->second;
}

// Ports have checks of their own at start-up, which name the text as written.
bool portKey(const utf8 &key) {
    return key == "portbase" || key == "portlegacy" || key == "flashpolicyserverport" ||
           key == "streamportlegacy";
}

} // namespace

std::vector<std::string> config::knownKeys() const {
    std::vector<std::string> keys{"relayserver", "relayport"};
    for (const auto &[key, row] : optionTable)
        keys.push_back(key.toStdString());
    return keys;
}

const std::vector<utf8> &config::reservedStreamPaths() {
    static const std::vector<utf8> paths = {
        "/listen.pls", "/listen.m3u", "/listen.asx",   "/listen.xspf",     "/listen.qtl", "/7",
        "/7.html",     "/index.html", "/played",       "/played.html",     "/admin.cgi",  "/statistics",
        "/stats",      "/streamart",  "/playingart",   "/currentsong",     "/nextsong",   "/nextsongs",
        "/home",       "/home.html",  "/quorvane.swf", "/crossdomain.xml", "/index.css",  "/favicon.ico",
        "/robots.txt"};
    return paths;
}

bool config::parseConfigFile(const utf8 &fileName, const utf8 &uniqueTextArg, bool topLevel) {
    // Only a regular file, opened without waiting: a FIFO at the path must not hang a reload (an admin
    // request on a worker) or the start-up; a directory holds no lines.
    filePtr file(fileUtil::fopenRegularFile(fileName));
    if (!file) {
        if (topLevel)
            deferredMessages.push_back("[CONFIG] Could not find `" + fileName +
                                       "' - looking for config file to load...");
        else
            deferredMessages.push_back("[CONFIG] Could not find `" + fileName + "'");
        return false;
    }
    const stackEntry reading(m_parseStack, configLine::realPath(fileName));

    utf8 uniqueText = uniqueTextArg.empty() ? utf8("$") : uniqueTextArg;
    const auto streamIdRow = optionTable.find(utf8("streamid"));
    auto registerStream = [&](unsigned long n) {
        if (streamIdRow != optionTable.end())
            (this->*streamIdRow->second.assign)(n, utf8(stringUtil::tos(n)));
    };
    auto where = [&](unsigned long lineNumber) {
        return "line " + utf8(stringUtil::tos(lineNumber)) + " of " + fileName + " -> ";
    };

    unsigned long lineNumber = 0;
    utf8 raw;
    // A last line without its line end and without its "=" is what a write cut short leaves. One that holds
    // the "=" may be a whole setting that only lacks the final line end, or one cut inside its name or value:
    // a reload tells them apart against the running values (cutLineAgainst); start-up takes it.
    const auto notTaken = [&](unsigned long number, const utf8 &text) {
        if (topLevel && (text.empty() || text.back() != '\n'))
            m_cutShortLine = number;
    };
    while (configLine::read(file.get(), raw)) {
        ++lineNumber;
        const utf8 line = configLine::withoutLineEnd(raw);
        const configLine::examined ex = configLine::examine(line);
        if (ex.kind == configLine::lineKind::ignored)
            continue;
        if (ex.kind == configLine::lineKind::noSeparator) {
            notTaken(lineNumber, raw);
            deferredMessages.push_back("[CONFIG] Invalid statement on " + where(lineNumber) + "`" +
                                       shownStatement(line, ex.start) + "'");
            continue;
        }

        // The suffix registers its stream before the key is looked up, so
        // even an unknown key marks the stream it names as configured.
        const configLine::indexedKey split = configLine::splitKey(ex.keyText);
        unsigned long subIndex = 1;
        if (split.suffixed) {
            if (split.index < 1 || split.index > configLine::maxStreamIndex) {
                const utf8 shown = stringUtil::toLower(trimmed(ex.keyText.substr(0, ex.keyText.find('_'))));
                deferredMessages.push_back("[CONFIG] Invalid item on " + where(lineNumber) + "`" + shown +
                                           "'");
                continue;
            }
            subIndex = static_cast<unsigned long>(split.index);
            if (subIndex == 1)
                stream1Explicit = true;
            registerStream(subIndex);
        }

        utf8 key = split.key;

        utf8 renamedPrefix;
        bool renamed = false;
        if (key == "autodumpsourcetime") {
            key = "autodumptime";
            renamed = true;
        } else if (key == "streamautodumpsourcetime") {
            key = "streamautodumptime";
            renamedPrefix = "stream";
            renamed = true;
        } else if (key == "useicy") {
            deferredMessages.push_back("[CONFIG] Invalid item on " + where(lineNumber) + "`" + key + "'");
            deferredMessages.push_back(
                "[CONFIG] Remove this item or use the newer 'disableicy' option as required.");
            continue;
        }

        const auto row = optionTable.find(key);
        const bool relayKey = row == optionTable.end() && (key == "relayserver" || key == "relayport");
        const bool open = topLevel && (raw.empty() || raw.back() != '\n');
        if (row == optionTable.end() && !relayKey) {
            if (open)
                m_openLastLine = openLastLine{lineNumber, false, key, subIndex, configLine::valueOf(line, ex)};
            const std::string near = closestKey(key.toStdString(), knownKeys());
            deferredMessages.push_back(
                "[CONFIG] Invalid item on " + where(lineNumber) + "`" + key + "'" +
                (near.empty() ? utf8() : " (line ignored; did you mean `" + near + "'?)"));
            continue;
        }
        // By name alone: the global "streamdatadebug" counts as well.
        if (row != optionTable.end() && beginsWith(key, "stream") && subIndex == 1) {
            stream1Explicit = true;
            registerStream(1);
        }

        ++m_settingCount;
        utf8 value = configLine::valueOf(line, ex);
        if (open && row != optionTable.end())
            m_openLastLine = openLastLine{lineNumber, true, key, subIndex, value};

        if (relayKey) {
            if (key == "relayserver")
                deprecatedRelayServer = beginsWith(value, "http://") ? value : "http://" + value;
            else
                deprecatedRelayPort = beginsWith(value, ":") ? value : ":" + value;
            continue;
        }

        if (renamed) {
            const utf8 n(stringUtil::tos(subIndex));
            deferredMessages.push_back("[CONFIG] Deprecated statement found on " + where(lineNumber) +
                                       "change " + renamedPrefix + "autodumpsourcetime_" + n + "=" + value +
                                       " to " + renamedPrefix + "autodumptime_" + n + "=" + value);
        }

        if (key == "w3cenable" || key == "allowrelay" || key == "allowpublicrelay" || key == "riponly") {
            const utf8 lowered = stringUtil::toLower(value);
            if (lowered == "yes")
                value = "1";
            else if (lowered == "no")
                value = "0";
        }
        if (key == "streampath") {
            if (!beginsWith(value, "/"))
                value = "/" + value;
            for (const utf8 &reserved : reservedStreamPaths())
                if (value.compare(0, reserved.size(), reserved) == 0) {
                    deferredMessages.push_back("[CONFIG] Ignoring streampath_" +
                                               utf8(stringUtil::tos(subIndex)) + "=" + value +
                                               " as this contains a reserved path.");
                    value.clear();
                    break;
                }
        }
        // A value that already names the secure scheme keeps it.
        if ((key == "redirecturl" || key == "streamredirecturl") && !value.empty() &&
            !beginsWith(value, "http://") && !beginsWith(value, "https://"))
            value = "http://" + value;
        if (key == "unique")
            uniqueText = value;
        if (isFileNameKey(key)) {
            if (uniqueText != utf8("$"))
                replaceUnique(value, uniqueText);
            fileUtil::convertBackslashes(value);
        }

        if (key == "include") {
            const std::string baseDir = fileUtil::onlyPath(fileName).toStdString();
            const auto matches = fileUtil::expandFilePattern(value.toStdString(), baseDir);
            if (matches.empty())
                deferredMessages.push_back("[CONFIG] Include on " + where(lineNumber) + "`" + value +
                                           "' matches no file (looked for `" +
                                           utf8(fileUtil::patternPath(value.toStdString(), baseDir)) +
                                           "') - nothing included");
            for (const std::string &match : matches) {
                const std::string real = configLine::realPath(utf8(match));
                bool active = m_parseStack.size() > configLine::maxIncludeDepth;
                for (const std::string &open : m_parseStack)
                    active = active || open == real;
                if (active) {
                    deferredMessages.push_back("[CONFIG] Skipped include `" + utf8(match) +
                                               "' (already being read or nested deeper than 16)");
                    continue;
                }
                parseConfigFile(utf8(match), uniqueText, false);
            }
            continue;
        }

        (this->*row->second.assign)(subIndex, value);

        const std::string type = typeOfKey(key);
        if (!type.empty() && type != "TEXT" && !portKey(key) &&
            !configLine::wholeNumber(value, type == "DOUBLE")) {
            const utf8 readAs = (this->*row->second.fetch)(subIndex);
            const utf8 shownKey = split.suffixed ? key + "_" + utf8(stringUtil::tos(subIndex)) : key;
            deferredMessages.push_back("[CONFIG] Invalid value on " + where(lineNumber) + "`" + shownKey +
                                       "=" + value + "' is not a number - read as " + readAs +
                                       (type == "BOOL" ? (readAs == "0" ? " (off)" : " (on)") : ""));
        }
    }
    return true;
}
