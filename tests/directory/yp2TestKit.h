// Test kit for the directory client: reach into yp2's listing records and client-wide fields (which only
// the listing requests fill in the server), and the traffic count of one request.
#pragma once

#include "directory/yp2.h"
#include "webClientTestKit.h"

#include <mutex>

struct yp2TestAccess {
    using utf8Label = uniString::utf8;
    static yp2::yp2_server_state &entry(yp2 &c, unsigned int key) {
        std::lock_guard<KTQ_namespace::mutex> g(c.serverMapLock);
        return c.serverMap[key];
    }
    static void eraseEntry(yp2 &c, unsigned int key) {
        std::lock_guard<KTQ_namespace::mutex> g(c.serverMapLock);
        c.serverMap.erase(key);
    }
    static std::size_t entries(yp2 &c) {
        std::lock_guard<KTQ_namespace::mutex> g(c.serverMapLock);
        return c.serverMap.size();
    }
    static void setStatus(yp2 &c, bool failed, int code) {
        std::lock_guard<KTQ_namespace::mutex> g(c.serverMapLock);
        c.lastRequestFailed = failed;
        c.lastCode = code;
    }
    static int clientCode(yp2 &c) {
        std::lock_guard<KTQ_namespace::mutex> g(c.serverMapLock);
        return c.lastCode;
    }
    static utf8Label label(const yp2 &c, const webClient::request &r) { return c.requestLabel(r); }
    static bool lastRequestFailed(yp2 &c) {
        std::lock_guard<KTQ_namespace::mutex> g(c.serverMapLock);
        return c.lastRequestFailed;
    }
    // An outcome as a reply would leave it, also one the web client never hands over (a non-200 status).
    static void storeAuthhashResult(yp2 &c, int key, const yp2::authhashResult &result,
                                    const yp2::authhashOwner &owner) {
        std::lock_guard<KTQ_namespace::mutex> g(c.serverMapLock);
        c.authhashResults[key] = {result, owner};
    }
    static void countRequestBytes(const webClient::request &r) { yp2::countRequestBytes(r); }
    static void countResponseBytes(const webClient::response &r) { yp2::countResponseBytes(r); }
};
