// yp2's authhash requests: queued as form-encoded POSTs to the directory, each with a result slot (an
// administrator's by its temporary id, a stream's automatic creation by its stream) that the reply fills and
// only its owner polls and erases. An update reply also refreshes the listed streams made with its
// authhash. Listing requests are not built here.
#include "directory/yp2.h"

#include "config/config.h"
#include "foundation/authhashForm.h"
#include "foundation/peerText.h"
#include "foundation/systemLogger.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

using uniString::utf8;

namespace {

// The slot of a temporary id: 1 to 9 decimal digits, so every id is a number an int holds and nothing
// else (a sign, blanks, letters) reads as some other id.
std::optional<int> temporaryKey(const utf8 &tempId) {
    const std::string text = tempId.toStdString();
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int key = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        key = key * 10 + (c - '0');
    }
    return key;
}

// A stream's automatic creation lies below every temporary id.
std::optional<int> automaticKey(unsigned long streamId) {
    if (streamId == 0 || streamId > static_cast<unsigned long>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return -static_cast<int>(streamId);
}

} // namespace

bool yp2::isTemporaryId(const utf8 &tempId) { return temporaryKey(tempId).has_value(); }

unsigned yp2::logKey(const request &r) {
    const bool authhash = r.cmd >= cmdCreateAuthhash && r.cmd <= cmdRemoveAuthhash;
    return authhash && r.userKey < 0 ? static_cast<unsigned>(-static_cast<long long>(r.userKey))
                                     : static_cast<unsigned>(r.userKey);
}

bool yp2::runAuthHashAction(const utf8 &tempId, cmd_t cmd, const utf8 &path,
                            const std::map<utf8, utf8> &params, const authhashOwner &owner) {
    const std::optional<int> key = temporaryKey(tempId);
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance || params.empty() || !key)
        return false;
    try {
        return instance->pvt_runAuthHashAction(*key, owner, cmd, utf8(path), params);
    } catch (const std::exception &e) {
        logError(utf8("[YP] ") + e.what());
        return false;
    }
}

bool yp2::runAutomaticAuthhashCreation(unsigned long streamId, const std::map<utf8, utf8> &params) {
    const std::optional<int> key = automaticKey(streamId);
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance || params.empty() || !key)
        return false;
    try {
        return instance->pvt_runAuthHashAction(*key, {streamId, 0}, cmdCreateAuthhash, "/createauthhash",
                                               params);
    } catch (const std::exception &e) {
        logError(utf8("[YP] ") + e.what());
        return false;
    }
}

bool yp2::pvt_runAuthHashAction(int key, const authhashOwner &owner, cmd_t cmd, const utf8 &path,
                                const std::map<utf8, utf8> &params) {
    const bool automatic = key < 0;
    request r;
    r.method = POST;
    r.host = globalConfig().ypAddr();
    r.port = globalConfig().ypPort();
    if (r.port <= 0)
        r.port = 80;
    r.path = path; // the caller's path, not under yppath
    r.queryVariables = params;
    r.cmd = cmd;
    r.userKey = key;
    r.userData = automatic ? static_cast<int>(owner.streamId) : 0; // named in failure lines
    const bool debug = globalConfig().yp2Debug();
    const utf8 sid = stringUtil::tos(owner.streamId);

    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    const auto existing = authhashResults.find(key);
    if (existing != authhashResults.end() && !(existing->second.owner == owner))
        return false; // another stream's or credential's request: it keeps its slot
    // One creation per stream writes: the stream's own and an administrator's never both run.
    if (automatic) {
        for (const auto &[k, slot] : authhashResults)
            if (k >= 0 && slot.owner.streamId == owner.streamId && slot.result.cmd == cmdCreateAuthhash &&
                slot.result.replyCode == 0) {
                logInfo("[YP] No automatic authhash creation for stream #" + sid +
                        ": an administrator's creation for it is under way.");
                return false;
            }
        for (auto &[k, slot] : authhashResults)
            if (k >= 0 && slot.owner.streamId == owner.streamId && slot.result.cmd == cmdCreateAuthhash &&
                slot.result.replyCode > 0) {
                // Answered, and nobody came for it: it is not applied once the stream has its own.
                slot.result = authhashResult();
                slot.result.cmd = cmdCreateAuthhash;
                slot.result.replyCode = -2;
            }
    }
    authhashSlot &slot = authhashResults[key];
    slot = authhashSlot();
    slot.owner = owner;
    slot.result.cmd = cmd;
    if (!automatic && cmd == cmdCreateAuthhash) {
        const std::optional<int> own = automaticKey(owner.streamId);
        if (own && authhashResults.count(*own)) {
            slot.result.replyCode = -2; // the stream's automatic creation is under way: nothing is sent
            return true;
        }
    }
    if (debug)
        logDebug("[YP] pvt_runAuthHashAction Request " + keyText(logKey(r)) +
                 " cmd=" + stringUtil::tos(static_cast<int>(cmd)));
    countRequestBytes(r);
    queueRequest(r);
    return true;
}

bool yp2::readSlot(std::optional<int> key, const authhashOwner *owner, authhashResult &out, bool erase) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance || !key)
        return false;
    std::lock_guard<KTQ_namespace::mutex> m(instance->serverMapLock);
    const auto it = instance->authhashResults.find(*key);
    if (it == instance->authhashResults.end() || (owner && !(it->second.owner == *owner)))
        return false;
    out = it->second.result;
    if (erase)
        instance->authhashResults.erase(it);
    return true;
}

bool yp2::getAuthHashResult(const utf8 &tempId, const authhashOwner &owner, authhashResult &out, bool erase) {
    return readSlot(temporaryKey(tempId), &owner, out, erase);
}

bool yp2::getAutomaticAuthhashResult(unsigned long streamId, authhashResult &out, bool erase) {
    return readSlot(automaticKey(streamId), nullptr, out, erase); // only its stream names it
}

void yp2::dropAutomaticAuthhashCreation(unsigned long streamId) {
    authhashResult ignored;
    getAutomaticAuthhashResult(streamId, ignored, true);
}

bool yp2::isValidAuthHash(const utf8 &authhash) { return isAuthhashForm(authhash); }

void yp2::recordAuthhashReply(const request &r, const response &resp) {
    const auto it = authhashResults.find(r.userKey);
    if (it == authhashResults.end() || it->second.result.replyCode == -2)
        return; // the caller erased the slot, or it was not used: nobody waits for this reply
    authhashResult &slot = it->second.result;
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
    if (it == authhashResults.end() || it->second.result.replyCode != 0)
        return; // erased, or a reply is already there
    // Given up for good: the slot says so, and callers stop waiting for it.
    it->second.result.replyCode = -1;
    it->second.result.replyBody.clear();
}
