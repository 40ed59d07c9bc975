// Shared by the ban and reserved list tests: a log capture, a temporary folder and file helpers.
#pragma once

#include "foundation/systemLogger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace listTestKit {

// Collects every log line ("TYPE text") pushed while it lives.
class capturedLog {
public:
    capturedLog() {
        KTQ_logger::createSystemLogger();
        KTQ_logger::addSystemLoggerElement(new element(&m_lines));
    }
    ~capturedLog() { KTQ_logger::destroySystemLogger(); }
    capturedLog(const capturedLog &) = delete;
    capturedLog &operator=(const capturedLog &) = delete;
    // Lines logged since the last take.
    std::vector<std::string> take() {
        KTQ_logger::startSystemLogger();
        KTQ_logger::stopSystemLogger();
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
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

class tempDir {
public:
    tempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv_lists_XXXXXX";
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~tempDir() {
        if (m_path.empty())
            return;
        for (const std::string &f : files())
            ::unlink((m_path + "/" + f).c_str());
        ::rmdir(m_path.c_str());
    }
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(m_path.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }

private:
    std::string m_path;
};

inline void writeFile(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline unsigned int mode(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace listTestKit
