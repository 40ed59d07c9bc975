// The log record KTQ_logger::message, the abstract log element, the element list KTQ_logger::logger and the
// logger thread's body messageHandler. Nothing here writes output itself: elements do, on the logger thread.
// To log a line from anywhere, include "foundation/systemLogger.h" and call logInfo("...") and friends.
#pragma once

#include "foundation/MT_queue.h"
#include "foundation/ktqMutex.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <map>
#include <vector>

namespace KTQ_logger {

class message {
public:
    // Values other than these are accepted and get an empty type text.
    enum message_t : int32_t {
        quitThread = 0,               // ends the logger thread; never written
        rotateLogs = 1,               // every element rotates; never written
        openHeldFiles = 2,            // every element opens what it held back at start-up; never written
        openHeldFilesUnlessInUse = 3, // the same after a failed start: files another process writes stay
        debug = 'D',
        error = 'E',
        info = 'I',
        warning = 'W',
    };
    using fields_t = std::map<uniString::utf8, uniString::utf8>; // byte-wise key order

    // Stamps the current local time ("%Y-%m-%d %H:%M:%S") and chooses the type text.
    message(message_t type, const fields_t &fields);

    // One field, "msg" mapped to text.
    static message makeDebug(const uniString::utf8 &text);
    static message makeInfo(const uniString::utf8 &text);
    static message makeWarning(const uniString::utf8 &text);
    static message makeError(const uniString::utf8 &text);

    // The value under "msg", empty when there is none.
    uniString::utf8 text() const;

    message_t type;
    uniString::utf8 typeText;  // "DEBUG", "ERROR", "INFO", "WARN" or empty
    uniString::utf8 timestamp; // local time when the message was built
    fields_t fields;
};

// A log sink. log() throws when it cannot write; the logger reports that to every element.
class logger_element {
public:
    virtual void install() = 0;
    virtual void log(const message &m) = 0;
    virtual void logNOTHROW(const message &m) noexcept; // log() with every exception swallowed
    virtual void uninstall() = 0;
    virtual void rotate() {}
    // Writes to its files from now on: a start that held them back has taken its ports, or has failed
    // (unlessInUse: a file that another running process writes is left alone, its lines dropped).
    virtual void openHeld(bool unlessInUse) { (void)unlessInUse; }
    virtual ~logger_element() = default;
};

// The installed elements, in the order added; owns and deletes them.
class logger {
public:
    logger() = default;
    ~logger(); // uninstalls every element in order, then deletes every element in order
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    // Installs the element, then appends it; from then on the logger owns it. When install throws, the
    // element is deleted and the exception propagates. Safe while the logger thread runs. A null pointer is
    // ignored.
    void addElement(logger_element *element);

    // Logger thread only.
    void rotateAll();
    void openHeldAll(bool unlessInUse);
    void logToAll(const message &m);

private:
    std::vector<logger_element *> elements;
    KTQ_namespace::mutex elementsLock; // held while one message (or rotation) is handed out and by addElement
};

// Body of the logger thread: takes one message at a time off the queue and hands it to the elements without
// holding the queue's lock. Returns 0 on a quitThread message (later messages stay queued), -1 when the queue
// fails.
class messageHandler {
public:
    messageHandler() = default;
    int operator()();

    logger &getLogger() { return m_logger; }
    MT_queue<message> &getQueue() { return m_queue; }

private:
    // Destroyed in reverse: the queue (with what is left in it) first, then the elements.
    logger m_logger;
    MT_queue<message> m_queue;
};

} // namespace KTQ_logger
