// yp2's web client hooks: every reply and failure is counted, logged for yp2debug and dispatched by the
// request's command, all under serverMapLock. The hooks run on the client's worker and never take the
// instance lock; the reply documents themselves are read by the listing and authhash handlers.
#include "directory/yp2.h"

#include "config/config.h"
#include "foundation/authhashMask.h"
#include "foundation/systemLogger.h"

#include <mutex>

using uniString::utf8;

utf8 yp2::requestLabel(const request &r) const {
    const utf8 stream = "stream #" + stringUtil::tos(r.userData);
    const utf8 slot = "(temporary id " + stringUtil::tos(logKey(r)) + ")";
    switch (r.cmd) {
    case cmdAdd:
        return "for " + stream + "'s add";
    case cmdRemove:
        return "for " + stream + "'s remove";
    case cmdUpdate:
        return "for " + stream + "'s update";
    case cmdCreateAuthhash:
        return r.userData > 0 ? "for " + stream + "'s authhash creation"
                              : "for the authhash creation " + slot;
    case cmdCheckAuthhash:
        return "for the authhash check " + slot;
    case cmdUpdateAuthhash:
        return r.userData > 0 ? "for " + stream + "'s authhash update" : "for the authhash update " + slot;
    case cmdRemoveAuthhash:
        return "for the authhash removal " + slot;
    default:
        return utf8();
    }
}

void yp2::gotResponse(const request &r, const response &resp) {
    const bool debug = globalConfig().yp2Debug(); // options before the lock
    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    lastRequestFailed = false;
    if (r.cmd == cmdAdd || r.cmd == cmdRemove || r.cmd == cmdUpdate) {
        const auto it = serverMap.find(static_cast<unsigned>(r.userKey));
        if (it != serverMap.end())
            it->second.lastRequestFailed = false; // the handler records what the answer says
    }
    if (debug)
        logDebug("[YP] gotResponse Request " + keyText(logKey(r)) + " cmd=" + stringUtil::tos(r.cmd) +
                 "\nResponse body=[\n" +
                 maskAuthhashElements(std::string(resp.body.begin(), resp.body.end())) +
                 "]\nResponse code=[" + stringUtil::tos(resp.code) + "]");
    countResponseBytes(resp);
    switch (r.cmd) {
    case cmdAdd:
        response_add(r, resp);
        break;
    case cmdRemove:
        response_remove(r, resp);
        break;
    case cmdUpdate:
        response_update(r, resp);
        break;
    case cmdCreateAuthhash:
    case cmdCheckAuthhash:
    case cmdUpdateAuthhash:
    case cmdRemoveAuthhash:
        recordAuthhashReply(r, resp);
        break;
    default:
        logError("[YP] Internal error. Unknown cmd value in response (" + stringUtil::tos(r.cmd) + ")");
        break;
    }
}

void yp2::gotFailure(const request &r) {
    const bool debug = globalConfig().yp2Debug();
    const int maxRetries = globalConfig().ypMaxRetries();
    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    if (debug)
        logDebug("[YP] gotFailure Request " + keyText(logKey(r)) + " cmd=" + stringUtil::tos(r.cmd));
    switch (r.cmd) {
    case cmdAdd:
    case cmdRemove:
    case cmdUpdate: {
        markRequestFailed();
        // The stream whose request it was is told so; the other listings keep their own standing.
        const auto it = serverMap.find(static_cast<unsigned>(r.userKey));
        if (it != serverMap.end()) {
            it->second.lastCode = -1;
            it->second.lastRequestFailed = true;
        }
        giveUpListingRequest(r, maxRetries);
        break;
    }
    case cmdCreateAuthhash:
    case cmdCheckAuthhash:
    case cmdUpdateAuthhash:
    case cmdRemoveAuthhash:
        // The directory failed this stream or operator all the same: the pages must not go on waiting. The
        // slot tells its caller; a stream waiting for its authhash shows it as its own standing.
        markRequestFailed();
        {
            const auto slot = authhashResults.find(r.userKey);
            if (slot != authhashResults.end() && slot->second.result.replyCode == 0)
                slot->second.result.requestFailed = true;
        }
        giveUpAuthhashRequest(r, maxRetries);
        break;
    default:
        logError("[YP] Internal error. Unknown cmd value in failure ( " + stringUtil::tos(r.cmd) + ")");
        break;
    }
}
