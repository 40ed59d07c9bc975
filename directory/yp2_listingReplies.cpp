// yp2's handlers of the add, update and remove replies (serverMapLock held, on the client's worker): what
// each reply does to its listing and to the client-wide result fields, and the log lines that tell the
// operator what the directory said. Also what a listing request that the web client gives up leaves.
// Each listing keeps its own last answer (the stream's standing on the pages) next to the client-wide one,
// and an add answered with a new id removes the id the listing had before, so none stays listed. A refused
// or unreadable reply is logged with the stream and the request it answered.
//
// A reply whose listing is gone is logged and dropped: sending the request again could only list a stream
// that no longer exists.
#include "directory/yp2.h"

#include "config/config.h"
#include "foundation/authhashMask.h"
#include "foundation/peerText.h"
#include "foundation/systemLogger.h"
#include "service/runState.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

using uniString::utf8;

namespace {

int number(const utf8 &text) { return std::atoi(text.toStdString().c_str()); }

// Seconds between reports as the directory asks; a hostile or broken value cannot stop or flood reports.
int reportFrequency(const utf8 &text) { return std::clamp(number(text), 1, 86400); }

// Texts of a reply that is not UTF-8 are read as Latin-1.
std::unique_ptr<ktqxml::node> parseBody(const webClient::response &resp) {
    const utf8 document = peerText::xmlDocumentToUtf8(utf8(resp.body.begin(), resp.body.end()));
    return std::unique_ptr<ktqxml::node>(ktqxml::node::parse(document.data(), document.size()));
}

std::vector<utf8> backupServers(ktqxml::node *root) {
    std::vector<utf8> out;
    if (!root)
        return out;
    for (const ktqxml::node *n : ktqxml::findNodes(root, "/yp/resp/backupservers/server"))
        out.emplace_back(n->text);
    return out;
}

// Texts from the directory go into log lines made safe.
std::string shown(const utf8 &text) { return maskAuthhashElements(text.toStdString()); }

} // namespace

