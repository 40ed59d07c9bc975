// updater: the one update client of a run, a webClient ("[UPDATER] ") that would store the body of every
// reply it gets as "qv_serv_update.tar.gz" in the working directory, and holds a newest-version notice.
// Nothing in the server queues requests on it or reads its notice, so it idles; it never unpacks, loads or
// runs what it stores.
//
// Other threads reach it only through the static operations, under instanceLock (the object is complete or
// absent for them). Lock order: instanceLock, then updateLock. Both handlers run on its worker under
// updateLock.
#pragma once

#include "directory/webClient.h"
#include "foundation/ktqMutex.h"
#include "foundation/uniString.h"

class updater : public webClient {
public:
    // The newest-version notice.
    struct updateInfo {
        bool newVersionAvailable = false;
        bool packageDownloaded = false; // a package file has been written completely
        uniString::utf8 version;
        uniString::utf8 packageURL;
        uniString::utf8 changesURL;
    };

    updater();
    ~updater() override;

    uniString::utf8 name() const override { return "updater"; }

    // Makes the run's updater and hands it to a worker; one that no worker takes is deleted.
    static void startUpdater();
    // Queued requests, the one in progress included; 0 without an updater.
    static int requestQueueSize();
    // Copies the notice into the updater; nothing without one.
    static void setUpdateInfo(const updateInfo &info);

    // The package file's name: the working directory and "qv_serv_update.tar.gz".
    static std::string packageFileName();

protected:
    void gotResponse(const request &r, const response &resp) override;
    void gotFailure(const request &r) override;

private:
    friend struct updaterTestAccess;

    void writePackage(const response &resp); // updateLock held
    static void countResponseBytes(const response &resp);

    static KTQ_namespace::mutex instanceLock; // guards instance
    static updater *instance;

    KTQ_namespace::mutex updateLock; // guards info
    updateInfo info;
};
