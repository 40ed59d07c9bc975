// reloadConfig: the global options a reload may change, then the reconciliation of the stream
// configurations with the running streams, the credential maps and the relays. Every change to the running
// configuration goes through a call that takes its mutex; no call up (configReloadHooks) is made while any
// configuration mutex is held, and the fresh object is never locked together with the running one.
#include "config/configReload.h"

#include "config/config.h"
#include "config/configReloadHooks.h"
#include "config/serviceFlags.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

#include <memory>
#include <vector>

using uniString::utf8;

namespace {

utf8 optionText(const utf8 &value) { return value; }
template <typename T> utf8 optionText(const T &value) { return utf8(stringUtil::tos(value)); }

// A global option that is set to the new file's value when it differs.
struct globalOption {
    const char *key;
    utf8 (*read)(const config &);
};
#define QV_OPTION(key, getter)                                                                               \
    globalOption {                                                                                           \
#key, [](const config &c) { return optionText(c.getter()); }                                         \
    }

const globalOption maxUserOption = QV_OPTION(maxuser, maxUser);
const globalOption publicServerOption = QV_OPTION(publicserver, publicServer);
const globalOption afterPublicServer[] = {
    QV_OPTION(hidestats, hideStats),
    QV_OPTION(redirecturl, redirectUrl),
    QV_OPTION(riponly, ripOnly),
    QV_OPTION(autoauthhash, autoAuthhash),
    QV_OPTION(relayreconnecttime, relayReconnectTime),
    QV_OPTION(relayconnectretries, relayConnectRetries),
};
const globalOption afterDestIP[] = {
    QV_OPTION(autodumptime, autoDumpTime),
    QV_OPTION(namelookups, nameLookups),
};
const globalOption ypOptions[] = {
    QV_OPTION(ypaddr, ypAddr),
    QV_OPTION(ypport, ypPort),
    QV_OPTION(yppath, ypPath),
};
// Set every time, whether or not they changed.
const globalOption debugSwitches[] = {
    QV_OPTION(yp2debug, yp2Debug),
    QV_OPTION(quorvanesourcedebug, quorvaneSourceDebug),
    QV_OPTION(mrdx2sourcedebug, mrdx2SourceDebug),
    QV_OPTION(quorvane1clientdebug, quorvane1ClientDebug),
    QV_OPTION(quorvane2clientdebug, quorvane2ClientDebug),
    QV_OPTION(relayquorvanedebug, relayQuorvaneDebug),
    QV_OPTION(relaymrdxdebug, relayMrdxDebug),
    QV_OPTION(relaydebug, relayDebug),
    QV_OPTION(streamdatadebug, streamDataDebug),
    QV_OPTION(httpstyledebug, httpStyleDebug),
    QV_OPTION(statsdebug, statsDebug),
    QV_OPTION(microserverdebug, microServerDebug),
    QV_OPTION(threadrunnerdebug, threadRunnerDebug),
    QV_OPTION(rtmpclientdebug, RTMPClientDebug),
    QV_OPTION(flashpolicyserverdebug, flashPolicyServerDebug),
};
#undef QV_OPTION

utf8 bitrateText(int bitrate) {
    return bitrate > 0 ? utf8(stringUtil::tos(bitrate) + "bps") : utf8("unlimited");
}

utf8 ypText(const config &c) {
    return "http://" + c.ypAddr() + ":" + utf8(stringUtil::tos(c.ypPort())) + c.ypPath();
}

class reloadRun {
public:
    reloadRun(config &running, const config &fresh, bool force)
        : m_running(running), m_fresh(fresh), m_force(force) {}

    void globals();
    void password();
    void streams();
    void requireStreamConfigs();
    void finish();
    bool changed() const { return m_changed; }

private:
    // Sets the running option to the fresh value when they differ; true when they did.
    bool change(const globalOption &option, const utf8 &message = utf8());
    void remove(const config::streamConfig &record);
    // The update steps of one stream; false when the stream is not live.
    bool update(const config::streamConfig &record, int &code);
    void relaySteps(const config::streamConfig &record, const config::streamConfig &runningRecord, int code);

