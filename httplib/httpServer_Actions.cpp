// httpServer_Actions: the action table's operations and the not-found reply texts. The table only stores
// and copies actions; answering a request with one is the connection's work.
#include "httplib/httpServer_Actions.h"

#include <stdexcept>

// The text carries its own CR LF, so whatever is sent after it starts on a new line.
const std::string notFoundStatusLine = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string notFoundPage =
    "<html><head><title>Not Found</title></head><body>Resource Not Found (Dallow)</body></html>";

namespace {

const char *const addSignature =
    "void httpServer_Actions::addAction(const std::string&, const httpServer_Actions::action&)";
const char *const defaultSignature = "void httpServer_Actions::setDefaultCallbackAction(callback_t, int)";

// An action that the answering step could not carry out would be retried at once for ever.
void check(const httpServer_Actions::action &a, const char *signature) {
    // The kind is a plain int, so a caller can pass a value outside the enum: -1 and 6 throw,
    // while NO_ACTION (0) passes.
    if (a.kind < httpServer_Actions::NO_ACTION || a.kind > httpServer_Actions::HANDOFF_ACTION)
        throw std::logic_error(std::string(signature) + " - Unknown action kind " + std::to_string(a.kind));
    // Only the pointer that belongs to the kind is looked at; a hand-off action with just a
    // callback set still throws.
    if ((a.kind == httpServer_Actions::CALLBACK_ACTION && !a.callback) ||
        (a.kind == httpServer_Actions::HANDOFF_ACTION && !a.socketHandler))
        throw std::logic_error(std::string(signature) + " - Action without its function");
}

// Leaves both function pointers null, so a callback or hand-off caller must fill in its own before
// check sees the action.
httpServer_Actions::action make(int kind, int tag) {
    httpServer_Actions::action a;
    a.kind = kind;
    a.tag = tag;
    return a;
}

httpServer_Actions::action makeContent(int kind, const std::string &contentType, const std::string &content) {
    httpServer_Actions::action a;
    a.kind = kind;
    a.contentType = contentType;
    a.content = content;
    return a;
}

} // namespace

// The check runs before the lock and the write, so a refused action leaves the path's earlier
// entry as it was.
void httpServer_Actions::addAction(const std::string &path, const action &a) {
    check(a, addSignature);
    KTQ_namespace::mutexLocker l(actionsLock);
    actionMap[path] = a;
}

// Removing an unknown path does nothing; afterwards the path falls to the default.
void httpServer_Actions::removeAction(const std::string &path) {
    KTQ_namespace::mutexLocker l(actionsLock);
    actionMap.erase(path);
}

void httpServer_Actions::addQueuedAction(const std::string &path, int tag) {
    addAction(path, make(QUEUED_ACTION, tag));
}

// A null callback is caught by addAction's check, so the error text carries addAction's signature.
void httpServer_Actions::addCallbackAction(const std::string &path, callback_t callback, int tag) {
    action a = make(CALLBACK_ACTION, tag);
    a.callback = callback;
    addAction(path, a);
}

// The file is not opened here, so a wrong path goes unnoticed at registration.
void httpServer_Actions::addFileAction(const std::string &path, const std::string &contentType,
                                       const uniString::utf8 &filePath) {
    addAction(path, makeContent(FILE_ACTION, contentType, filePath.toStdString()));
}

void httpServer_Actions::addTextAction(const std::string &path, const std::string &contentType,
                                       const std::string &body) {
    addAction(path, makeContent(TEXT_ACTION, contentType, body));
}

void httpServer_Actions::addHandoffAction(const std::string &path, socketHandler_t handler, int tag) {
    action a = make(HANDOFF_ACTION, tag);
    a.socketHandler = handler;
    addAction(path, a);
}

// Stores without checking: a caller whose kind needs a function must call check first, while
// queued, file and text actions need none.
void httpServer_Actions::setDefault(const action &a) {
    KTQ_namespace::mutexLocker l(actionsLock);
    defaultAction = a;
}

void httpServer_Actions::setDefaultQueuedAction(int tag) { setDefault(make(QUEUED_ACTION, tag)); }

// Checked before setDefault, so a null callback throws and the old default stays.
void httpServer_Actions::setDefaultCallbackAction(callback_t callback, int tag) {
    action a = make(CALLBACK_ACTION, tag);
    a.callback = callback;
    check(a, defaultSignature);
    setDefault(a);
}

void httpServer_Actions::setDefaultFileAction(const std::string &contentType, const std::string &filePath) {
    setDefault(makeContent(FILE_ACTION, contentType, filePath));
}

void httpServer_Actions::setDefaultTextAction(const std::string &contentType, const std::string &body) {
    setDefault(makeContent(TEXT_ACTION, contentType, body));
}

// Paths match byte for byte: "/a" does not find "/a/". The caller gets its own copy, so a later
// change to the table does not touch an action already being answered.
httpServer_Actions::action httpServer_Actions::lookup(const std::string &path) {
    action chosen;
    {
        KTQ_namespace::mutexLocker l(actionsLock);
        const auto it = actionMap.find(path);
        if (it != actionMap.end())
            chosen = it->second;
    }
    // A missing path leaves chosen at its initial NO_ACTION, so both cases meet here; if no
    // default was set, NO_ACTION is also what the caller receives.
    if (chosen.kind == NO_ACTION) {
        KTQ_namespace::mutexLocker l(actionsLock);
        chosen = defaultAction;
    }
    return chosen;
}
