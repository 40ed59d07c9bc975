// yp2's listing requests: the stream side's add, update and remove, the rules that decide whether one is
// sent, and the three XML documents byte for byte. Everything here only builds and queues; replies are
// read in yp2_listingReplies.cpp.
//
// No add or update is queued for a listing that already has one waiting: a slow or unreachable directory
// would otherwise collect a queue of reports it answers minutes late.
#include "directory/yp2.h"

#include "config/config.h"
#include "foundation/authhashMask.h"
#include "foundation/ktqxml.h"
#include "foundation/monotonicClock.h"
#include "foundation/serverIdentity.h"
#include "foundation/systemLogger.h"
#include "service/runState.h"

#include <ctime>
#include <mutex>
#include <stdexcept>

using uniString::utf8;

namespace {

// For text between tags. The scheme, the port and the metadata are appended without it.
std::string esc(const utf8 &text) { return ktqxml::escapeXML(text.toStdString()).toStdString(); }

// An empty source gets a fixed text, so the source element always has content.
std::string sourceText(const utf8 &source) { return source.empty() ? "Legacy / Unknown" : esc(source); }

std::string portText(const urlUtils::urlBuilder &publicURL) { return publicURL.authority.port; }

// The wait before a re-add: yptimeout as read the first time a wait is tested, for the life of the process.
int addWait() {
    static const int wait = globalConfig().ypTimeout();
    return wait;
}
// Keeps its own copy, read at the first wait tested in pvt_update, so a yptimeout changed between
// the two first calls leaves the two waits different.
int updateWait() {
    static const int wait = globalConfig().ypTimeout();
    return wait;
}

// Whether at least wait seconds passed since last; a clock that went back starts the wait again.
bool waitPassed(time_t &last, int wait) {
    const time_t now = monotonicClock::seconds();
    // last is a reference into the caller's entry, so the reset is kept there. Without it the
    // difference would stay negative until the clock had caught up with the old time.
    if (now < last)
        last = now;
    return now - last >= wait;
}

} // namespace

// ---- documents ----

utf8 yp2::listingPath(const urlUtils::urlBuilder &publicURL, unsigned long streamId) {
    if (!publicURL.path.empty())
        return publicURL.path;
    // Streams 0 and 1 share the root path: id 1 gives "/", id 2 gives "/stream/2/". A path set in
    // the public URL wins over both.
    return streamId > 1 ? utf8("/stream/" + stringUtil::tos(streamId) + "/") : utf8("/");
}

// Builds the whole add command from its arguments alone and touches no member state, which lets
// pvt_add call it before taking serverMapLock.
std::string yp2::addDocument(unsigned long streamId, int bitrate, const urlUtils::urlBuilder &publicURL,
                             unsigned long maxClients, const utf8 &mimeType, const utf8 &authhash,
                             const utf8 &relayURL, const utf8 &metadata, const utf8 &source) {
    std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"add\" seq=\"1\">"
                    "<url><protocol>";
    d += publicURL.scheme.empty() ? std::string("http") : publicURL.scheme;
    d += "</protocol><port>" + portText(publicURL);
    d += "</port><path>" + esc(listingPath(publicURL, streamId));
    d += "</path></url><bitrate>" + stringUtil::tos(bitrate);
    d += "</bitrate><mimetype>" + esc(mimeType);
    d += "</mimetype><maxclients>" + stringUtil::tos(maxClients);
    d += "</maxclients><authhash>" + esc(authhash);
    d += "</authhash><source>" + sourceText(source);
    d += "</source><veld>" + getVersionInfo().toStdString() + "/" + serverIdentity::platformWord + "</veld>";
    // An empty relay URL or empty metadata leaves its element out altogether, where an empty
    // source is replaced by a text.
    if (!relayURL.empty())
        d += "<relayurl>" + esc(relayURL) + "</relayurl>";
    if (!metadata.empty())
        d += "<metadata>" + metadata.toStdString() + "</metadata>";
    d += "</cmd></yp>";
    return d;
}

