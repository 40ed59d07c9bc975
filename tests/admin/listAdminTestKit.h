// Shared by the ban and reserved list admin tests: the configuration (stream 2 keeps its own lists, streams
// 1 and 3 use the global ones), the list files in a temporary folder, the captured log, and one request
// served by the real handler with its redirect target read back.
#pragma once

#include "admin/adminTestKit.h"
#include "streams/banList.h"
#include "streams/clientProtocol.h"
#include "streams/listTestKit.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamTestFixture.h"
#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace listAdminTestKit {

using namespace adminTestKit;
using listTestKit::localhostAnswer;

inline constexpr unsigned long listedSids[] = {0, 1, 2, 3};

// A listener record's owner: only its identity and kick mark are used.
struct testListener : clientProtocol {
    void wake() override {}
};

class listAdminTest : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        clearLists();
        statsTestAccess::reset();
        configure();
    }
    void TearDown() override {
        clearLists();
        statsTestAccess::reset();
        streamTestFixture::TearDown();
    }
    static void clearLists() {
        for (unsigned long sid : listedSids) {
            banListInstance.remove(utf8(), 0, sid, true);
            ripListInstance.remove(utf8(), sid, true);
        }
    }
    void configure(const listenerTestKit::optionList &extra = {}) {
        listenerTestKit::optionList options = {
            {"password", "srcpw"},
            {"adminpassword", "adminpw"},
            {"banfile", dir.at("global.ban")},
            {"ripfile", dir.at("global.rip")},
            {"streamid_2", "2"},
            {"streamadminpassword_2", "s2admin"},
            {"streambanfile_2", dir.at("two.ban")},
            {"streamripfile_2", dir.at("two.rip")},
            {"streamid_3", "3"},
            {"streamadminpassword_3", "s3admin"},
        };
        options.insert(options.end(), extra.begin(), extra.end());
        globalConfig().clearAll();
        listenerTestKit::loadOptions(options);
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }

    // One request with the global administrator's pass unless the query names its own.
    static std::string act(pairs query, const std::string &referer = "") {
        bool hasPass = false;
        for (const auto &[k, v] : query)
            hasPass = hasPass || k == "pass";
        if (!hasPass)
            query.emplace_back("pass", "adminpw");
        request r{query};
        if (!referer.empty())
            r.headers.emplace_back("referer", "http://radio.example.org:8000/" + referer);
        return serve<protocol_admincgi>(r);
    }
    // The Location of a redirect; the whole reply when it is none.
    static std::string location(const std::string &reply) {
        const std::string key = "\r\nLocation:";
        const auto at = reply.find(key);
        if (reply.rfind("HTTP/1.1 302", 0) != 0 || at == std::string::npos)
            return reply;
        std::size_t from = at + key.size();
        while (from < reply.size() && reply[from] == ' ')
            ++from;
        return reply.substr(from, reply.find("\r\n", from) - from);
    }
    // The reply's body (pages are sent uncompressed: the requests do not take gzip).
    static std::string body(const std::string &reply) {
        const auto at = reply.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : reply.substr(at + 4);
    }
    // The log lines of the lists ("INFO [BAN] ...", "ERROR [RIP] ..."), taken.
    std::vector<std::string> listLines() {
        std::vector<std::string> out;
        for (const std::string &l : log.take())
            if (l.find("[BAN]") != std::string::npos || l.find("[RIP]") != std::string::npos)
                out.push_back(l);
        return out;
    }

    testKit::tempDir dir{"qv_listadmin"};
    testKit::capturedLog log;
};

} // namespace listAdminTestKit
