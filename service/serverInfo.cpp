// Storage of the service-wide values; the public address behind its own mutex, never held across a lookup.
// Nothing here reads options.
#include "service/serverInfo.h"

#include "config/config.h"
#include "foundation/ktqMutex.h"
#include "foundation/nameResolver.h"

#include <unistd.h>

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
// Counts the settings, so a lookup that answers late knows whether it is still wanted. Lock held.
unsigned long &publicAddressSetting() {
    static unsigned long n = 0;
    return n;
}
} // namespace

uniString::utf8 publicAddress() {
    KTQ_namespace::mutexLocker guard(publicAddressLock());
    return publicAddressValue();
}

void setPublicAddress(const uniString::utf8 &address) {
    KTQ_namespace::mutexLocker guard(publicAddressLock());
    publicAddressValue() = address;
    ++publicAddressSetting();
}

void settlePublicAddress(const uniString::utf8 &destIP, int port) {
    const uniString::utf8 address = destIP == "any" ? uniString::utf8() : destIP;
    setPublicAddress(address);
    char host[256] = {};
    if (!address.empty() || ::gethostname(host, sizeof host - 1) != 0)
        return;
    unsigned long setting = 0;
    {
        KTQ_namespace::mutexLocker guard(publicAddressLock());
        setting = publicAddressSetting();
    }
    nameResolver::forward(host, port, [setting](const nameResolver::answer &a) {
        KTQ_namespace::mutexLocker guard(publicAddressLock());
        if (publicAddressSetting() == setting)
            publicAddressValue() = uniString::utf8(a.text);
    });
}
