// Test kit for the web client and its subclasses: a client that records what its hooks receive, and a run
// loop that drives a client as its worker would, passing each retry wait by moving the client clock forward
// by the time-out the client returned (never by waiting).
#pragma once

#include "config/config.h"
#include "directory/webClient.h"
#include "directory/webClientClock.h"
#include "service/serverInfo.h"
#include "sources/protocolTestKit.h"
#include "testKit/fakeHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace webClientTestKit {

inline std::string plain(const uniString::utf8 &t) { return t.toStdString(); }
inline std::string plain(const std::vector<unsigned char> &b) { return std::string(b.begin(), b.end()); }

class recordingClient : public webClient {
public:
    explicit recordingClient(std::size_t maxBody = 1 << 20) : webClient("[TEST] ", maxBody) {}
    uniString::utf8 name() const override { return "recordingClient"; }

    std::vector<request> answered;
    std::vector<response> responses;
    std::vector<request> failures;
    int refuseResponses = 0; // gotResponse throws this many times first

protected:
    void gotResponse(const request &r, const response &resp) override {
        if (refuseResponses > 0) {
            --refuseResponses;
            throw std::runtime_error("[TEST] reply refused by the hook");
        }
        answered.push_back(r);
        responses.push_back(resp);
    }
    void gotFailure(const request &r) override { failures.push_back(r); }
};

inline webClient::request get(int port, const std::string &path = "/x",
                              const std::string &host = "127.0.0.1") {
    webClient::request r;
    r.host = host;
    r.port = port;
    r.path = path;
    r.keepAlive = true;
    return r;
}

// A slice result that only waits out a time (the retry wait), woken early only by a newly queued request.
inline bool waitingOnly(const runnable::timeSliceResult &r, int wakeUpSocket) {
    const bool onlyWakeUp =
        r.readSockets.empty() || (r.readSockets.size() == 1 && *r.readSockets.begin() == wakeUpSocket);
    return onlyWakeUp && r.writeSockets.empty() && r.timeoutSeconds > 0;
}
inline bool waitingOnly(protocolTestKit::sliceDriver &d) {
    const webClient *client = d.as<webClient>();
    return client && waitingOnly(d.last, client->wakeUpSocket());
}

// Drives the client until pred holds; false when the client ended or the watchdog fired. Every retry wait
// passes at once by moving the client clock; waits is told each wait's length.
template <typename Pred>
bool runUntil(protocolTestKit::sliceDriver &d, Pred pred, std::vector<int> *waits = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (!d.step())
        return pred();
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "client still running after the watchdog";
            return false;
        }
        bool alive;
        if (waitingOnly(d)) {
            if (waits)
                waits->push_back(d.last.timeoutSeconds);
            webClientClock::setOffset(webClientClock::offset() + d.last.timeoutSeconds);
            alive = d.step();
        } else {
            alive = d.waitAndStep();
        }
        if (!alive)
            return pred();
    }
    return true;
}

// Fresh options (ypmaxretries 3 keeps the retry tests short), the User-Agent text, the wall clock.
class webClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        globalConfig().clearAll();
        globalConfig().setOption("ypmaxretries", "3");
        initServerIdent();
        webClientClock::setOffset(0);
    }
    void TearDown() override {
        webClientClock::setOffset(0);
        globalConfig().clearAll();
    }
    protocolTestKit::logCapture log;
};

} // namespace webClientTestKit
