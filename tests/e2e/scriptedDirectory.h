// What the directory tests share: the server's settings for a scripted directory on 127.0.0.1, the request
// body the directory received and its operation, and a feed that keeps sources talking until a wait is over.
#pragma once

#include "e2e/harness.h"
#include "testKit/fakeHttpServer.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace scriptedDirectory {

inline std::string body(const std::string &request) { return request.substr(request.find("\r\n\r\n") + 4); }

inline bool isOp(const std::string &request, const std::string &op) {
    return body(request).find("<cmd op=\"" + op + "\"") != std::string::npos;
}

inline std::string directoryConfig(const e2e::serverProcess &server, int directoryPort,
                                   const std::string &extra) {
    return server.standardConfig("ypaddr=127.0.0.1\nypport=" + std::to_string(directoryPort) +
                                 "\nyppath=/yp2\nypminreportinterval=1\nstreamid_1=1\n" + extra);
}

// Starts the server against the directory on directoryPort with the extra settings and, once its legacy port
// listens, logs one ICY source in there; -1 when either fails (the server's log tells why).
inline int startWithSource(e2e::serverProcess &server, int directoryPort, const std::string &extra) {
    server.start(directoryConfig(server, directoryPort, extra));
    if (!server.waitForLog("[MICROSERVER] Listening for legacy source connections on port " +
                           std::to_string(server.legacyPort())))
        return -1;
    return e2e::connectIcySource(server.legacyPort(), "source-test-secret");
}

// Keeps audio flowing on every source (each write may report to the directory) until pred holds; false once
// the watchdog (a hang guard, never a measured time) is over.
template <typename Pred> bool feedUntil(const std::vector<int> &sources, Pred pred, int seconds = 90) {
    const std::string audio(1024, '\x55');
    return testKit::fakeHttpServer::waitFor(
        [&] {
            for (const int s : sources)
                e2e::sendAll(s, audio);
            ::usleep(20000);
            return pred();
        },
        seconds);
}

} // namespace scriptedDirectory
