// httpServer_Actions: a server listener's table of what each request path gets (a fixed text, a file, a
// callback, the application's queue or a hand-over of the socket), its default for unknown paths, and the
// library's not-found reply. Every operation holds actionsLock for its whole work; nothing else is locked
// then.
#pragma once

#include "foundation/ktqMutex.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"
#include "httplib/refPtr.h"

#include <map>
#include <string>

class httpServer_RequestEntry;

// The 404 reply of the server: its status line and its 90-character page.
extern const std::string notFoundStatusLine;
extern const std::string notFoundPage;

class httpServer_Actions {
public:
    enum kind_t : int {
        NO_ACTION = 0,       // in the map: as if absent; as the default: the 404 reply
        QUEUED_ACTION = 1,   // the application answers through the listener's request queue
        CALLBACK_ACTION = 2, // called on the runner thread until it returns true
        FILE_ACTION = 3,     // the whole file as a 200 reply, or the 404 reply
        TEXT_ACTION = 4,     // content as a 200 reply
        HANDOFF_ACTION = 5,  // the socket goes to socketHandler; the connection sends nothing
    };

    typedef bool (*callback_t)(refPtr<httpServer_RequestEntry>);
    // Takes the socket (still non-blocking) on a normal return; a handler that throws leaves it to the
    // connection, which closes it.
    typedef void (*socketHandler_t)(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET);

    struct action {
        int kind = NO_ACTION;
        callback_t callback = nullptr;
        socketHandler_t socketHandler = nullptr;
        std::string contentType; // FILE_ACTION and TEXT_ACTION
        std::string content;     // TEXT_ACTION: the body; FILE_ACTION: the path's bytes
        int tag = 0;             // the application's own, copied into the request entry's actionTag
    };

    httpServer_Actions() = default;
    httpServer_Actions(const httpServer_Actions &) = delete;
    httpServer_Actions &operator=(const httpServer_Actions &) = delete;

    // Inserts or overwrites every field. A kind outside 0..5, or a callback or hand-off action without its
    // function, throws std::logic_error: such an action could never be answered.
    void addAction(const std::string &path, const action &a);
    void removeAction(const std::string &path);

    void addQueuedAction(const std::string &path, int tag);
    void addCallbackAction(const std::string &path, callback_t callback, int tag);
    void addFileAction(const std::string &path, const std::string &contentType,
                       const uniString::utf8 &filePath);
    void addTextAction(const std::string &path, const std::string &contentType, const std::string &body);
    void addHandoffAction(const std::string &path, socketHandler_t handler, int tag);

    void setDefaultQueuedAction(int tag);
    void setDefaultCallbackAction(callback_t callback, int tag);
    void setDefaultFileAction(const std::string &contentType, const std::string &filePath);
    void setDefaultTextAction(const std::string &contentType, const std::string &body);

    // The action for a path, copied under the lock: the exact path's, else the default (a NO_ACTION in
    // the map counts as absent).
    action lookup(const std::string &path);

    KTQ_namespace::mutex actionsLock; // guards actionMap and defaultAction
    std::map<std::string, action> actionMap;
    action defaultAction;

private:
    void setDefault(const action &a);
};
