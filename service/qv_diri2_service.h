// The server application that the service frame runs: go() is one whole server run, from settling the
// configuration through the event loop to the ordered shutdown, setup mode included. Its result ends the
// process: 0, -1 after an unknown exception, -2 after a std::exception. Main thread only.
#pragma once

#include "config/config.h"

#include <vector>

class microServer;
class stdServiceBase;
class threadedRunner;

class qv_diri2_service {
public:
    qv_diri2_service() = default;
    ~qv_diri2_service();
    qv_diri2_service(const qv_diri2_service &) = delete;
    qv_diri2_service &operator=(const qv_diri2_service &) = delete;

    int go(stdServiceBase &service);

    // The configuration's parser messages as WARN lines, then one empty INFO line when there were any.
    void logDeferredMessages();

    // The stream services, reached through the installed hooks (nothing when a hook is not installed).
    void openStreamFiles(const config::streamConfigs_t &streams);
    void startStreamServices();
    void drainStreamServices();
    void closeStreamFiles();
    void logStreamTotals();

private:
    enum class way_t { run, setupFromChooser };

    // Start-up steps 2 to 5: true when the server goes on to run, false when setup mode ended the call.
    bool settleConfiguration(stdServiceBase &service);
    // The terminal chooser, when no file was named or found; throws for the results that end the start.
    way_t chooseWay(stdServiceBase &service);
    void checkNewLogFile(stdServiceBase &service);
    void logBanner(bool found, bool setupMode);
    // Setup or builder mode; true when setup wrote a configuration and the start goes on with it.
    bool runSetupMode(bool builder);
    void startWorkers();
    void startWorkers(int count);
    void checkPasswords();
    void settleAddressesAndPorts();
    // Binds every listening socket into m_unserved; serveListeningSockets hands them to the workers.
    void openListeningSockets(const config::streamConfigs_t &streams);
    microServer *keepUnserved(microServer *socket);
    // Throws the ERROR that ends a start whose log file (or, given the streams, a W3C log) another running
    // server writes; nothing of them is rotated or written before.
    void refuseLogFilesInUse(const config::streamConfigs_t *streams);
    // Removes the temporary files that killed rewrites of the configuration and the lists left.
    void removeStaleRewrites(const config::streamConfigs_t &streams);
    void serveListeningSockets();
    void closeUnservedSockets();
    // The ERROR that ends a start; also straight to the console while the log files are still held.
    void logStartError(const uniString::utf8 &text);
    void eventLoop();
    void stopWorkers();
    void shutdown();

    std::vector<threadedRunner *> m_workers; // creation order; owned
    std::vector<microServer *> m_unserved;   // bound, not yet on a worker; owned until served
    std::string m_sourceAddress, m_listenerAddress;
    int m_portBase = 8000;
    int m_result = 0;
};