// Names the listing by the directory's id together with the authhash. The stream id serves only to
// work out the path.
std::string yp2::updateDocument(unsigned long streamId, const urlUtils::urlBuilder &publicURL,
                                const utf8 &serverId, const utf8 &authhash, const utf8 &source,
                                unsigned long listeners, long avgListenTime, unsigned long newSessions,
                                unsigned long connects, const utf8 &metadata) {
    std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"update\" seq=\"1\">"
                    "<url><port>";
    d += portText(publicURL);
    d += "</port><path>" + esc(listingPath(publicURL, streamId));
    // The id came from a directory reply: escaped like every other text, so it cannot break the document.
    d += "</path></url><id>" + esc(serverId);
    d += "</id><authhash>" + esc(authhash);
    d += "</authhash><source>" + sourceText(source);
    d += "</source><stats><listeners>" + stringUtil::tos(listeners);
    d += "</listeners><avglistentime>" + stringUtil::tos(avgListenTime);
    d += "</avglistentime><newsessions>" + stringUtil::tos(newSessions);
    d += "</newsessions><connects>" + stringUtil::tos(connects);
    // The metadata goes in unescaped, so callers must pass ready XML. Unlike in the add, the
    // element is written even when it is empty.
    d += "</connects></stats><metadata>" + metadata.toStdString();
    d += "</metadata></cmd></yp>";
    return d;
}

// Carries no path and no source: port, id and authhash are all a remove sends to name its listing.
std::string yp2::removeDocument(const urlUtils::urlBuilder &publicURL, const utf8 &serverId,
                                const utf8 &authhash) {
    std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><cmd op=\"remove\" seq=\"1\">"
                    "<url><port>";
    d += portText(publicURL);
    d += "</port></url><id>" + esc(serverId);
    d += "</id><authhash>" + esc(authhash);
    d += "</authhash></cmd></yp>";
    return d;
}

// ---- the request ----

utf8 yp2::forwardedForValue() {
    // Stripped and lowercased before the comparison, so "ANY" counts as "any". That word names no
    // single address and becomes an empty value, which pvt_update takes as nothing to forward.
    const utf8 value =
        stringUtil::toLower(stringUtil::stripChar(globalConfig().destIP(), &stringUtil::myspace, true, true));
    return value == "any" ? utf8() : value;
}

// Fills a complete POST from the current options and the finished document. It queues nothing and
// changes no entry, so callers may still adjust the result, as pvt_add does with the key and
// pvt_update with the address.
webClient::request yp2::listingRequest(cmd_t cmd, unsigned int key, unsigned long streamId,
                                       const std::string &document, bool forwarded) {
    request r;
    r.method = POST;
    r.host = globalConfig().ypAddr();
    r.port = globalConfig().ypPort();
    // An unset or negative port falls back to 80, and an empty path to "/yp2" below. pvt_update
    // repeats both defaults for its own copies, so a change here must be made there too.
    if (r.port <= 0)
        r.port = 80;
    r.path = globalConfig().ypPath();
    if (r.path.empty())
        r.path = "/yp2";
    r.contentType = "text/xml; charset=utf-8";
    r.content.assign(document.begin(), document.end());
    if (forwarded)
        r.forwardedFor = forwardedForValue();
    // The key travels as an int; listingRequestWaiting and the reply hooks cast it back to
    // unsigned before comparing it or looking it up.
    r.userKey = static_cast<int>(key);
    r.userData = static_cast<int>(streamId); // named in failure lines
    r.cmd = cmd;
    return r;
}

bool yp2::mustFollow(const request &later, const request &earlier) const {
    // A listing's requests keep their order (an update never overtakes its add, a remove never its update),
    // and so do the requests of one authhash slot; everything else may pass a request that waits to retry.
    const bool laterListing = later.cmd <= cmdUpdate;
    // The comparison relies on the add, remove and update commands having values up to cmdUpdate
    // and the authhash commands lying above it. A new command must respect that split.
    const bool earlierListing = earlier.cmd <= cmdUpdate;
    // Keys count only within the same group: an update for listing 3 waits behind the add for
    // listing 3, while a request for authhash slot 3 may pass both.
    return laterListing == earlierListing && later.userKey == earlier.userKey;
}

