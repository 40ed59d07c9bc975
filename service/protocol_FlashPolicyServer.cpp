// protocol_FlashPolicyServer: prepare the policy (counted once as policy traffic), send it, close. The debug
// lines trace each slice and state when flashpolicyserverdebug is on.
#include "service/protocol_FlashPolicyServer.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/systemLogger.h"
#include "service/logPrefix.h"

namespace {
bool debugOn() { return globalConfig().flashPolicyServerDebug(); }
} // namespace

protocol_FlashPolicyServer::protocol_FlashPolicyServer(socketOps::tSOCKET s, const uniString::utf8 &hostName_,
                                                       const std::string &address_, int remotePort_)
    : connectionStates(s, dstAddrLogString(hostName_, remotePort_)), hostName(hostName_),
      address(uniString::utf8(address_)), remotePort(remotePort_) {
    m_state = &protocol_FlashPolicyServer::state_Prepare;
    if (debugOn())
        logDebug(m_logPrefix);
}

protocol_FlashPolicyServer::~protocol_FlashPolicyServer() {
    if (debugOn())
        logDebug("~protocol_FlashPolicyServer");
    // connectionStates closes the socket.
}

uniString::utf8 protocol_FlashPolicyServer::name() const {
    return uniString::utf8("protocol_FlashPolicyServer");
}

runnable::timeSliceResult protocol_FlashPolicyServer::timeSlice() {
    if (debugOn())
        logDebug("timeSlice");
    return runState();
}

runnable::timeSliceResult protocol_FlashPolicyServer::state_Prepare() {
    if (debugOn())
        logDebug("state_Prepare");
    uniString::utf8 policy = globalConfig().getCrossDomainPolicy();
    if (policy.empty())
        policy = notFoundReply;
    // Counted as prepared, whether or not the peer stays to take it all.
    bandWidth::updateAmount(bandWidth::FLASH_POLICY_SENT, policy.size());
    sendThen(policy, &protocol_FlashPolicyServer::state_Close);
    m_state = &protocol_FlashPolicyServer::state_Send;

    timeSliceResult r;
    r.writeSockets.insert(m_socket);
    return r;
}

runnable::timeSliceResult protocol_FlashPolicyServer::state_Send() {
    if (debugOn())
        logDebug("state_Send");
    // Goes on to state_Close in the same pass once the last byte is out.
    return state_SendBuffer();
}

runnable::timeSliceResult protocol_FlashPolicyServer::state_Close() {
    if (debugOn())
        logDebug("state_Close");
    return finished();
}
