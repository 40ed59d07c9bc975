// The process logger for one scope, with one element collecting every message as "TYPE text". The logger
// thread writes the lines: read them after flush(), which hands out everything queued so far.
#pragma once

#include "foundation/systemLogger.h"

#include <string>
#include <vector>

class capturedLog {
public:
    capturedLog() {
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new element(&lines));
        KTQ_logger::startSystemLogger();
    }
    ~capturedLog() { KTQ_logger::destroySystemLogger(); }
    capturedLog(const capturedLog &) = delete;
    capturedLog &operator=(const capturedLog &) = delete;

    void flush() { KTQ_logger::restartSystemLogger(); }

    std::vector<std::string> lines;

private:
    struct element : KTQ_logger::logger_element {
        explicit element(std::vector<std::string> *out) : out(out) {}
        std::vector<std::string> *out;
        void install() override {}
        void log(const KTQ_logger::message &m) override {
            out->push_back((m.typeText + " " + m.text()).toStdString());
        }
        void uninstall() override {}
    };
};
