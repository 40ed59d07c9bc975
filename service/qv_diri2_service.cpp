// qv_diri2_service::go: settles the configuration (setup mode included), starts the workers, checks the
// passwords, opens the listening sockets, waits on the five service events and shuts down in one order on
// every path. It never serves a connection itself; everything on the network runs on the workers.
#include "service/qv_diri2_service.h"

#include "config/serviceFlags.h"
#include "foundation/fileUtil.h"
#include "foundation/liveFileLock.h"
#include "foundation/logElements.h"
#include "foundation/logSafeText.h"
#include "foundation/monotonicClock.h"
#include "foundation/socketOps.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/microServer.h"
#include "service/preLoginLog.h"
#include "service/runState.h"
#include "service/serverInfo.h"
#include "service/serviceMain.h"
#include "service/serviceSignals.h"
#include "service/setupMode.h"
#include "service/startupSettings.h"
#include "service/stdService.h"
#include "service/streamServiceHooks.h"
#include "service/textHelpers.h"
#include "service/threadedRunner.h"
#include "service/userAgents.h"
#include "service/w3cLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>

using uniString::utf8;

namespace {

const char *const fallbackLogFileName = "/tmp/qv_serv.log";

// Every listener goes to a worker at once; one that no worker takes is closed again.
bool scheduleListener(microServer *listener) {
    if (threadedRunner::schedule(listener))
        return true;
    delete listener;
    return false;
}

microServer::allowConnect_t flags(unsigned value) { return static_cast<microServer::allowConnect_t>(value); }

utf8 tos(long long value) { return utf8(stringUtil::tos(value)); }

// A rewrite killed on its way leaves a temporary file beside the file it wrote, holding what that file holds
// (passwords, in the configuration). Nothing of this start rewrites yet, so every such file goes now.
void removeStaleTemporaries(const std::string &file) {
    if (file.empty())
        return;
    const std::size_t removed = fileUtil::removeStaleTemporaries(file, true);
    if (removed != 0)
        logInfo("[MAIN] Removed " + tos(static_cast<long long>(removed)) + " temporary file" +
                (removed == 1 ? "" : "s") + " of an interrupted rewrite of `" + logSafeText(utf8(file)) +
                "'");
}

} // namespace

qv_diri2_service::~qv_diri2_service() { stopWorkers(); }

int qv_diri2_service::go(stdServiceBase &service) {
    config &cfg = globalConfig();
    m_result = 0;
    serverStartTime = monotonicClock::seconds();
    initServerIdent();

    try {
        if (!settleConfiguration(service))
            return m_result;
        startWorkers();
        checkPasswords();
        // Ports first: the stream records leave out a stream's legacy port when it is the server's own.
        settleAddressesAndPorts();
        const config::streamConfigs_t streams = cfg.getStreamConfigs(true);
        // Bound but not served yet: a start that cannot take its ports (a server already runs on them)
        // ends here having changed none of the files that server writes.
        openListeningSockets(streams);
        refuseLogFilesInUse(&streams);
        openHeldLogFiles();
        removeStaleRewrites(streams);
        openStreamFiles(streams);
        serveListeningSockets();
        startStreamServices();
        reportServiceReady();
        eventLoop();

        logInfo("[MAIN] Exiting threads...");
        const unsigned long rewrite = cfg.configRewrite();
        if (rewrite != 0) {
            if (auto hook = installedStreamServiceHooks().rewriteConfigurationFile)
                hook(rewrite == 1, true);
            else
                logWarning("[MAIN] Config file rewrite is not available in this build");
        }
    } catch (const std::exception &ex) {
        logStartError(ex.what());
        m_result = -2;
    } catch (...) {
        logStartError("[MAIN] Unknown exception caught");
        m_result = -1;
    }
    closeUnservedSockets();
    shutdown();
    return m_result;
}

