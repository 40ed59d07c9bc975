// Plain console and file sinks for the frame, used until the colouring console element and the rotating
// file element exist in foundation/: same line format, same open rules, no colour, rotation or archives.
// They never hold a lock while writing; the logger thread is their only caller.
#include "service/serviceLogElements.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

std::string formatLine(const KTQ_logger::message &m) {
    std::string line = m.timestamp.toStdString();
    line += "\t";
    line += m.typeText.toStdString();
    for (const auto &field : m.fields) {
        if (field.first.empty())
            continue;
        line += "\t";
        line += field.second.toStdString();
    }
    line += "\n";
    return line;
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

class plainConsoleElement : public KTQ_logger::logger_element {
public:
    void install() override {}
    void uninstall() override {}
    void log(const KTQ_logger::message &m) override {
        writeAll(m.type == KTQ_logger::message::error ? 2 : 1, formatLine(m));
    }
};

// Opens for appending without following a symbolic link; anything but a regular file is refused.
int openLogFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class plainFileElement : public KTQ_logger::logger_element {
public:
    plainFileElement(const uniString::utf8 &fileName, const uniString::utf8 &fallbackName, bool &usedFallback)
        : m_fileName(fileName.toStdString()) {
        m_fd = openLogFile(m_fileName);
        if (m_fd < 0) {
            m_fd = openLogFile(fallbackName.toStdString());
            if (m_fd < 0)
                throw std::runtime_error("Logger could not open the log file \"" + m_fileName +
                                         "\" for writing. Check the directory exists and another instance "
                                         "is not already running.");
            m_fileName = fallbackName.toStdString();
        }
        usedFallback = m_fileName == fallbackName.toStdString();
    }
    ~plainFileElement() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void install() override {}
    void uninstall() override {}
    void log(const KTQ_logger::message &m) override {
        if (m_fd < 0 || !writeAll(m_fd, formatLine(m)))
            throw std::runtime_error("Error writing to log file " + m_fileName);
    }

private:
    std::string m_fileName;
    int m_fd = -1;
};

KTQ_logger::logger_element *plainConsole(const uniString::utf8 &) { return new plainConsoleElement(); }

KTQ_logger::logger_element *plainFile(const uniString::utf8 &, const uniString::utf8 &fileName,
                                      const uniString::utf8 &fallbackName, bool &usedFallback, int, bool,
                                      int64_t) {
    return new plainFileElement(fileName, fallbackName, usedFallback);
}

// Replaced only by tests, before any logger starts.
logElementFactories factories{&plainConsole, &plainFile};

} // namespace

KTQ_logger::logger_element *newConsoleLogElement(const uniString::utf8 &name) {
    return factories.console(name);
}

KTQ_logger::logger_element *newFileLogElement(const uniString::utf8 &name, const uniString::utf8 &fileName,
                                              const uniString::utf8 &fallbackName, bool &usedFallback,
                                              int rotations, bool archive, int64_t rotationIntervalMs) {
    return factories.file(name, fileName, fallbackName, usedFallback, rotations, archive, rotationIntervalMs);
}

logElementFactories setLogElementFactories(const logElementFactories &next) {
    logElementFactories previous = factories;
    factories = next;
    return previous;
}
