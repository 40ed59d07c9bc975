// Test-only log capture: every line pushed while the object lives, as "TYPE text", handed over once the
// logger thread has written them.
#pragma once

#include "foundation/systemLogger.h"

#include <algorithm>
#include <string>
#include <vector>

class capturedLog {
public:
    capturedLog() {
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new element(&m_lines));
    }
    ~capturedLog() { KTQ_logger::destroySystemLogger(); }
    capturedLog(const capturedLog &) = delete;
    capturedLog &operator=(const capturedLog &) = delete;

    std::vector<std::string> lines() {
        KTQ_logger::startSystemLogger();
        KTQ_logger::stopSystemLogger();
        return m_lines;
    }
    // Lines logged since the last take.
    std::vector<std::string> take() {
        std::vector<std::string> out = lines();
        m_lines.clear();
        return out;
    }
    bool contains(const std::string &line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    struct element : KTQ_logger::logger_element {
        explicit element(std::vector<std::string> *out) : out(out) {}
        void install() override {}
        void log(const KTQ_logger::message &m) override {
            out->push_back(m.typeText.toStdString() + " " + m.text().toStdString());
        }
        void uninstall() override {}
        std::vector<std::string> *out;
    };
    std::vector<std::string> m_lines;
};
