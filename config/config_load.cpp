// Loading a configuration file into a config object with the post-processing
// of the parse (deprecated relay keys, hidestats, the log switch), the
// command-line entry and the small queries the log set-up uses. Logs nothing.
#include "config/config.h"
#include "config/serviceFlags.h"
#include "foundation/logSafeText.h"

using uniString::utf8;

bool config::load(const utf8 &fileName, bool parse) {
    changeLock guard(*this);

    loadedFiles.clear();
    loadedFiles.push_back(fileName);
    stream1Explicit = false;
    if (!parse)
        return true;
    // The browser modes are chosen by these words; they name no file.
    if (fileName == "builder" || fileName == "setup")
        return false;

    deprecatedRelayServer.clear();
    deprecatedRelayPort = ":80";
    m_cutShortLine = 0;
    m_openLastLine = openLastLine();
    m_settingCount = 0;

    const bool parsed = parseConfigFile(fileName, utf8(), true);

    // An empty "relayserver" value leaves just the scheme: no relay then.
    if (!deprecatedRelayServer.empty() && deprecatedRelayServer != "http://") {
        assign_stream_ID(1, "1");
        assign_stream_relayURL(1, deprecatedRelayServer + deprecatedRelayPort);
        stream1Explicit = true;
    }
    if (fetch_hideStats(0) == "1")
        assign_hideStats(0, "stats");
    if (m_log.empty())
        assign_log(0, "1");
    if (!parsed)
        return false;

    // Without a log file name the file log is always on; a name that means
    // "nowhere" turns it off.
    if (m_logFile.empty()) {
        assign_log(0, "1");
    } else {
        const utf8 name = stringUtil::toLower(nolock_logFile());
        if (name.empty() || name == "none" || name == "/dev/null")
            assign_log(0, "0");
    }
    reportUnusableValues();
    return true;
}

std::vector<utf8> config::loadFromCommandLine(const std::vector<utf8> &args) {
    if (args.empty())
        return {};
    load(args.front(), true);
    return std::vector<utf8>(args.begin() + 1, args.end());
}

std::string config::logSectionName() const { return "[CONFIG] "; }

utf8 config::logFile() const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return nolock_log() ? nolock_logFile() : utf8();
}

utf8 config::logFileOption() const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return nolock_logFile();
}

const utf8 &config::serviceName() {
    static const utf8 name("qv_diri2");
    return name;
}

bool config::screenLog() const {
    KTQ_namespace::mutexLocker guard(m_lock);
    if (daemonMode)
        return false;
    return nolock_screenLog() && nolock_log();
}

unsigned long config::cutShortLine() const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return m_cutShortLine;
}

unsigned long config::cutLineAgainst(const config &running) const {
    openLastLine last;
    {
        KTQ_namespace::mutexLocker guard(m_lock);
        last = m_openLastLine;
    }
    if (last.number == 0)
        return 0;
    const auto begins = [](const utf8 &whole, const utf8 &part) {
        return part.size() < whole.size() && whole.compare(0, part.size(), part) == 0;
    };
    // A cut inside the name leaves no "=", so an unknown name here was written whole.
    if (!last.known)
        return 0;
    KTQ_namespace::mutexLocker guard(running.m_lock);
    const auto row = running.optionTable.find(last.key);
    const bool cut = row != running.optionTable.end() &&
                     begins((running.*row->second.fetch)(last.subIndex), last.value);
    return cut ? last.number : 0;
}

unsigned long config::settingCount() const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return m_settingCount;
}

utf8 config::loadedFileName() const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return loadedFiles.empty() ? utf8() : loadedFiles.front();
}

std::vector<utf8> config::deferredMessageList() const {
    KTQ_namespace::mutexLocker guard(m_lock);
    // Each becomes a log line: the file's control bytes and tabs in it must not break the line up.
    std::vector<utf8> out;
    out.reserve(deferredMessages.size());
    for (const utf8 &text : deferredMessages)
        out.push_back(logSafeText(text));
    return out;
}

void config::addDeferredMessage(const utf8 &text) {
    KTQ_namespace::mutexLocker guard(m_lock);
    deferredMessages.push_back(text);
}
