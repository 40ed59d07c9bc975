// The shared log line and the console element. The console element owns neither descriptor: it writes to the
// process's standard output and standard error and never closes them.
#include "foundation/logElements.h"

#include <atomic>
#include <stdexcept>
#include <unistd.h>

namespace KTQ_logger {

namespace {
std::atomic<int> liveConsoleElements{0};

// The console form of a line: coloured by type; ERROR lines go to standard error.
uniString::utf8 consoleLine(const message &m) {
    const char *colour = nullptr;
    switch (m.type) {
    case message::error:
        colour = "\x1b[01;31m";
        break;
    case message::warning:
        colour = "\x1b[01;33m";
        break;
    case message::debug:
        colour = "\x1b[0;32m";
        break;
    default:
        break;
    }
    uniString::utf8 line;
    if (colour)
        line += colour;
    line += logLine(m);
    if (colour)
        line += "\x1b[0m";
    return line;
}
} // namespace

bool consoleElementInstalled() { return liveConsoleElements.load() > 0; }

void writeToConsole(const message &m) {
    const uniString::utf8 line = consoleLine(m);
    const ssize_t ignored = ::write(m.type == message::error ? 2 : 1, line.data(), line.size());
    (void)ignored;
}

uniString::utf8 logLine(const message &m) {
    uniString::utf8 line = m.timestamp;
    line += "\t";
    line += m.typeText;
    for (const auto &field : m.fields) {
        if (field.first.empty())
            continue;
        line += "\t";
        line += field.second;
    }
    line += "\n";
    return line;
}

consoleLogger_element::consoleLogger_element(const uniString::utf8 &name_)
    : stdoutFd(1), stderrFd(2), name(name_) {
    liveConsoleElements.fetch_add(1);
}

consoleLogger_element::~consoleLogger_element() {
    liveConsoleElements.fetch_sub(1);
    stdoutFd = -1;
    stderrFd = -1;
}

void consoleLogger_element::log(const message &m) {
    const uniString::utf8 line = consoleLine(m);
    const int out = (m.type == message::error) ? stderrFd : stdoutFd;
    if (out == -1)
        throw std::runtime_error(
            "virtual void KTQ_logger::consoleLogger_element::log(const KTQ_logger::message&)"
            " Error writing to console - invalid handle");
    // One write per line keeps lines whole between threads writing to the same terminal; a short write is
    // not completed.
    if (::write(out, line.data(), line.size()) == -1)
        throw std::runtime_error(
            "virtual void KTQ_logger::consoleLogger_element::log(const KTQ_logger::message&)"
            " Error writing to console - write issue");
}

} // namespace KTQ_logger