// Waiting removes are not counted, so a remove in the queue does not by itself hold back an add or
// update for the same key.
bool yp2::listingRequestWaiting(unsigned int key) const {
    return anyQueued([key](const request &r) {
        return static_cast<unsigned>(r.userKey) == key && (r.cmd == cmdAdd || r.cmd == cmdUpdate);
    });
}

// ---- static entry points ----

std::pair<unsigned int, bool> yp2::add(unsigned int key, const utf8 &authhash, unsigned long streamId,
                                       int bitrate, const urlUtils::urlBuilder &publicURL,
                                       unsigned long maxClients, const utf8 &mimeType, const utf8 &relayURL,
                                       const utf8 &metadata, const utf8 &source, int autoAuthhashState) {
    // Lock order is instanceLock first, then serverMapLock inside the pvt_ methods. Taking them
    // the other way round anywhere would risk a deadlock.
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    try {
        const std::string sid = stringUtil::tos(streamId);
        if (authhash.empty()) {
            // One report for the whole client until some stream comes with a usable authhash.
            if (instance && !instance->authhashErrorReported) {
                instance->authhashErrorReported = true;
                if (autoAuthhashState == 2)
                    logError("[YP] Manual authhash creation for stream #" + sid +
                             " is required. Aborting registering the stream in the Directory.");
                else
                    logError("[YP] No authhash specified for stream #" + sid +
                             ". Aborting registering the stream in the Directory.");
            }
            return {0, false};
        }
        if (!isValidAuthHash(authhash)) {
            if (instance && !instance->authhashErrorReported) {
                instance->authhashErrorReported = true;
                logError("[YP] Invalid authhash specified for stream #" + sid +
                         ". Aborting registering the stream in the Directory.");
            }
            return {0, false};
        }
        if (!instance)
            return {0, false};
        // A valid authhash arms the report again, so a later empty or invalid one is logged once
        // more.
        instance->authhashErrorReported = false;
        // Outside run state 0 no add is started. update and remove make no such test here.
        if (getRunState() != 0)
            return {0, false};
        return instance->pvt_add(key, authhash, streamId, bitrate, publicURL, maxClients, mimeType, relayURL,
                                 metadata, source);
    } catch (const std::exception &e) {
        // Exceptions from the pvt_ methods end here as a log line, and the caller gets the same
        // {0, false} as for a refused add.
        logError(utf8("[YP] ") + e.what());
    }
    return {0, false};
}

// The first value is the listing's update frequency, or 0 when an add was sent again; the second
// tells whether a request was queued.
std::pair<int, bool> yp2::update(unsigned int key, const utf8 &authhash, unsigned long listeners,
                                 long avgListenTime, unsigned long newSessions, unsigned long connects,
                                 const urlUtils::urlBuilder &publicURL, const utf8 &metadata,
                                 const utf8 &source) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    try {
        if (instance)
            return instance->pvt_update(key, authhash, listeners, avgListenTime, newSessions, connects,
                                        publicURL, metadata, source);
    } catch (const std::exception &e) {
        logError(utf8("[YP] ") + e.what());
    }
    // Reached without an instance or after an exception, such as the one for an unknown key. The
    // configured interval stands in for the listing's own frequency.
    return {globalConfig().ypReportInterval(), false};
}

// Returns nothing: an unknown key or a missing id shows only as a log line.
void yp2::remove(unsigned int key, const utf8 &authhash, const urlUtils::urlBuilder &publicURL) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    try {
        if (instance)
            instance->pvt_remove(key, authhash, publicURL);
    } catch (const std::exception &e) {
        logError(utf8("[YP] ") + e.what());
    }
}

// Always answers no and leaves its argument untouched.
bool yp2::getUpdateInfo(updater::updateInfo &) { return false; }

// ---- members ----

