// yp2's handlers of the add, update and remove replies. The listing requests themselves are not sent by
// this build yet, so no reply reaches these; should one arrive, it is logged and changes nothing, and the
// listing's code replaces these bodies.
#include "directory/yp2.h"

#include "foundation/systemLogger.h"

void yp2::response_add(const request &r, const response &) {
    logError("[YP] Internal error. Listing replies are not handled in this build (" +
             keyText(static_cast<unsigned>(r.userKey)) + " cmd=" + stringUtil::tos(r.cmd) + ")");
}

void yp2::response_update(const request &r, const response &resp) { response_add(r, resp); }

void yp2::response_remove(const request &r, const response &resp) { response_add(r, resp); }