void yp2::response_add(const request &r, const response &resp) {
    const unsigned key = static_cast<unsigned>(r.userKey);
    const auto it = serverMap.find(key);
    if (it == serverMap.end()) {
        logError("[YP] Internal error in response_add serverMap entry missing for " + keyText(key));
        return;
    }
    yp2_server_state &e = it->second;
    std::unique_ptr<ktqxml::node> root;
    try {
        root = parseBody(resp);
        const int status = number(ktqxml::subNodeText(root.get(), "/yp/resp/status/statuscode", "200"));
        const utf8 statusText = ktqxml::subNodeText(root.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error("Add error. " + keyText(key).toStdString() + " code=" +
                                     stringUtil::tos(status) + " text=" + shown(statusText));

        if (e.state == addRemovePending) {
            // The stream ended while this add was on its way: take the new listing down again.
            if (getRunState() == 0)
                logWarning("[YP] Remove called while add was pending. Re-issuing remove. " + keyText(key));
            // The id of this add, else the one an earlier add was given; both when they differ.
            utf8 id;
            assignSubNodeText(root.get(), "/yp/resp/id", id);
            if (!id.empty())
                adoptServerId(e, id);
            settleEndedListing(it);
            return;
        }

        stationInfo &s = e.stationInfo;
        utf8 text;
        ktqxml::subNodeTextTHROW(root.get(), "/yp/resp/updatefreq", text);
        s.updateFrequency = reportFrequency(text);
        s.backupServer = ktqxml::subNodeText(root.get(), "/yp/resp/backupserver", "");
        s.backupServers = backupServers(root.get());
        s.publicIP = ktqxml::subNodeText(root.get(), "/yp/resp/publicip", "");
        ktqxml::subNodeTextTHROW(root.get(), "/yp/resp/station/name", s.name);
        ktqxml::subNodeTextTHROW(root.get(), "/yp/resp/station/genre", s.genre);
        s.url = ktqxml::subNodeText(root.get(), "/yp/resp/station/url", "");
        s.irc = ktqxml::subNodeText(root.get(), "/yp/resp/station/irc", "");
        s.pxw = ktqxml::subNodeText(root.get(), "/yp/resp/station/pxw", "");
        s.kvl = ktqxml::subNodeText(root.get(), "/yp/resp/station/kvl", "");
        utf8 id;
        ktqxml::subNodeTextTHROW(root.get(), "/yp/resp/id", id);
        // Without an id the listing could be neither updated nor removed: it is no listing.
        if (id.empty())
            throw std::runtime_error("Add error. " + keyText(key).toStdString() + " without a listing id");
        adoptServerId(e, id);
        ktqxml::subNodeTextTHROW(root.get(), "/yp/resp/stnid", e.stnId);

        e.addCount = 0;
        e.lastCode = 200;
        lastCode = 200;
        lastErrorMessage.clear();
        lastErrorDetail.clear();
        e.state = addListed;
        logInfo("[YP] Stream #" + stringUtil::tos(e.streamId) + " will be listed in the Directory.");
        logInfo("[YP] Note: It usually takes up to 10 minutes for streams to appear in the Directory search "
                "results.");
    } catch (const std::exception &ex) {
        const std::string text = ex.what();
        if (text.find(" missing") == std::string::npos)
            logError("[YP] " + text); // the connection-attempt line below names the stream
        if (e.state == addRemovePending) {
            if (e.serverId.empty())
                logWarning("[YP] Remove called while add was pending. Deleting serverMap entry " + keyText(key));
            else if (getRunState() == 0)
                logWarning("[YP] Remove called while add was pending. Re-issuing remove. " + keyText(key));
            settleEndedListing(it);
            return;
        }
        e.state = addFailed;
        const utf8 code = ktqxml::subNodeText(root.get(), "/yp/resp/error/code", "400");
        lastCode = number(code);
        e.lastCode = lastCode;
        lastErrorMessage = ktqxml::subNodeText(root.get(), "/yp/resp/error/message", "");
        lastErrorDetail = ktqxml::subNodeText(root.get(), "/yp/resp/error/messagedetail", "");
        logError("[YP] Stream #" + stringUtil::tos(e.streamId) + " connection attempt " +
                 (lastCode == 505 ? "ignored" : "failed") + ". YP2 error code is " + shown(code) + " [" +
                 shown(lastErrorMessage) + "]");
        if (!lastErrorDetail.empty())
            logError("[YP] " + shown(lastErrorDetail));
    }
}

void yp2::response_update(const request &r, const response &resp) {
    const unsigned key = static_cast<unsigned>(r.userKey);
    const auto it = serverMap.find(key);
    if (it == serverMap.end() || it->second.state != addListed)
        return; // the listing moved on; this report no longer says anything about it
    yp2_server_state &e = it->second;
    lastCode = 200;
    lastErrorMessage.clear();
    lastErrorDetail.clear();

    std::unique_ptr<ktqxml::node> root;
    int status = 200;
    try {
        root = parseBody(resp);
        status = number(ktqxml::subNodeText(root.get(), "/yp/resp/status/statuscode", "200"));
        const utf8 statusText = ktqxml::subNodeText(root.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error("Update error. " + keyText(key).toStdString() + " code=" +
                                     stringUtil::tos(status) + " msg=" + shown(statusText));
        stationInfo &s = e.stationInfo;
        utf8 text;
        ktqxml::subNodeTextTHROW(root.get(), "/yp/resp/updatefreq", text);
        s.updateFrequency = reportFrequency(text);
        assignSubNodeText(root.get(), "/yp/resp/backupserver", s.backupServer);
        s.backupServers = backupServers(root.get());
        assignSubNodeText(root.get(), "/yp/resp/publicip", s.publicIP);
        assignSubNodeText(root.get(), "/yp/resp/station/name", s.name);
        assignSubNodeText(root.get(), "/yp/resp/station/genre", s.genre);
        assignSubNodeText(root.get(), "/yp/resp/station/url", s.url);
        assignSubNodeText(root.get(), "/yp/resp/station/irc", s.irc);
        assignSubNodeText(root.get(), "/yp/resp/station/pxw", s.pxw);
        assignSubNodeText(root.get(), "/yp/resp/station/kvl", s.kvl);
        e.lastCode = 200;
        logInfo("[YP] Updating listing details for stream #" + stringUtil::tos(e.streamId) + " succeeded.");
    } catch (const std::exception &ex) {
        if (status == 200) {
            lastErrorMessage = ktqxml::subNodeText(root.get(), "/yp/resp/error/message", "");
            lastErrorDetail = ktqxml::subNodeText(root.get(), "/yp/resp/error/messagedetail", "");
            const utf8 code = ktqxml::subNodeText(root.get(), "/yp/resp/error/code", "");
            logError("[YP] Updating listing details for stream #" + stringUtil::tos(e.streamId) +
                     " failed. YP2 error code is " + shown(code) + " [" + shown(lastErrorMessage) + "]");
            lastCode = number(ktqxml::subNodeText(root.get(), "/yp/resp/error/code", "400"));
            e.lastCode = lastCode;
            if (!lastErrorDetail.empty())
                logError("[YP] " + shown(lastErrorDetail));
        } else {
            const std::string text = ex.what();
            if (text.find(" missing") == std::string::npos)
                logError("[YP] " + labelled(text, requestLabel(r)));
            // The client-wide code stays as it was set above; the listing itself was refused with this
            // status, and its pages must not read that as a success still waiting for its re-add.
            e.lastCode = status > 0 ? status : 400;
        }
        e.state = addUpdateFailed;
    }
}

void yp2::response_remove(const request &r, const response &resp) {
    const unsigned key = static_cast<unsigned>(r.userKey);
    const auto it = serverMap.find(key);
    if (it == serverMap.end()) {
        logError("[YP] Internal error in response_remove serverMap entry missing for " + keyText(key));
        return;
    }
    const uint32_t streamId = it->second.streamId;
    if (globalConfig().yp2Debug())
        logDebug("[YP] response_remove Erasing serverMap entry for " + keyText(key));
    serverMap.erase(it); // whatever the reply says, the listing is forgotten

    try {
        std::unique_ptr<ktqxml::node> root = parseBody(resp);
        const int status = number(ktqxml::subNodeText(root.get(), "/yp/resp/status/statuscode", "200"));
        const utf8 statusText = ktqxml::subNodeText(root.get(), "/yp/resp/status/statustext", "");
        if (status != 200)
            throw std::runtime_error("remove error. " + keyText(key).toStdString() + " code=" +
                                     stringUtil::tos(status) + " text=" + shown(statusText));
        const utf8 code = ktqxml::subNodeText(root.get(), "/yp/resp/error/code", "0");
        if (number(code) > 399) {
            logError("[YP] De-listing stream #" + stringUtil::tos(streamId) + " failed. YP2 error code is " +
                     shown(code) + " [" +
                     shown(ktqxml::subNodeText(root.get(), "/yp/resp/error/message", "")) + "]");
            const utf8 detail = ktqxml::subNodeText(root.get(), "/yp/resp/error/messagedetail", "");
            if (!detail.empty())
                logError("[YP] " + shown(detail));
        } else {
            logInfo("[YP] Stream #" + stringUtil::tos(streamId) + " should now be de-listed from the Directory.");
        }
    } catch (const std::exception &ex) {
        logError("[YP] " + labelled(ex.what(), requestLabel(r)));
    }
}

void yp2::giveUpListingRequest(const request &r, int maxRetries) {
    if (r.retries < maxRetries)
        return; // sent again after the wait
    const unsigned key = static_cast<unsigned>(r.userKey);
    const auto it = serverMap.find(key);
    if (it == serverMap.end())
        return;
    yp2_server_state &e = it->second;
    switch (r.cmd) {
    case cmdAdd:
        // No reply will come: a pending add may be tried again later, one whose stream ended is done.
        if (e.state == addPending)
            e.state = addFailed;
        else if (e.state == addRemovePending)
            settleEndedListing(it);
        break;
    case cmdRemove:
        serverMap.erase(it);
        break;
    default:
        break; // an update given up leaves the listing as it stands
    }
}

void yp2::adoptServerId(yp2_server_state &e, const utf8 &newId) {
    if (!e.serverId.empty() && e.serverId != newId) {
        const uint32_t key = takeListingKey(nextKey);
        yp2_server_state &old = serverMap[key];
        old.key = key;
        old.streamId = e.streamId;
        old.authhash = e.authhash;
        old.serverId = e.serverId;
        old.stnId = e.stnId;
        old.state = addListed; // its remove reply erases it, as for any listing
        logInfo("[YP] Stream #" + stringUtil::tos(e.streamId) +
                " was listed again under a new id: removing its earlier listing from the Directory.");
        pvt_queue_remove(key, old.serverId, old.authhash, urlUtils::urlBuilder());
    }
    e.serverId = newId;
}

void yp2::settleEndedListing(std::map<unsigned int, yp2_server_state>::iterator it) {
    yp2_server_state &e = it->second;
    if (e.serverId.empty()) {
        serverMap.erase(it); // nothing to remove, and no reply will come to settle it
        return;
    }
    pvt_queue_remove(it->first, e.serverId, e.authhash, urlUtils::urlBuilder());
}
