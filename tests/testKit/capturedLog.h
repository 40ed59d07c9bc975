// Test-only log capture shared by every test folder: the process logger for one scope, with one element
// collecting every message. The logger thread writes the lines, so every read first hands out what is queued.
#pragma once

#include "foundation/systemLogger.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace testKit {

struct logLine {
    std::string type, text;
    bool operator==(const logLine &o) const { return type == o.type && text == o.text; }
};
inline std::ostream &operator<<(std::ostream &os, const logLine &l) { return os << l.type << " " << l.text; }

class capturedLog {
public:
    capturedLog() {
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new element(m_lines, m_mutex));
        KTQ_logger::startSystemLogger();
    }
    ~capturedLog() { KTQ_logger::destroySystemLogger(); }
    capturedLog(const capturedLog &) = delete;
    capturedLog &operator=(const capturedLog &) = delete;

    // Every line so far (of one type, when given), in order.
    std::vector<logLine> entries(const std::string &type = "") {
        KTQ_logger::restartSystemLogger(); // the stop hands out everything queued so far
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<logLine> out;
        for (const logLine &l : m_lines)
            if (type.empty() || l.type == type)
                out.push_back(l);
        return out;
    }
    // Every line so far as "TYPE text".
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const logLine &l : entries())
            out.push_back(l.type + " " + l.text);
        return out;
    }
    // The texts alone (of one type, when given).
    std::vector<std::string> texts(const std::string &type = "") {
        std::vector<std::string> out;
        for (const logLine &l : entries(type))
            out.push_back(l.text);
        return out;
    }
    // lines() logged since the last take.
    std::vector<std::string> take() {
        std::vector<std::string> out = lines();
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(out.size()));
        return out;
    }
    bool contains(const std::string &line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // How many lines have this text (of any type).
    int count(const std::string &text) {
        const auto all = texts();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }

private:
    class element : public KTQ_logger::logger_element {
    public:
        element(std::vector<logLine> &out, std::mutex &m) : m_out(out), m_mutex(m) {}
        void install() override {}
        void uninstall() override {}
        void log(const KTQ_logger::message &m) override {
            logLine l{m.typeText.toStdString(), m.text().toStdString()};
            std::lock_guard<std::mutex> g(m_mutex);
            m_out.push_back(std::move(l));
        }

    private:
        std::vector<logLine> &m_out;
        std::mutex &m_mutex;
    };
    std::vector<logLine> m_lines;
    std::mutex m_mutex;
};

} // namespace testKit
