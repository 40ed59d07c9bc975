// Test-only: what the process writes to its standard output and standard error while the object lives,
// through pipes (no file, so a lowered file-size limit does not cut it short); both are given back after.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace testKit {

class consoleCapture {
public:
    consoleCapture() {
        for (int i = 0; i < 2; ++i) {
            const int fd = i + 1;
            int p[2];
            if (::pipe(p) != 0)
                continue;
            ::fcntl(p[0], F_SETFL, O_NONBLOCK);
            ::fcntl(p[1], F_SETFL, O_NONBLOCK); // a full pipe drops a line rather than hanging the test
            m_saved[i] = ::dup(fd);
            ::dup2(p[1], fd);
            ::close(p[1]);
            m_read[i] = p[0];
        }
    }
    ~consoleCapture() {
        restore();
        for (int fd : m_read)
            if (fd >= 0)
                ::close(fd);
    }
    consoleCapture(const consoleCapture &) = delete;
    consoleCapture &operator=(const consoleCapture &) = delete;

    // Everything written so far to standard output and to standard error, in that order.
    std::string text() {
        for (int i = 0; i < 2; ++i) {
            char buf[4096];
            for (ssize_t n; m_read[i] >= 0 && (n = ::read(m_read[i], buf, sizeof buf)) > 0;)
                m_text[i].append(buf, static_cast<std::size_t>(n));
        }
        return m_text[0] + m_text[1];
    }

private:
    void restore() {
        text();
        for (int i = 0; i < 2; ++i)
            if (m_saved[i] >= 0) {
                ::dup2(m_saved[i], i + 1);
                ::close(m_saved[i]);
                m_saved[i] = -1;
            }
    }

    int m_saved[2] = {-1, -1};
    int m_read[2] = {-1, -1};
    std::string m_text[2];
};

} // namespace testKit
