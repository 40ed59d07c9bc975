// yp2's web client hooks: every reply and failure is counted, logged for yp2debug and dispatched by the
// request's command, all under serverMapLock. The hooks run on the client's worker and never take the
// instance lock; the reply documents themselves are read by the listing and authhash handlers.
#include "directory/yp2.h"

#include "config/config.h"
#include "foundation/authhashMask.h"
#include "foundation/systemLogger.h"

#include <mutex>

using uniString::utf8;


void yp2::gotResponse(const request &r, const response &resp) {
    const bool debug = globalConfig().yp2Debug(); // options before the lock
    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    lastRequestFailed = false;
    if (debug)
        logDebug("[YP] gotResponse Request " + keyText(static_cast<unsigned>(r.userKey)) +
                 " cmd=" + stringUtil::tos(r.cmd) + "\nResponse body=[\n" + maskAuthhashElements(std::string(resp.body.begin(), resp.body.end())) +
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
        logDebug("[YP] gotFailure Request " + keyText(static_cast<unsigned>(r.userKey)) +
                 " cmd=" + stringUtil::tos(r.cmd));
    switch (r.cmd) {
    case cmdAdd:
    case cmdRemove:
    case cmdUpdate:
        markRequestFailed();
        giveUpListingRequest(r, maxRetries);
        break;
    case cmdCreateAuthhash:
    case cmdCheckAuthhash:
    case cmdUpdateAuthhash:
    case cmdRemoveAuthhash:
        // The directory failed this stream or operator all the same: the pages must not go on waiting.
        markRequestFailed();
        giveUpAuthhashRequest(r, maxRetries);
        break;
    default:
        logError("[YP] Internal error. Unknown cmd value in failure ( " + stringUtil::tos(r.cmd) + ")");
        break;
    }
}