void qv_diri2_service::logStartError(const utf8 &text) {
    logError(text);
    // A start that failed before its ports were taken may write no log file (another server writes it): the
    // console must show why, even with screenlog off.
    if (logFilesHeld() && !KTQ_logger::consoleElementInstalled())
        KTQ_logger::writeToConsole(KTQ_logger::message::makeError(text));
}

// ---- configuring ----------------------------------------------------------------------------------------

bool qv_diri2_service::settleConfiguration(stdServiceBase &service) {
    config &cfg = globalConfig();
    while (true) {
        // The restart point after setup mode.
        const utf8 name = cfg.loadedFileName();
        const bool builder = name == "builder";
        const bool setupMode = builder || name == "setup";
        bool found = !name.empty() && fileUtil::fileExists(name);

        if (!found && !setupMode) {
            const utf8 logFileBefore = cfg.logFile();
            std::vector<std::string> files = fileUtil::expandFilePattern("./qv_serv.ini", "");
            const std::vector<std::string> confs = fileUtil::expandFilePattern("./qv_serv.conf", "");
            files.insert(files.end(), confs.begin(), confs.end());
            if (!files.empty())
                found = cfg.load(utf8(files.front()), true);
            if (cfg.logFile() != logFileBefore)
                service.startLogger(false);
        }

        if (getSetupCompleted() == 0) {
            service.tryAddConsoleLogElements();
            logDeferredMessages();
            logBanner(found, setupMode);
            logInfo("[MAIN] " + utf8(versionLine()));
            logInfo("[MAIN] PID: " + tos(::getpid()));
        }

        if (found) {
            logInfo("[MAIN] Loaded config from " + cfg.loadedFileName());
            return true;
        }
        if (!setupMode) {
            // The chooser's setup choice does not say which mode: it opens the setup page.
            if (chooseWay(service) == way_t::run)
                return true;
        }
        if (!runSetupMode(builder))
            return false;
    }
}

qv_diri2_service::way_t qv_diri2_service::chooseWay(stdServiceBase &service) {
    config &cfg = globalConfig();
    const utf8 logFileBefore = cfg.logFile();
    const int choice = cfg.chooseConfigFile();
    switch (choice) {
    case 1:
        if (cfg.logFile() != logFileBefore)
            checkNewLogFile(service);
        logInfo("[MAIN] Loaded config from " + cfg.loadedFileName());
        return way_t::run;
    case 2:
        return way_t::setupFromChooser;
    case -1:
        logError("[MAIN] Aborting as no valid config files could be found.");
        throw std::runtime_error("[MAIN] Try running setup mode to create a valid config file.");
    case -2:
        throw std::runtime_error("[MAIN] Aborting at user request.");
    default: {
        const utf8 name = cfg.loadedFileName();
        if (!name.empty() && !fileUtil::fileExists(name))
            throw std::runtime_error("[MAIN] Passed config file does not exist (check the file path exists)");
        throw std::runtime_error("[MAIN] No config file passed");
    }
    }
}

void qv_diri2_service::checkNewLogFile(stdServiceBase &service) {
    config &cfg = globalConfig();
    const utf8 file = cfg.logFile();
    if (file.empty())
        return; // logging is off: nothing to open
    const std::string name = file.toStdString();
    if (name.find('/') != std::string::npos && !fileUtil::directoryExists(fileUtil::onlyPath(name)))
        throw std::runtime_error("[MAIN] Log file path does not exist (check the folder path exists)");

    // Only a regular file we may append to is a usable log: no links followed.
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        cfg.setOption("logfile", fallbackLogFileName);
        logInfo(utf8("[MAIN] Logger keeping log file as `") + fallbackLogFileName + "'");
        logInfo("[MAIN] Check you have write permissions for the folder(s) set in the config file.");
        logInfo("");
        return;
    }
    ::close(fd);
    service.startLogger(true);
}

