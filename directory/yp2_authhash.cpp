// yp2's authhash requests: queued as form-encoded POSTs to the directory, each with a result slot keyed
// by its temporary id that the reply fills and the caller polls and erases. An update reply also refreshes
// the listed streams made with its authhash. Listing requests are not built here.
#include "directory/yp2.h"

#include "config/config.h"
#include "foundation/authhashForm.h"
#include "foundation/peerText.h"
#include "foundation/systemLogger.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

using uniString::utf8;

namespace {
// The slot of a temporary id: its leading digits as the C library reads them.
int slotKey(const utf8 &tempId) { return std::atoi(tempId.toStdString().c_str()); }
} // namespace

void yp2::runAuthHashAction(const utf8 &tempId, cmd_t cmd, const utf8 &path,
                            const std::map<utf8, utf8> &params, unsigned long streamId) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance || params.empty() || tempId.empty())
        return;
    try {
        instance->pvt_runAuthHashAction(utf8(tempId), cmd, utf8(path), params, streamId);
    } catch (const std::exception &e) {
        logError(utf8("[YP] ") + e.what());
    }
}

void yp2::pvt_runAuthHashAction(const utf8 &tempId, cmd_t cmd, const utf8 &path,
                                const std::map<utf8, utf8> &params, unsigned long streamId) {
    request r;
    r.method = POST;
    r.host = globalConfig().ypAddr();
    r.port = globalConfig().ypPort();
    if (r.port <= 0)
        r.port = 80;
    r.path = path; // the caller's path, not under yppath
    r.queryVariables = params;
    r.cmd = cmd;
    r.userData = static_cast<int>(streamId); // named in failure lines
    const bool debug = globalConfig().yp2Debug();

    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    const int key = slotKey(tempId);
    authhashResult &slot = authhashResults[key];
    slot = authhashResult();
    slot.cmd = cmd;
    r.userKey = key;
    if (debug)
        logDebug("[YP] pvt_runAuthHashAction Request " + keyText(static_cast<unsigned>(key)) +
                 " cmd=" + stringUtil::tos(static_cast<int>(cmd)));
    countRequestBytes(r);
    queueRequest(r);
}

bool yp2::getAuthHashResult(const utf8 &tempId, authhashResult &out, bool erase) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance)
        return false;
    std::lock_guard<KTQ_namespace::mutex> m(instance->serverMapLock);
    if (tempId.empty())
        return false;
    const auto it = instance->authhashResults.find(slotKey(tempId));
    if (it == instance->authhashResults.end())
        return false;
    out = it->second;
    if (erase)
        instance->authhashResults.erase(it);
    return true;
}

bool yp2::isValidAuthHash(const utf8 &authhash) { return isAuthhashForm(authhash); }

void yp2::recordAuthhashReply(const request &r, const response &resp) {
    const auto it = authhashResults.find(r.userKey);
    if (it == authhashResults.end())
        return; // the caller erased the slot: nobody waits for this reply
    authhashResult &slot = it->second;
    // Texts of a directory reply that is not UTF-8 are read as Latin-1, for the pages and the parser alike.
    const utf8 document = peerText::xmlDocumentToUtf8(utf8(resp.body.begin(), resp.body.end()));
    const auto nul = std::find(document.begin(), document.end(), 0);
    slot.replyBody = utf8(document.begin(), nul);
    slot.replyCode = resp.code;
    slot.requestFailed = false;
    if (r.cmd != cmdUpdateAuthhash)
        return;

    // A parse error leaves the hook: the slot already holds the reply, and the web client retries.
    std::unique_ptr<ktqxml::node> root(ktqxml::node::parse(document.data(), document.size()));
    const int status = ktqxml::subNodeText(root.get(), "/response/statusCode", "200").toInt();
    const utf8 authhash = ktqxml::subNodeText(root.get(), "/response/data/authhash", "");
    if (status != 200)
        return;
    if (authhash.empty()) {
        slot.detailsNotApplied = true;
        return;
    }
    for (auto &[key, entry] : serverMap) {
        if (entry.state != addListed || entry.authhash != authhash)
            continue;
        assignSubNodeText(root.get(), "/response/data/stationname", entry.stationInfo.name);
        assignSubNodeText(root.get(), "/response/data/genre", entry.stationInfo.genre);
        assignSubNodeText(root.get(), "/response/data/website", entry.stationInfo.url);
    }
}

void yp2::giveUpAuthhashRequest(const request &r, int maxRetries) {
    if (r.retries < maxRetries)
        return; // sent again: the slot keeps waiting
    const auto it = authhashResults.find(r.userKey);
    if (it == authhashResults.end() || it->second.replyCode != 0)
        return; // erased, or a reply is already there
    // Given up for good: the slot says so, and callers stop waiting for it.
    it->second.replyCode = -1;
    it->second.replyBody.clear();
}