std::pair<unsigned int, bool> yp2::pvt_add(unsigned int key, const utf8 &authhash, unsigned long streamId,
                                           int bitrate, const urlUtils::urlBuilder &publicURL,
                                           unsigned long maxClients, const utf8 &mimeType,
                                           const utf8 &relayURL, const utf8 &metadata, const utf8 &source) {
    const bool debug = globalConfig().yp2Debug();
    const std::string document =
        addDocument(streamId, bitrate, publicURL, maxClients, mimeType, authhash, relayURL, metadata, source);
    // Built with key 0 as a placeholder, because a new key can be taken only under serverMapLock.
    // The real key is filled in just before queueing.
    request r = listingRequest(cmdAdd, 0, streamId, document, true);

    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    // Key 0 asks for a new listing; any other key continues the one the caller already holds.
    if (key == 0)
        key = takeListingKey(nextKey);
    // Must come before the operator[] below, which creates a missing entry and would make this
    // test useless.
    if (debug && serverMap.find(key) == serverMap.end())
        logDebug("[YP] pvt_add No entry for " + keyText(key));
    yp2_server_state &e = serverMap[key];
    // These three are refreshed even when the add is then held back, so the entry follows the
    // latest call.
    e.authhash = authhash;
    e.key = key;
    e.streamId = static_cast<uint32_t>(streamId);

    switch (e.state) {
    case addNone:
    case addUpdateFailed:
        break;
    case addFailed:
        // Only a failed add has to wait; addNone and addUpdateFailed go on at once. The key is
        // returned even on refusal, so the caller can come back with the same listing.
        if (!waitPassed(e.lastAddTime, addWait()))
            return {key, false};
        break;
    default:
        return {key, false};
    }
    if (listingRequestWaiting(key))
        return {key, false};

    r.userKey = static_cast<int>(key);
    if (debug)
        logDebug("[YP] pvt_add add for " + keyText(key) + " [" + stringUtil::tos(e.addCount) + "]\n" +
                 maskAuthhashElements(document));
    ++e.addCount;
    // Set while serverMapLock is held, which the reply hooks also need, so a fast reply cannot
    // find the entry in its old state.
    e.state = addPending;
    e.lastAddTime = monotonicClock::seconds();
    countRequestBytes(r);
    // Kept so that pvt_update can send the same add again without the stream's bitrate, type and
    // client limit, which it is not given.
    e.request = r;
    queueRequest(r);
    return {key, true};
}

std::pair<int, bool> yp2::pvt_update(unsigned int key, const utf8 &authhash, unsigned long listeners,
                                     long avgListenTime, unsigned long newSessions, unsigned long connects,
                                     const urlUtils::urlBuilder &publicURL, const utf8 &metadata,
                                     const utf8 &source) {
    const bool debug = globalConfig().yp2Debug();
    // Options are read before serverMapLock is taken, as the reply hooks do too.
    const utf8 host = globalConfig().ypAddr();
    int port = globalConfig().ypPort();
    if (port <= 0)
        port = 80;
    utf8 path = globalConfig().ypPath();
    if (path.empty())
        path = "/yp2";
    const utf8 forwardedFor = forwardedForValue();

    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    const auto it = serverMap.find(key);
    if (it == serverMap.end())
        throw std::runtime_error("Internal error. " + keyText(key).toStdString() +
                                 " does not exist in server map.");
    yp2_server_state &e = it->second;
    const int frequency = e.stationInfo.updateFrequency;

    if (e.state != addListed) {
        // Only a listing that no add is out for may be added again: a pending add (1) answers for itself,
        // and one whose stream already ended (4) must stay settled by its reply.
        if (e.state != addNone && e.state != addFailed && e.state != addUpdateFailed)
            return {frequency, false};
        // waitPassed comes first and may move lastAddTime even when a later test refuses. Empty
        // content means no add was ever saved for this entry, so there is nothing to send again.
        if (!waitPassed(e.lastAddTime, updateWait()) || e.request.content.empty() || listingRequestWaiting(key))
            return {frequency, false};
        if (debug)
            logDebug("[YP] pvt_update add still pending for " + keyText(key) + " [" + stringUtil::tos(e.state) +
                     "] [" + stringUtil::tos(e.addCount) + "]");
        // Repeats the saved document as it was: the listener counts, metadata and authhash passed
        // to this call are not used. Only the address, the forwarded value and the retry count are
        // renewed.
        request r = e.request;
        e.lastAddTime = monotonicClock::seconds();
        ++e.addCount;
        r.host = host;
        r.port = port;
        r.path = path;
        // An empty value leaves the one saved with the add in place, whereas a normal update below
        // assigns it even when empty.
        if (!forwardedFor.empty())
            r.forwardedFor = forwardedFor;
        r.retries = 0;
        e.state = addPending;
        countRequestBytes(r);
        e.request = r;
        queueRequest(r);
        return {0, true};
    }

    // The id is what names the listing in an update, so a listed entry without one is treated as
    // an internal error, not sent.
    if (e.serverId.empty())
        throw std::runtime_error("Internal error. serverID for " + keyText(key).toStdString() + " is empty.");
    if (listingRequestWaiting(key))
        return {frequency, false};
    const std::string document = updateDocument(e.streamId, publicURL, e.serverId, authhash, source,
                                                listeners, avgListenTime, newSessions, connects, metadata);
    request r = listingRequest(cmdUpdate, key, e.streamId, document, false);
    r.host = host;
    r.port = port;
    r.path = path;
    r.forwardedFor = forwardedFor;
    if (debug)
        logDebug("[YP] pvt_update " + keyText(key) + "\n" + maskAuthhashElements(document));
    countRequestBytes(r);
    queueRequest(r);
    return {frequency, true};
}

