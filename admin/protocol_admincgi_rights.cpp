// protocol_admincgi: what a request's credential opens, by the server-wide rule (config/accessRights): the
// global administrator opens everything; a stream's own admin password opens that stream; a stream's source
// password opens only its metadata update. A Referer grants nothing and no secret is ever logged.
#include "admin/protocol_admincgi.h"

protocol_admincgi::rights protocol_admincgi::credentialRights(unsigned long sid) const {
    return accessRightsOf(presentedCredential{m_pass, m_authToken}, sid);
}
