// yp2: the one directory client of a run, a webClient ("[YP] ") that keeps a record per listing, answers
// the stream side's and the admin side's queries, and carries the authhash requests whose replies wait in
// slots: an administrator's by its temporary id, a stream's automatic creation in a slot of its own. A slot
// belongs to the stream and the credential that asked; no other owner reads, erases or restarts it.
//
// Other threads reach it only through the static operations: each holds instanceLock for its whole run, so
// the object is complete or absent for them. Lock order: instanceLock, then serverMapLock, then the web
// client's queue lock, then the logger's and the traffic counters' locks. The reply hooks run on the
// client's worker and take serverMapLock only.
//
// Files: yp2.cpp (object, records, queries, traffic counts, start-up), yp2_replies.cpp (the reply and
// failure hooks), yp2_authhash.cpp (authhash requests and their slots), yp2_listingRequests.cpp (add,
// update and remove: when they are sent and their documents), yp2_listingReplies.cpp (the handlers of
// listing replies and of listing requests given up).
#pragma once

#include "directory/updater.h"
#include "directory/webClient.h"
#include "foundation/ktqMutex.h"
#include "foundation/ktqxml.h"
#include "foundation/stringUtil.h"
#include "foundation/uniString.h"
#include "foundation/urlUtils.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class yp2 : public webClient {
public:
    // Shown as its number only.
    enum addState_t : int {
        addNone = 0,
        addPending = 1,
        addListed = 2,
        addFailed = 3,
        addRemovePending = 4,
        addUpdateFailed = 5,
    };

    // Carried in every queued request's cmd, next to the listing key or temporary id in userKey.
    enum cmd_t : int {
        cmdAdd = 0,
        cmdRemove = 1,
        cmdUpdate = 2,
        cmdCreateAuthhash = 3,
        cmdCheckAuthhash = 4,
        cmdUpdateAuthhash = 5,
        cmdRemoveAuthhash = 6,
    };

    // The directory's details of one listing.
    struct stationInfo {
        uniString::utf8 name;
        uniString::utf8 genre;
        uniString::utf8 url;
        uniString::utf8 irc;
        uniString::utf8 pxw;
        uniString::utf8 kvl;
        int updateFrequency; // seconds between two reports
        uniString::utf8 backupServer;
        std::vector<uniString::utf8> backupServers;
        uniString::utf8 publicIP;

        stationInfo(); // updateFrequency from ypreportinterval
    };

    // One listing; what a lookup of a key not yet in serverMap inserts.
    struct yp2_server_state {
        yp2::stationInfo stationInfo;
        addState_t state = addNone;
        int32_t addCount = 0;
        uniString::utf8 serverId;
        uniString::utf8 stnId;
        uniString::utf8 authhash;
        uint32_t key = 0;
        uint32_t streamId = 1;
        time_t lastAddTime = 0;
        webClient::request request = defaultRequest();
        // This listing's own last answer, which the pages tell as the stream's standing: 0 before any,
        // 200 after a success, the directory's code after a refusal, -1 after a failure in transport.
        int lastCode = 0;
        bool lastRequestFailed = false; // this listing's last request failed in transport

        uniString::utf8 logString() const;
        static webClient::request defaultRequest();
    };

    // One authhash request's outcome; replyCode 0 while pending, -1 when the request was given up, -2 when
    // it was not used because the stream's automatic creation was under way (nothing is sent then).
    struct authhashResult {
        int cmd = 0;
        int replyCode = 0;
        bool detailsNotApplied = false; // a 200 update reply named no authhash
        uniString::utf8 replyBody;
        bool requestFailed = false; // the last attempt failed in transport (cleared by a reply)
    };
    // Whose an administrator's authhash request is: the stream it is for and the credential that asked
    // (the caller's own number for it).
    struct authhashOwner {
        unsigned long streamId = 0;
        int credential = 0;
        bool operator==(const authhashOwner &) const = default;
    };

    yp2();
    ~yp2() override;

    uniString::utf8 name() const override { return "yp2"; }

    // "key=" and the key in decimal: how every log line names a listing or request.
    static uniString::utf8 keyText(const unsigned &key);

    // Makes the run's client and hands it to a worker; one that no worker takes is deleted.
    static void startClient();

    // ---- queries (any thread) ----
    static addState_t getStationInfo(unsigned int key, stationInfo &out, int &directoryStatus, int &lastCode);
    static int getStnId(unsigned int key);
    static int getServerId(unsigned int key);
    static int requestQueueSize();
    // The client keeps no version notice: false, out untouched, no lock.
    static bool getUpdateInfo(updater::updateInfo &out);

    // ---- listing requests (any thread; they queue, never wait) ----
    // (listing key, queued); (0, false) without a client, for an empty or invalid authhash and while the
    // server stops. autoAuthhashState 2 words the missing-authhash message as "manual creation required".
    static std::pair<unsigned int, bool> add(unsigned int key, const uniString::utf8 &authhash,
                                             unsigned long streamId, int bitrate,
                                             const urlUtils::urlBuilder &publicURL, unsigned long maxClients,
                                             const uniString::utf8 &mimeType, const uniString::utf8 &relayURL,
                                             const uniString::utf8 &metadata, const uniString::utf8 &source,
                                             int autoAuthhashState);
    // (report interval in seconds, queued); (ypreportinterval, false) without a client or on an error.
    static std::pair<int, bool> update(unsigned int key, const uniString::utf8 &authhash,
                                       unsigned long listeners, long avgListenTime, unsigned long newSessions,
                                       unsigned long connects, const urlUtils::urlBuilder &publicURL,
                                       const uniString::utf8 &metadata, const uniString::utf8 &source);
    static void remove(unsigned int key, const uniString::utf8 &authhash, const urlUtils::urlBuilder &publicURL);

    // The three documents, byte for byte (yp2_listingRequests.cpp).
    static std::string addDocument(unsigned long streamId, int bitrate, const urlUtils::urlBuilder &publicURL,
                                   unsigned long maxClients, const uniString::utf8 &mimeType,
                                   const uniString::utf8 &authhash, const uniString::utf8 &relayURL,
                                   const uniString::utf8 &metadata, const uniString::utf8 &source);
    static std::string updateDocument(unsigned long streamId, const urlUtils::urlBuilder &publicURL,
                                      const uniString::utf8 &serverId, const uniString::utf8 &authhash,
                                      const uniString::utf8 &source, unsigned long listeners,
                                      long avgListenTime, unsigned long newSessions, unsigned long connects,
                                      const uniString::utf8 &metadata);
    static std::string removeDocument(const urlUtils::urlBuilder &publicURL, const uniString::utf8 &serverId,
                                      const uniString::utf8 &authhash);
    // The <path> of a listing: the public URL's path, else "/stream/N/" (N > 1) or "/".
    static uniString::utf8 listingPath(const urlUtils::urlBuilder &publicURL, unsigned long streamId);
    // destip lower-cased and trimmed; empty for "any".
    static uniString::utf8 forwardedForValue();
    // True while the run's client exists: the admin side tells "no client" from "no such request" by it.
    static bool clientExists();

    // ---- authhash requests (any thread) ----
    // A temporary id is 1 to 9 decimal digits and nothing else; its slot is the number they make.
    static bool isTemporaryId(const uniString::utf8 &tempId);
    // An administrator's request under its temporary id. False (nothing queued, no slot touched) without a
    // client, for empty params or a malformed id, and when the id's slot belongs to another owner. A create
    // for a stream whose automatic creation is under way is not sent: its slot reads -2 at once.
    static bool runAuthHashAction(const uniString::utf8 &tempId, cmd_t cmd, const uniString::utf8 &path,
                                  const std::map<uniString::utf8, uniString::utf8> &params,
                                  const authhashOwner &owner);
    // The slot of the id when it exists and belongs to owner; with erase set it is removed after the copy.
    static bool getAuthHashResult(const uniString::utf8 &tempId, const authhashOwner &owner,
                                  authhashResult &out, bool erase);
    // A stream's automatic creation, in the stream's own slot, which no temporary id reaches. False when
    // nothing was queued: no client, or an administrator's create for the stream is still waiting (an
    // answered one nobody collected is withdrawn instead: it reads -2).
    static bool runAutomaticAuthhashCreation(unsigned long streamId,
                                             const std::map<uniString::utf8, uniString::utf8> &params);
    static bool getAutomaticAuthhashResult(unsigned long streamId, authhashResult &out, bool erase);
    // The stream's automatic creation is dropped (its reply, when it comes, is not used): the stream's
    // authhash was set another way, or the stream ended.
    static void dropAutomaticAuthhashCreation(unsigned long streamId);
    static bool isValidAuthHash(const uniString::utf8 &authhash);

    // Hands out the next listing key: never 0, wrapping from 4294967295 to 1.
    static uint32_t takeListingKey(uint32_t &nextKey);