// What happens depends on the entry's state: a pending add is only marked, a listing with an id
// gets a remove queued, and one that never had an id is erased on the spot.
void yp2::pvt_remove(unsigned int key, const utf8 &authhash, const urlUtils::urlBuilder &publicURL) {
    const bool debug = globalConfig().yp2Debug();
    std::lock_guard<KTQ_namespace::mutex> g(serverMapLock);
    const auto it = serverMap.find(key);
    if (it == serverMap.end())
        throw std::runtime_error("Internal error. " + keyText(key).toStdString() +
                                 " does not exist in server map.");
    yp2_server_state &e = it->second;
    switch (e.state) {
    case addPending:
        e.state = addRemovePending; // the add's reply sends the remove or erases the entry
        return;
    case addNone:
    case addFailed:
    case addUpdateFailed:
        // A listing the directory ever gave an id may still be in its list, whatever happened since (a
        // refused update, a refused re-add): an ended stream sends its remove. The reply erases the entry.
        if (!e.serverId.empty()) {
            if (debug)
                logDebug("[YP] Sending remove for " + e.logString());
            // The entry and its state stay as they are until the reply arrives, since the reply
            // handler looks it up by key.
            pvt_queue_remove(key, e.serverId, authhash, publicURL);
            return;
        }
        if (debug)
            logDebug("[YP] pvt_remove erasing map entry for " + keyText(key));
        // The directory never gave this listing an id, so there is nothing to remove there. The
        // reference e is invalid from here on.
        serverMap.erase(it);
        return;
    case addListed:
        if (e.serverId.empty())
            throw std::runtime_error("Internal error. serverID for " + keyText(key).toStdString() +
                                     " is empty.");
        if (debug)
            logDebug("[YP] Sending remove for " + e.logString());
        pvt_queue_remove(key, e.serverId, authhash, publicURL);
        return;
    // A second remove while the entry is in addRemovePending ends here; the mark set by the first
    // one stays.
    default:
        logError("[YP] pvt_remove Internal error. Bad state");
        return;
    }
}

// Callers must already hold serverMapLock, as it reads serverMap without locking. It does not ask
// listingRequestWaiting: a remove may queue behind a waiting update, and mustFollow keeps the two
// in order.
void yp2::pvt_queue_remove(unsigned int key, const utf8 &serverId, const utf8 &authhash,
                           const urlUtils::urlBuilder &publicURL) {
    if (serverId.empty())
        return;
    const std::string document = removeDocument(publicURL, serverId, authhash);
    const auto it = serverMap.find(key);
    // The entry is looked up only for the stream number shown in failure lines, so a missing one
    // gives 0 and the remove is still sent.
    const request r =
        listingRequest(cmdRemove, key, it == serverMap.end() ? 0 : it->second.streamId, document, false);
    if (globalConfig().yp2Debug())
        logDebug("[YP] pvt_queue_remove " + keyText(key) + "\n" + maskAuthhashElements(document));
    countRequestBytes(r);
    queueRequest(r);
}