    config &m_running;
    const config &m_fresh;
    const bool m_force;
    bool m_publicServerChanged = false;
    bool m_changed = false;
    std::vector<config::streamConfig> m_relays;
};

bool reloadRun::change(const globalOption &option, const utf8 &message) {
    const utf8 now = option.read(m_running);
    const utf8 next = option.read(m_fresh);
    if (now == next)
        return false;
    if (!message.empty())
        logInfo(message);
    m_running.setOption(utf8(option.key), next);
    return true;
}

void reloadRun::globals() {
    change(maxUserOption, "[CONFIG] Changing server maxuser from " + maxUserOption.read(m_running) + " to " +
                              maxUserOption.read(m_fresh));

    const int bitrateNow = m_running.maxBitrate();
    const int bitrateNext = m_fresh.maxBitrate();
    if (bitrateNow != bitrateNext) {
        logInfo("[CONFIG] Changing server maxbitrate from " + bitrateText(bitrateNow) + " to " +
                bitrateText(bitrateNext));
        m_running.setOption("maxbitrate", utf8(stringUtil::tos(bitrateNext)));
    }

    m_publicServerChanged =
        change(publicServerOption, "[CONFIG] Changing state of publicserver - killing sources as applicable");
    for (const globalOption &option : afterPublicServer)
        change(option);

    const utf8 destNow = m_running.destIP();
    const utf8 destNext = m_fresh.destIP();
    if (destNow != destNext) {
        const utf8 processed =
            stringUtil::stripChar(stringUtil::toLower(destNext), &stringUtil::myspace, true, true);
        m_running.setOption("destip", processed);
        configReloadCalls::setPublicAddress(processed);
    }

    for (const globalOption &option : afterDestIP)
        change(option);

    const utf8 ypNow = ypText(m_running);
    bool ypChanged = false;
    for (const globalOption &option : ypOptions)
        ypChanged = change(option) || ypChanged;
    if (ypChanged)
        logInfo("[CONFIG] Changing YP details from " + logSafeText(ypNow) + " to " +
                logSafeText(ypText(m_fresh)));

    for (const globalOption &option : debugSwitches)
        m_running.setOption(utf8(option.key), option.read(m_fresh));
}

void reloadRun::password() {
    if (m_running.password() == m_fresh.password())
        return;
    m_running.setOption("password", m_fresh.password());
    if (configReloadCalls::isStreamLive(1)) {
        logInfo("[CONFIG] Killing all stream sources due to change of relay options.");
        configReloadCalls::killAllSources();
        m_changed = true;
    }
}

void reloadRun::remove(const config::streamConfig &record) {
    if (configReloadCalls::isStreamLive(record.streamID)) {
        configReloadCalls::killSource(record.streamID);
        m_changed = true;
    }
    m_running.removeStreamConfig(record);
}

bool reloadRun::update(const config::streamConfig &R, int &code) {
    const unsigned long id = R.streamID;
    code = m_running.updateStreamConfig(m_fresh, R);
    const heldStream stream(id);
    if (!stream)
        return false;

    const bool disconnect = m_publicServerChanged || m_force || (code & 0x54) != 0 ||
                            ((code & 0x180) != 0 && configReloadCalls::isRelayStream(id)) ||
                            (code & 0xa1c000) != 0;
    if (disconnect) {
        configReloadCalls::killSource(id);
        m_changed = true;
        if (!R.relayURL.url.empty() && !configReloadCalls::isSourceConnected(id) &&
            m_running.stream_movedUrl(id).empty())
            m_relays.push_back(R);
    } else {
        configReloadCalls::applyStreamConfig(stream, id, R.authHash, R.path, R.maxUser,
                                             static_cast<unsigned long>(R.maxBitrate));
    }
    if (code & 0x2000)
        configReloadCalls::trimSongHistory(stream);
    return true;
}

void reloadRun::relaySteps(const config::streamConfig &R, const config::streamConfig &runningRecord,
                           int code) {
    const unsigned long id = R.streamID;
    bool notFound = false;
    if (configReloadCalls::getRelayStatus(id, notFound) == 1 && R.relayURL.url.empty())
        configReloadCalls::setRelayStatus(id, 2);
    if (!R.relayURL.url.empty() && (R.relayURL.url != runningRecord.relayURL.url || (code & 0x800000) != 0)) {
        m_relays.push_back(R);
        m_changed = true;
    }
}

// The sizes decide what is reconciled (kept as they are): a smaller new map removes and updates but never
// adds, a larger or equal one adds and updates but never removes.
void reloadRun::streams() {
    const config::streamConfigs_t next = m_fresh.getStreamConfigs(false);
    const config::streamConfigs_t now = m_running.getStreamConfigs(false);

    if (next.empty()) {
        for (const auto &[id, record] : now)
            remove(record);
        return;
    }
    if (next.size() < now.size()) {
        for (const auto &[id, record] : now) {
            const auto found = next.find(id);
            int code = 0;
            if (found == next.end())
                remove(record);
            else
                update(found->second, code);
        }
        return;
    }

    if (next.size() > now.size() && now.size() == 1 && configReloadCalls::isStreamLive(1)) {
        logInfo("[CONFIG] Forcing stream source disconnect due to addition of stream config(s).");
        configReloadCalls::killAllSources();
        m_changed = true;
    }
    for (const auto &[id, record] : next) {
        const auto found = now.find(id);
        if (found == now.end()) {
            m_running.addStreamConfig(m_fresh, record);
            m_changed = true;
            if (!record.relayURL.url.empty())
                m_relays.push_back(record);
            continue;
        }
        int code = 0;
        if (!update(record, code))
            relaySteps(record, found->second, code);
    }
}

void reloadRun::requireStreamConfigs() {
    const bool now = m_running.requireStreamConfigs();
    const bool next = m_fresh.requireStreamConfigs();
    if (now == next)
        return;
    m_running.setOption("requirestreamconfigs", next ? "1" : "0");
    if (!next)
        return;
    const config::streamConfigs_t known = m_running.getStreamConfigs(false);
    for (const auto &[id, ignored] : configReloadCalls::getStreamIds()) {
        if (known.count(id) != 0 || !configReloadCalls::isStreamLive(id))
            continue;
        logInfo("[CONFIG] Killing source for stream#" + utf8(stringUtil::tos(id)) +
                " as it is not in the known stream config(s).");
        configReloadCalls::killSource(id);
        m_changed = true;
    }
}

void reloadRun::finish() {
    m_running.setupPasswords(m_running.getStreamConfigs(false));
    if (m_force) {
        for (const config::streamConfig &record : m_running.getRelayConfigs())
            configReloadCalls::startRelay(record);
    } else {
        for (const config::streamConfig &record : m_relays)
            configReloadCalls::startRelay(record);
    }
}

// Why the freshly loaded file must not replace the running configuration, empty when it may.
utf8 reloadRefusal(const config &fresh, const config &running) {
    if (fresh.settingCount() == 0)
        return "holds no settings";
    unsigned long line = fresh.cutShortLine();
    if (line == 0)
        line = fresh.cutLineAgainst(running);
    if (line != 0)
        return "ends in the middle of line " + utf8(stringUtil::tos(line)) + " (cut short?)";
    const std::vector<utf8> refusals = fresh.passwordRefusals();
    if (refusals.empty())
        return utf8();
    utf8 why;
    for (const utf8 &text : refusals)
        why += (why.empty() ? "" : " ") + text;
    return "would be refused at start-up (" + why + ")";
}

} // namespace