void qv_diri2_service::logBanner(bool found, bool setupMode) {
    const utf8 stars(std::string(63, '*'));
    if (daemonMode)
        logInfo(utf8(std::string(18, '*')) + "<<RUNNING_IN__DAEMON_MODE>>" + utf8(std::string(18, '*')));
    else
        logInfo(stars);
    logInfo("** Quorvane VELD internet radio streaming server");
    logInfo("** Copyright (C) the Quorvane VELD authors. All rights reserved.");
    if (!found && !setupMode)
        logInfo("** Use \"qv_serv filename.conf\" to specify a config file.");
    logInfo(stars);
}

void qv_diri2_service::logDeferredMessages() {
    const std::vector<utf8> messages = globalConfig().deferredMessageList();
    for (const utf8 &text : messages)
        logWarning(text);
    if (!messages.empty())
        logInfo("");
}

// ---- setup and builder mode -----------------------------------------------------------------------------

bool qv_diri2_service::runSetupMode(bool builder) {
    config &cfg = globalConfig();
    const int port = cfg.portBase();
    const utf8 badPort = invalidPortText("portbase", cfg.assignedText("portbase"), port);
    if (!badPort.empty())
        throw std::runtime_error(("[MAIN] " + badPort).toStdString());
    // Every state-changing setup request must carry this token, so the address shown is the only way in.
    // The chooser's own lines cannot name it, so the full set is logged on that path too.
    const utf8 address = setupPageAddress(builder, port, makeSetupToken());

    logInfo("");
    if (builder) {
        logInfo("[MAIN] Entering builder mode - Open " + address + " in");
        logInfo("[MAIN] a browser on the same machine the VELD was started on");
    } else {
        logInfo("[MAIN] Entering setup mode - Open " + address + " in a");
        logInfo("[MAIN] browser on the same machine the VELD was started on");
    }
    logInfo("[MAIN] if the browser does not automatically open the page.");
    logInfo("");
    logInfo("[MAIN] If working remotely then replace 127.0.0.1 with the");
    logInfo("[MAIN] IP / address of the remote system to use this mode.");
    logInfo("");
    openBrowser("http://" + address.toStdString());

    startWorkers(1);
    microServer *pages = new microServer("", port, microServer::ALLOW_SETUP, 0);
    noteSetupPort(port);
    try {
        refuseLogFilesInUse(nullptr);
    } catch (...) {
        delete pages;
        throw;
    }
    openHeldLogFiles();
    removeStaleTemporaries("qv_serv.conf");
    scheduleListener(pages);
    reportServiceReady();

    eventWaitList.assign({&stopEvent});
    while (getRunState() == 0) {
        if (waitForMultipleObjects(1, eventWaitList.data(), false, 1000) == 1)
            setRunState(1);
        preLoginLog::sumUp();
    }
    const int state = getRunState();
    if (state == 2)
        logInfo("[MAIN] Stopping setup mode. Preparing for broadcasting...");
    else
        logInfo("[MAIN] Stopping setup mode. Shutting down...");

    stopWorkers();
    preLoginLog::sumUp(true);
    eventWaitList.clear();
    cfg.clearAll();
    clearSetupToken();
    noteSetupPort(0);

    if (state != 2) {
        setRunState(0);
        return false;
    }
    cfg.load("qv_serv.conf", true);
    setSetupCompleted(1);
    setRunState(0);
    logInfo("");
    return true;
}

// ---- starting
// ----------------------------------------------------------------------------------------------

void qv_diri2_service::startWorkers() {
    config &cfg = globalConfig();
    const int cpus = getCPUCount();
    const int option = cfg.cpuCount();
    bool invalid = false;
    const int count = workerCount(option, cpus, invalid);
    if (invalid)
        logWarning("[MAIN] Invalid cpucount " + tos(option) + " - using the processor count");
    logInfo(cpuCountLine(cpus, count));
    uint64_t softLimit = 0;
    if (raiseOpenFilesLimit(softLimit))
        logInfo("[MAIN] Limited to " + utf8(stringUtil::tos(softLimit)) +
                " file descriptors [relates to ulimit -n]");
    logInfo(networkThreadsLine(count));
    startWorkers(count);
}