protected:
    void gotResponse(const request &r, const response &resp) override;
    void gotFailure(const request &r) override;
    bool mustFollow(const request &later, const request &earlier) const override;
    // "for stream #1's update", "for the authhash check (temporary id 7)": whose request failed.
    uniString::utf8 requestLabel(const request &r) const override;

private:
    friend struct yp2TestAccess;

    // ---- yp2.cpp (serverMapLock held) ----
    static void countRequestBytes(const request &r);
    static void countResponseBytes(const response &resp);
    static void assignSubNodeText(ktqxml::node *root, const std::string &path, uniString::utf8 &target);
    void markRequestFailed();

    // ---- yp2_authhash.cpp ----
    // One slot: an administrator's under its temporary id (0 and up), a stream's automatic creation under
    // the negated stream id.
    struct authhashSlot {
        authhashResult result;
        authhashOwner owner;
    };
    // Sets the slot of key (for owner) to pending and queues its request; false when the slot or the
    // stream's creation belongs to someone else.
    bool pvt_runAuthHashAction(int key, const authhashOwner &owner, cmd_t cmd, const uniString::utf8 &path,
                               const std::map<uniString::utf8, uniString::utf8> &params);
    // The slot of key, when it belongs to owner (any, for a null owner), copied into out; erase removes it.
    static bool readSlot(std::optional<int> key, const authhashOwner *owner, authhashResult &out, bool erase);
    // The number a request's log lines show: a listing's key, an authhash request's temporary id, or the
    // stream of an automatic creation.
    static unsigned logKey(const request &r);
    void recordAuthhashReply(const request &r, const response &resp); // serverMapLock held
    // The final failure (retries at maxRetries) ends a pending slot with replyCode -1. serverMapLock held.
    void giveUpAuthhashRequest(const request &r, int maxRetries);

    // ---- yp2_listingRequests.cpp ----
    std::pair<unsigned int, bool> pvt_add(unsigned int key, const uniString::utf8 &authhash,
                                          unsigned long streamId, int bitrate,
                                          const urlUtils::urlBuilder &publicURL, unsigned long maxClients,
                                          const uniString::utf8 &mimeType, const uniString::utf8 &relayURL,
                                          const uniString::utf8 &metadata, const uniString::utf8 &source);
    std::pair<int, bool> pvt_update(unsigned int key, const uniString::utf8 &authhash, unsigned long listeners,
                                    long avgListenTime, unsigned long newSessions, unsigned long connects,
                                    const urlUtils::urlBuilder &publicURL, const uniString::utf8 &metadata,
                                    const uniString::utf8 &source);
    void pvt_remove(unsigned int key, const uniString::utf8 &authhash, const urlUtils::urlBuilder &publicURL);
    // serverMapLock held (also by the add reply that meets a remove).
    void pvt_queue_remove(unsigned int key, const uniString::utf8 &serverId, const uniString::utf8 &authhash,
                          const urlUtils::urlBuilder &publicURL);
    // A listing request with the options of this moment; serverMapLock held or not.
    static request listingRequest(cmd_t cmd, unsigned int key, unsigned long streamId,
                                  const std::string &document, bool forwarded);
    // An add or update of this key still waits in the queue (or is in progress).
    bool listingRequestWaiting(unsigned int key) const;

    // ---- yp2_listingReplies.cpp (serverMapLock held) ----
    void response_add(const request &r, const response &resp);
    void response_update(const request &r, const response &resp);
    void response_remove(const request &r, const response &resp);
    // The final failure of a listing request (retries at maxRetries) settles its entry.
    void giveUpListingRequest(const request &r, int maxRetries);
    // The stream of a listing in addRemovePending has ended and its add brought no listing: the remove of
    // the id an earlier add was given, when there is one (the reply erases the entry); else the entry goes.
    void settleEndedListing(std::map<unsigned int, yp2_server_state>::iterator it);
    // An add answered with a new id: the id the listing had before is removed from the directory under a
    // record of its own (a fresh key), so no id the directory gave stays listed.
    void adoptServerId(yp2_server_state &e, const uniString::utf8 &newId);

    static KTQ_namespace::mutex instanceLock; // guards instance; taken first by every static operation
    static yp2 *instance;

    std::map<int, authhashSlot> authhashResults;
    KTQ_namespace::mutex serverMapLock;
    uint32_t nextKey = 1;
    std::map<unsigned int, yp2_server_state> serverMap;
    bool lastRequestFailed = false;     // the last listing request failed in transport
    bool authhashErrorReported = false; // under instanceLock
    int lastCode = 200;
    uniString::utf8 lastErrorMessage;
    uniString::utf8 lastErrorDetail;
};
