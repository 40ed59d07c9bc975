// Log records and the logger thread's loop. The loop holds the queue's lock only to take one message, and
// the element list's lock while handing it out, so producers never wait for console or file output.
#include "foundation/KTQ_logger.h"

#include <ctime>
#include <exception>

namespace KTQ_logger {

static uniString::utf8 typeTextOf(message::message_t type) {
    switch (type) {
    case message::debug:
        return "DEBUG";
    case message::error:
        return "ERROR";
    case message::info:
        return "INFO";
    case message::warning:
        return "WARN";
    default:
        return uniString::utf8();
    }
}

static uniString::utf8 localTimestamp() {
    char buf[256] = {};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return uniString::utf8();
    strftime(buf, 255, "%Y-%m-%d %H:%M:%S", &local);
    return uniString::utf8(buf);
}

message::message(message_t type_, const fields_t &fields_)
    : type(type_), typeText(typeTextOf(type_)), timestamp(localTimestamp()), fields(fields_) {}

message message::makeDebug(const uniString::utf8 &text) { return message(debug, {{"msg", text}}); }
message message::makeInfo(const uniString::utf8 &text) { return message(info, {{"msg", text}}); }
message message::makeWarning(const uniString::utf8 &text) { return message(warning, {{"msg", text}}); }
message message::makeError(const uniString::utf8 &text) { return message(error, {{"msg", text}}); }

uniString::utf8 message::text() const {
    auto it = fields.find("msg");
    return it == fields.end() ? uniString::utf8() : it->second;
}

void logger_element::logNOTHROW(const message &m) noexcept {
    try {
        log(m);
    } catch (...) {
    }
}

logger::~logger() {
    for (logger_element *e : elements)
        if (e)
            e->uninstall();
    for (logger_element *e : elements)
        delete e;
    elements.clear();
}

void logger::addElement(logger_element *element) {
    if (!element)
        return;
    try {
        element->install();
    } catch (...) {
        delete element;
        throw;
    }
    try {
        KTQ_namespace::mutexLocker l(elementsLock);
        elements.push_back(element);
    } catch (...) {
        element->uninstall();
        delete element;
        throw;
    }
}

void logger::rotateAll() {
    KTQ_namespace::mutexLocker l(elementsLock);
    for (logger_element *e : elements) {
        try {
            e->rotate();
        } catch (const std::exception &ex) {
            // A rotation that fails must not end the logger thread; the other elements show it.
            message report = message::makeError(ex.what());
            for (logger_element *r : elements)
                r->logNOTHROW(report);
        } catch (...) {
        }
    }
}

void logger::openHeldAll(bool unlessInUse) {
    KTQ_namespace::mutexLocker l(elementsLock);
    for (logger_element *e : elements) {
        try {
            e->openHeld(unlessInUse);
        } catch (...) {
            // Its own reports say what failed; the other elements still open theirs.
        }
    }
}

void logger::logToAll(const message &m) {
    KTQ_namespace::mutexLocker l(elementsLock);
    for (logger_element *e : elements) {
        try {
            e->log(m);
        } catch (const std::exception &ex) {
            message report = message::makeError(ex.what());
            for (logger_element *r : elements)
                r->logNOTHROW(report);
        } catch (...) {
            // Not a std::exception: there is no text to report; the next element still gets the message.
        }
    }
}

int messageHandler::operator()() {
    for (;;) {
        try {
            message m = m_queue.pop();
            if (m.type == message::quitThread)
                return 0;
            if (m.type == message::rotateLogs)
                m_logger.rotateAll();
            else if (m.type == message::openHeldFiles || m.type == message::openHeldFilesUnlessInUse)
                m_logger.openHeldAll(m.type == message::openHeldFilesUnlessInUse);
            else
                m_logger.logToAll(m);
        } catch (...) {
            // The queue or the element list's lock failed: end the thread; pushes still succeed and wait for
            // a restart.
            return -1;
        }
    }
}

} // namespace KTQ_logger