void qv_diri2_service::startWorkers(int count) {
    for (int i = 0; i < count; ++i) {
        threadedRunner *runner = new threadedRunner();
        m_workers.push_back(runner);
        runner->start();
    }
}

void qv_diri2_service::checkPasswords() {
    config &cfg = globalConfig();
    const utf8 password = cfg.password();
    utf8 adminPassword = cfg.adminPassword();
    if (!adminPassword.empty() && adminPassword == password)
        throw std::runtime_error(
            cfg.logSectionName() +
            "You need to specify different passwords for `adminpassword' and `password'.");
    if (adminPassword.empty()) {
        cfg.setOption("adminpassword", password);
        adminPassword = password;
        // clang-format off
        if (!password.empty())
            logWarning("[CONFIG] `adminpassword' is not set, so the source `password' also opens the administration pages.");
        // clang-format on
    }
    if (adminPassword.empty() && password.empty())
        throw std::runtime_error(cfg.logSectionName() +
                                 "You must specify a password for `adminpassword' and `password'.");
    if (cfg.setupPasswords(cfg.getStreamConfigs(true))) {
        // clang-format off
        throw std::runtime_error(cfg.logSectionName() +
            "Check the stream configurations above or ensure `adminpassword' and `password' have been set.");
        // clang-format on
    }
}

void qv_diri2_service::settleAddressesAndPorts() {
    config &cfg = globalConfig();
    const utf8 listenerText = listeningAddressText(cfg.destIP());
    m_sourceAddress = listeningAddressText(cfg.srcIP()).toStdString();
    m_listenerAddress = listenerText.toStdString();

    // A bad port would bind some other port (or a free one) and log a number nobody can reach.
    m_portBase = cfg.portBase();
    const utf8 badPort = listeningPortRefusal(m_portBase, cfg.assignedText("portbase"), cfg.portLegacy(),
                                              cfg.assignedText("portlegacy"), cfg.flashPolicyServerPort(),
                                              cfg.assignedText("flashpolicyserverport"));
    if (!badPort.empty())
        throw std::runtime_error(("[MAIN] " + badPort).toStdString());
    basePort = m_portBase;
    publicPort = effectivePublicPort(cfg.firePort(), m_portBase);

    settlePublicAddress(listenerText, publicPort);

    // The sockets bind the resolved form; a name that does not resolve is tried as it stands.
    for (std::string *text : {&m_listenerAddress, &m_sourceAddress}) {
        if (text->empty())
            continue;
        const std::string resolved = socketOps::hostNameToAddress(*text, 0);
        if (!resolved.empty())
            *text = resolved;
    }

    legacySourcePort = effectiveLegacyPort(cfg.portLegacy(), m_portBase);
    refreshTrustedServicePeer();
}

