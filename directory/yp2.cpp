// yp2: the object and its singleton pointer, the listing records and their log text, the queries of the
// stream and admin sides, the traffic counts of directory requests and replies, and the start-up call.
// Nothing here sends a request or reads a reply document.
#include "directory/yp2.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "service/serverInfo.h"
#include "service/threadedRunner.h"

#include <mutex>

using uniString::utf8;

// Built before the service starts, so every static operation finds a lock even before the client exists.
KTQ_namespace::mutex yp2::instanceLock;
yp2 *yp2::instance = nullptr;

// ---- records ----

yp2::stationInfo::stationInfo() : updateFrequency(globalConfig().ypReportInterval()) {}

webClient::request yp2::yp2_server_state::defaultRequest() {
    webClient::request r;
    r.path = "/";
    return r;
}

utf8 yp2::yp2_server_state::logString() const {
    return keyText(key) + " state=" + stringUtil::tos(state) + " serverId=" + serverId + " " +
           "title=" + stationInfo.name + " genre=" + stationInfo.genre;
}

utf8 yp2::keyText(const unsigned &key) { return "key=" + stringUtil::tos(key); }

uint32_t yp2::takeListingKey(uint32_t &nextKey) {
    if (nextKey == 0)
        nextKey = 1;
    const uint32_t key = nextKey++;
    if (nextKey == 0) // 0 stands for "no listing" on the stream side
        nextKey = 1;
    return key;
}

// ---- the object ----

yp2::yp2() : webClient("[YP] ", 1 << 20) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    instance = this;
    lastRequestFailed = false;
    authhashErrorReported = false;
    lastCode = 200;
    lastErrorMessage.clear();
    lastErrorDetail.clear();
    nextKey = 1;
}

yp2::~yp2() {
    // First, so that no static operation can reach a half-destroyed object.
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (instance == this)
        instance = nullptr;
}

void yp2::startClient() {
    yp2 *client = nullptr;
    try {
        client = new yp2;
    } catch (const std::exception &e) {
        logError(utf8("[YP] ") + e.what());
        return;
    }
    if (!threadedRunner::schedule(client))
        delete client;
}

// ---- queries ----

yp2::addState_t yp2::getStationInfo(unsigned int key, stationInfo &out, int &directoryStatus, int &code) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance)
        return addNone;
    std::lock_guard<KTQ_namespace::mutex> m(instance->serverMapLock);
    const auto it = instance->serverMap.find(key);
    const bool found = it != instance->serverMap.end();
    const addState_t state = found ? it->second.state : addNone;
    if (found && (state == addListed || state == addUpdateFailed))
        out = it->second.stationInfo;
    // The listing's own last answer: another stream's refusal or lost request says nothing about this one.
    // A key without a record has had no answer (0).
    const bool failed = found && it->second.lastRequestFailed;
    const int listingCode = found ? it->second.lastCode : 0;
    if (found && state == addUpdateFailed)
        directoryStatus = 2;
    else if (failed || listingCode == 505)
        directoryStatus = 1;
    else
        directoryStatus = 0;
    code = listingCode;
    return state;
}

int yp2::getStnId(unsigned int key) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance)
        return 0;
    std::lock_guard<KTQ_namespace::mutex> m(instance->serverMapLock);
    const auto it = instance->serverMap.find(key);
    return it == instance->serverMap.end() ? 0 : it->second.stnId.toInt();
}

int yp2::getServerId(unsigned int key) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance)
        return 0;
    std::lock_guard<KTQ_namespace::mutex> m(instance->serverMapLock);
    const auto it = instance->serverMap.find(key);
    return it == instance->serverMap.end() ? 0 : it->second.serverId.toInt();
}

int yp2::requestQueueSize() {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    return instance ? instance->queueSize() : 0;
}

bool yp2::clientExists() {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    return instance != nullptr;
}

// ---- shared services of the request builders and reply handlers ----

void yp2::countRequestBytes(const request &r) {
    // An estimate of the request text, kept as the directory's traffic figures have always been counted.
    uint64_t n = 64 + r.host.size() + r.contentType.size() + serverIdent.size() + 3;
    if (r.method == POST)
        n += 1;
    n += r.content.size();
    if (!r.content.empty())
        n += r.content.size();
    bool first = true;
    for (const auto &[name, value] : r.queryVariables) {
        if (!first)
            n += 1;
        first = false;
        n += urlUtils::escapeURI_RFC3986(name.toStdString()).size();
        if (!value.empty())
            n += 1 + urlUtils::escapeURI_RFC3986(value.toStdString()).size();
    }
    if (!r.forwardedFor.empty())
        n += r.forwardedFor.size() + 18;
    if (r.keepAlive)
        n += 23;
    if (r.method == POST && r.content.empty())
        n += 48;
    else if (!r.contentType.empty())
        n += r.contentType.size() + 15;
    if (n)
        bandWidth::updateAmount(bandWidth::YP_SENT, n);
}

void yp2::countResponseBytes(const response &resp) {
    uint64_t n = resp.body.size();
    for (const auto &[name, value] : resp.headers)
        n += name.size() + value.size() + 2;
    if (n)
        bandWidth::updateAmount(bandWidth::YP_RECV, n);
}

void yp2::assignSubNodeText(ktqxml::node *root, const std::string &path, utf8 &target) {
    if (!root)
        return;
    const ktqxml::node *n = ktqxml::findNode(root, path);
    if (n && !n->text.empty())
        target = utf8(n->text);
}

void yp2::markRequestFailed() {
    lastCode = -1;
    lastRequestFailed = true;
}
