// The service frame: stdServiceBase (logger control, one run, the panic line), stdServiceUnixgeneric and
// stdServiceUnix<APP, CONFIG>, whose passes load the configuration named on the command line, start the
// logger, call APP::go and stop the logger. It does no network work and starts no thread but the logger's.
#pragma once

#include "config/config.h"
#include "foundation/exceptions.h"
#include "foundation/systemLogger.h"
#include "foundation/uniString.h"
#include "service/serviceLogElements.h"
#include "service/serviceSignals.h"

#include <stdexcept>
#include <vector>

using serviceArgList = std::vector<uniString::utf8>;

// The process's one configuration object of the given class; specialised for each configuration class.
template <typename CONFIG> CONFIG &serviceConfig();
template <> config &serviceConfig<config>();

class stdServiceBase {
public:
    virtual ~stdServiceBase() = default;

    virtual void addPanicLogElements() = 0;
    virtual void addConsoleLogElements() = 0;
    virtual void addNormalLogElements(bool updateFile) = 0;
    virtual void preloop() = 0;
    virtual int loop(const serviceArgList &args) = 0;
    virtual void cleanup();
    virtual void postflight() {}
    virtual void comInit() = 0;
    virtual void comUninit() = 0;

    // Writes every queued message, then destroys the logger; nothing when none exists.
    virtual void stopLogger();
    // false: a new logger with the configured file element, started. true: keeps the logger and its elements,
    // adds an element for the (new) log file, restarts the thread and logs that it did.
    virtual void startLogger(bool updateFile);
    virtual void tryAddConsoleLogElements();
    // A new logger that writes only to the console; every exception ignored.
    virtual void startPanicLogger();
    virtual void panicMessage(const uniString::utf8 &text) = 0;

    // Loads the first argument as the configuration file (or "setup"/"builder"); surplus words throw.
    template <typename CONFIG> void preflight(const serviceArgList &args);

    // preloop and loop, a panic line and -1 for an escaping exception, then cleanup.
    int run(const serviceArgList &args);
};

class stdServiceUnixgeneric : public stdServiceBase {
public:
    void comInit() override {}
    void comUninit() override {}
    // The last error line of a failed run: "<***> " + text on a console-only logger, written before return.
    void panicMessage(const uniString::utf8 &text) override;
};

// APP: the server application, `int go(stdServiceBase &)` (45 asks for another pass). CONFIG: the
// configuration class, reached through serviceConfig<CONFIG>().
template <typename APP, typename CONFIG> class stdServiceUnix : public stdServiceUnixgeneric {
public:
    void addPanicLogElements() override {
        KTQ_logger::addSystemLoggerElement(newConsoleLogElement(serviceConfig<CONFIG>().serviceName()));
    }

    void addConsoleLogElements() override {
        CONFIG &cfg = serviceConfig<CONFIG>();
        if (cfg.screenLog())
            KTQ_logger::addSystemLoggerElement(newConsoleLogElement(cfg.serviceName()));
    }

    void addNormalLogElements(bool updateFile) override {
        CONFIG &cfg = serviceConfig<CONFIG>();
        const uniString::utf8 file = cfg.logFile();
        if (file.empty())
            return;
        if (updateFile)
            KTQ_logger::stopSystemLogger();
        bool usedFallback = false;
        KTQ_logger::addSystemLoggerElement(newFileLogElement(cfg.serviceName(), file, fallbackLogFile,
                                                             usedFallback, cfg.logRotates(), cfg.logArchive(),
                                                             logRotationIntervalMs));
        if (usedFallback && file != fallbackLogFile) {
            cfg.addDeferredMessage(logFileFallbackText(file));
            cfg.setOption("logfile", fallbackLogFile);
        }
    }

    void preloop() override { comInit(); }

    int loop(const serviceArgList &args) override {
        APP app;
        while (true) {
            try {
                stopEvent.reset();
            } catch (...) {
            }
            this->template preflight<CONFIG>(args);
            // The run opens them once its ports are taken (openHeldLogFiles).
            holdNewLogFiles();
            startLogger(false);
            const int code = app.go(*this);
            // A run that ended before its ports were taken: its lines go to the log unless another
            // server writes it.
            openHeldLogFiles(true);
            postflight();
            stopLogger();
            if (code != 45)
                return code;
        }
    }
};

template <typename CONFIG> void stdServiceBase::preflight(const serviceArgList &args) {
    const serviceArgList rest = serviceConfig<CONFIG>().loadFromCommandLine(args);
    if (rest.empty())
        return;
    uniString::utf8 text = "<***> ";
    text += "Bad cmd line parameters: `";
    for (const auto &word : rest) {
        text += word;
        text += " ";
    }
    text += "'";
    throw std::runtime_error(text.toStdString());
}

// One service object, one run: the process's service entry.
template <typename APP, typename CONFIG> int runService(const serviceArgList &args) {
    stdServiceUnix<APP, CONFIG> service;
    return service.run(args);
}
