// config::setupPasswords: the credential maps from the global and per-stream passwords. The new maps are
// built outside every lock and published whole under the maps' own mutex; passwords are never logged.
#include "config/config.h"
#include "config/passwordAuthTokens.h"

#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"

using uniString::utf8;

namespace {

// An empty token stores nothing, so the map then has no entry for that key instead of an empty
// one. Key 0 holds the server-wide password, other keys are stream numbers.
void storeToken(std::map<unsigned long, utf8> &tokens, unsigned long key, const utf8 &password) {
    const utf8 token = passwordAuthToken(password);
    if (!token.empty())
        tokens[key] = token;
}

} // namespace

// Returns true when a stream was refused, not on success. The loop goes on after a refusal so that
// each bad stream gets its error, and the new maps are published even then.
bool config::setupPasswords(const streamConfigs_t &streams) const {
    utf8 globalPassword, globalAdminPassword;
    {
        // Both passwords are copied under one hold, so they belong to the same state of the
        // configuration.
        KTQ_namespace::mutexLocker guard(m_lock);
        globalPassword = nolock_password();
        globalAdminPassword = nolock_adminPassword();
    }

    std::map<unsigned long, utf8> tokens, adminTokens;
    storeToken(tokens, 0, globalPassword);
    storeToken(adminTokens, 0, globalAdminPassword);

    bool failed = false;
    for (const auto &[sid, record] : streams) {
        utf8 adminPassword = record.adminPassword.empty() ? globalAdminPassword : record.adminPassword;
        const utf8 password = record.password.empty() ? globalPassword : record.password;
        // Compared before the fallback below, which makes the two equal on purpose: with only
        // `password' set to "a", the admin password is still empty here and passes, then becomes
        // "a".
        if (!adminPassword.empty() && adminPassword == password) {
            logError(logSectionName() + "Stream " + stringUtil::tos(sid) +
                     " cannot have matching passwords for `adminpassword' and `password'.");
            failed = true;
        }
        if (adminPassword.empty())
            adminPassword = password;
        if (adminPassword.empty() && password.empty()) {
            logError(logSectionName() + "Stream " + stringUtil::tos(sid) +
                     " does not have any passwords specified.");
            failed = true;
        }
        storeToken(tokens, sid, password);
        storeToken(adminTokens, sid, adminPassword);
    }

    {
        KTQ_namespace::mutexLocker guard(authTokensLock());
        // The swap drops the tokens of streams absent from the argument. The old maps are
        // destroyed at return, after the mutex is released.
        passwordAuthTokens.swap(tokens);
        adminPasswordAuthTokens.swap(adminTokens);
    }
    return failed;
}

// Returns the refusals as texts instead of logging them, and leaves the token maps alone; an empty
// list means nothing was refused.
std::vector<utf8> config::passwordRefusals() const {
    utf8 password, adminPassword;
    {
        KTQ_namespace::mutexLocker guard(m_lock);
        password = nolock_password();
        adminPassword = nolock_adminPassword();
    }
    // Start-up stops at the first of these two.
    if (!adminPassword.empty() && adminPassword == password)
        return {"You need to specify different passwords for `adminpassword' and `password'."};
    if (adminPassword.empty())
        adminPassword = password;
    // Still empty after the fallback means that both are empty.
    if (adminPassword.empty())
        return {"You must specify a password for `adminpassword' and `password'."};

    // Unlike the server-wide checks, which return at once, the stream refusals are collected.
    std::vector<utf8> out;
    for (const auto &[sid, record] : getStreamConfigs(true)) {
        utf8 streamAdmin = record.adminPassword.empty() ? adminPassword : record.adminPassword;
        const utf8 streamPassword = record.password.empty() ? password : record.password;
        if (!streamAdmin.empty() && streamAdmin == streamPassword)
            out.push_back("Stream " + utf8(stringUtil::tos(sid)) +
                          " cannot have matching passwords for `adminpassword' and `password'.");
        if (streamAdmin.empty() && streamPassword.empty())
            out.push_back("Stream " + utf8(stringUtil::tos(sid)) + " does not have any passwords specified.");
    }
    return out;
}