void qv_diri2_service::openListeningSockets(const config::streamConfigs_t &streams) {
    config &cfg = globalConfig();
    const int port = m_portBase;

    if (sameListeningAddress(m_sourceAddress, m_listenerAddress)) {
        keepUnserved(new microServer(m_sourceAddress, port, flags(0x17), 3));
    } else {
        microServer *listeners = nullptr;
        try {
            listeners = keepUnserved(new microServer(m_listenerAddress, port, flags(0x07), 1));
            keepUnserved(new microServer(m_sourceAddress, port, flags(0x11), 8));
        } catch (const std::exception &ex) {
            if (!listeners)
                logWarning(ex.what());
            try {
                keepUnserved(new microServer(m_sourceAddress, port, flags(0x17), 3));
            } catch (const std::exception &last) {
                if (!listeners)
                    throw std::runtime_error(last.what());
                // The listener socket takes the framed sources as well.
                listeners->setAllowConnect(flags(0x17), 8);
            }
        }
    }

    const int legacy = legacySourcePort;
    if (legacy > 0)
        keepUnserved(new microServer(m_sourceAddress, legacy, microServer::ALLOW_V1_SOURCES, 2));
    else
        logInfo("[MICROSERVER] Legacy v1 source support not enabled");

    for (const auto &[sid, stream] : streams) {
        if (stream.portLegacy == -1)
            continue; // none of its own
        // No port at all: the configuration's own messages have said so, with the text as written.
        if (!invalidPortText("streamportlegacy",
                             cfg.assignedText("streamportlegacy", static_cast<unsigned long>(sid)),
                             stream.portLegacy)
                 .empty())
            continue;
        try {
            keepUnserved(
                new microServer(m_sourceAddress, stream.portLegacy, microServer::ALLOW_V1_SOURCES, 2));
        } catch (const std::exception &ex) {
            logWarning(ex.what());
            logWarning("[MICROSERVER] Legacy source connections on port " + tos(stream.portLegacy) +
                       " for stream #" + tos(static_cast<long long>(sid)) + " will not work.");
        }
    }

    const int flashPort = cfg.flashPolicyServerPort();
    if (flashPort > 0)
        keepUnserved(new microServer(m_sourceAddress, flashPort, microServer::ALLOW_FLASH_POLICY, 4));
    else
        logInfo("[MICROSERVER] Flash policy file server not enabled");
}

void qv_diri2_service::refuseLogFilesInUse(const config::streamConfigs_t *streams) {
    std::vector<utf8> inUse = KTQ_logger::fileLogger_element::filesInUseElsewhere();
    if (streams) {
        const config &cfg = globalConfig();
        std::vector<utf8> w3c;
        if (cfg.w3cEnable())
            w3c.push_back(cfg.w3cLog());
        for (const auto &[sid, record] : *streams)
            if (const auto file = cfg.ifSet_stream_w3cLog(sid))
                w3c.push_back(*file);
        for (const utf8 &file : w3c)
            if (std::find(inUse.begin(), inUse.end(), file) == inUse.end() &&
                liveFileLock::heldElsewhere(file))
                inUse.push_back(file);
    }
    if (inUse.empty())
        return;
    utf8 names;
    for (const utf8 &file : inUse)
        names += (names.empty() ? "`" : ", `") + logSafeText(file) + "'";
    throw std::runtime_error(
        ("[MAIN] Log file" + utf8(inUse.size() > 1 ? "s " : " ") + names +
         (inUse.size() > 1 ? " are" : " is") +
         " written by another running server - not starting (give each server its own log files)")
            .toStdString());
}

void qv_diri2_service::removeStaleRewrites(const config::streamConfigs_t &streams) {
    const config &cfg = globalConfig();
    std::vector<std::string> files;
    const std::string conf = cfg.loadedFileName().toStdString();
    if (!conf.empty()) {
        files.push_back(conf);
        files.push_back(fileUtil::followedPath(conf) + ".backup");
    }
    files.push_back(cfg.banFile().toStdString());
    files.push_back(cfg.ripFile().toStdString());
    for (const auto &[sid, record] : streams) {
        if (const auto file = cfg.ifSet_stream_banFile(sid))
            files.push_back(file->toStdString());
        if (const auto file = cfg.ifSet_stream_ripFile(sid))
            files.push_back(file->toStdString());
    }
    for (const std::string &file : files)
        removeStaleTemporaries(file);
}

microServer *qv_diri2_service::keepUnserved(microServer *socket) {
    m_unserved.push_back(socket);
    return socket;
}

void qv_diri2_service::serveListeningSockets() {
    std::vector<microServer *> sockets;
    sockets.swap(m_unserved);
    for (microServer *socket : sockets)
        scheduleListener(socket);
}

void qv_diri2_service::closeUnservedSockets() {
    for (microServer *socket : m_unserved)
        delete socket;
    m_unserved.clear();
}

// ---- running
// ------------------------------------------------------------------------------------------------

