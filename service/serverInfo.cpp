// Storage of the service-wide values; the public address behind its own mutex. Nothing here reads options.
#include "service/serverInfo.h"

#include "config/config.h"
#include "foundation/ktqMutex.h"

const uniString::utf8 serverIdentPrefix("Meridax/2.1 Quorvane Server ");
uniString::utf8 serverIdent;

void initServerIdent() { serverIdent = serverIdentPrefix + getVersionInfo(); }

std::atomic<time_t> serverStartTime{0};
std::atomic<int> publicPort{0};
std::vector<Win32SyncObject *> eventWaitList;

namespace {
// Function-local, so a reader during static initialisation still finds them constructed.
KTQ_namespace::mutex &publicAddressLock() {
    static KTQ_namespace::mutex m;
    return m;
}
uniString::utf8 &publicAddressValue() {
    static uniString::utf8 v;
    return v;
}
} // namespace

uniString::utf8 publicAddress() {
    KTQ_namespace::mutexLocker guard(publicAddressLock());
    return publicAddressValue();
}

void setPublicAddress(const uniString::utf8 &address) {
    KTQ_namespace::mutexLocker guard(publicAddressLock());
    publicAddressValue() = address;
}