bool reloadConfig(bool force) {
    config &running = globalConfig();
    const utf8 fileName = running.loadedFileName();
    const utf8 shownName = logSafeText(fileName);
    logInfo("");
    logInfo("[CONFIG] Starting stream config reload from `" + shownName + "'");

    // Large: kept off the stack. Only this thread ever sees it.
    const auto fresh = std::make_unique<config>();
    if (!fresh->load(fileName, true)) {
        logError("[CONFIG] Stream config reload aborted: could not read `" + shownName + "'");
        return false;
    }
    // What start-up would refuse runs nothing either: an emptied password, an empty file or one cut short
    // while it was written would drop streams, sources and listeners and leave no source able to log in.
    const utf8 refusal = reloadRefusal(*fresh, running);
    if (!refusal.empty()) {
        logError("[CONFIG] Stream config reload aborted: `" + shownName + "' " + refusal +
                 " - the running configuration is kept");
        return false;
    }
    std::vector<utf8> messages = fresh->deferredMessageList();
    // The log file is opened at start-up only; a reload must not leave the operator looking in the wrong one.
    const utf8 wantedLog = fresh->logFileOption();
    if (wantedLog != running.logFileOption()) {
        const utf8 now = running.logFile();
        messages.push_back("[CONFIG] `logfile=" + wantedLog + "' is not applied by a reload - " +
                           (now.empty() ? utf8("logging stays off") : "the log goes on in `" + now + "'"));
    }
    for (const utf8 &text : messages)
        logWarning(text);
    if (!messages.empty())
        logInfo("");

    logInfo("[CONFIG] Processing global configuration settings...");
    reloadRun run(running, *fresh, force);
    run.globals();
    logInfo("[CONFIG] Processed global configuration settings.");
    run.password();
    run.streams();
    // Only now: while the running map is built it must still hold stream 1 when the new file drops it,
    // or stream 1 would be neither removed nor disconnected.
    running.setStream1Explicit(fresh->stream1Explicit);
    run.requireStreamConfigs();
    run.finish();

    logInfo("[CONFIG] Completed stream config reload from `" + shownName + "'.");
    logInfo("");
    return run.changed();
}