void qv_diri2_service::eventLoop() {
    // Order is priority: a stop set together with another event wins.
    eventWaitList.assign({&stopEvent, &winchEvent, &hupEvent, &usr1Event, &usr2Event});
    const streamServiceHooks &hooks = installedStreamServiceHooks();
    while (getRunState() == 0) {
        // One look at the events, then sleep until one is set (or a second passed) rather than polling.
        const uint64_t seen = eventSetCount();
        const int result =
            waitForMultipleObjects(static_cast<int>(eventWaitList.size()), eventWaitList.data(), false, 1);
        if (result == 0)
            waitForEventSetSince(seen, 1000);
        switch (result) {
        case 1:
            setRunState(1);
            break;
        case 2:
            if (hooks.reloadReservedLists)
                hooks.reloadReservedLists();
            else
                logWarning("[MAIN] Reserved list reload is not available in this build");
            break;
        case 3:
            logInfo("[MAIN] Rotating log and W3C files");
            KTQ_logger::rotateSystemLogger();
            rotateW3CLogs("w3c");
            logInfo("[MAIN] Rotated log and W3C files");
            break;
        case 4:
        case 5: {
            const bool force = result == 5;
            if (hooks.reloadConfig)
                hooks.reloadConfig(force);
            else
                logWarning("[MAIN] Config reload is not available in this build");
            refreshTrustedServicePeer();
            break;
        }
        default:
            break;
        }
        // Name look-ups stay here, on the main thread: workers only read the stored directory address.
        refreshTrustedServicePeerIfDue();
        // A flood of refused connections is summed up once its minute is over, also when it has stopped.
        preLoginLog::sumUp();
    }
}

// ---- stopping -------------------------------------------------------------------------------------------

void qv_diri2_service::stopWorkers() {
    // Creation order; deleting a runner deletes what it still runs, closing those sockets.
    for (threadedRunner *runner : m_workers) {
        try {
            runner->stop(true);
            runner->join();
        } catch (...) {
        }
        delete runner;
    }
    m_workers.clear();
}

void qv_diri2_service::shutdown() {
    // Each step runs even when one before it failed, so the workers are always joined.
    auto step = [this](void (qv_diri2_service::*operation)()) {
        try {
            (this->*operation)();
        } catch (const std::exception &ex) {
            logError(ex.what());
            if (m_result == 0)
                m_result = -2;
        } catch (...) {
            logError("[MAIN] Unknown exception caught");
            if (m_result == 0)
                m_result = -1;
        }
    };
    step(&qv_diri2_service::drainStreamServices);
    step(&qv_diri2_service::stopWorkers);
    // The connections are gone, and what they held back is counted: every count is logged.
    preLoginLog::sumUp(true);
    step(&qv_diri2_service::closeStreamFiles);
    eventWaitList.clear();
    globalConfig().clearAll();
    step(&qv_diri2_service::logStreamTotals);

    const time_t started = serverStartTime;
    const utf8 running = durationString(std::max<time_t>(0, monotonicClock::seconds() - started));
    logInfo("[MAIN] " + (running.empty() ? utf8("Shutdown") : "Shutdown after " + running + " running") +
            "\n");
}

// ---- stream services
// ---------------------------------------------------------------------------------------

void qv_diri2_service::openStreamFiles(const config::streamConfigs_t &streams) {
    if (auto hook = installedStreamServiceHooks().openStreamFiles)
        hook(streams);
}

void qv_diri2_service::startStreamServices() {
    if (auto hook = installedStreamServiceHooks().startStreamServices)
        hook();
}

void qv_diri2_service::drainStreamServices() {
    if (auto hook = installedStreamServiceHooks().drainStreamServices)
        hook();
}

void qv_diri2_service::closeStreamFiles() {
    if (auto hook = installedStreamServiceHooks().closeStreamFiles)
        hook();
}

void qv_diri2_service::logStreamTotals() {
    if (auto hook = installedStreamServiceHooks().logStreamTotals)
        hook();
}
