// Shared by the admin statistics report tests: a small server of five configured streams (1 live with a
// direct source and two listeners, 2 relayed, 3 fed by its backup, 4 moved, 5 configured only), requests
// served by the real handler over a loopback pair, and the reply cut into head and body.
#pragma once

#include "admin/adminTestKit.h"
#include "foundation/monotonicClock.h"
#include "framing/framedMessage.h"
#include "pages/statsFigures.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace viewReportTestKit {

using namespace adminTestKit;
using T = streamDataTestAccess;

struct testListener : clientProtocol {
    void wake() override {}
};

struct split {
    std::string head;
    std::string body;
};
inline split splitReply(const std::string &reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return {reply, ""};
    return {reply.substr(0, end + 4), reply.substr(end + 4)};
}

// The title with an ampersand, a "<" and a control byte that neither document may carry raw.
inline const std::string hardTitle = std::string("A & B <x>\x01");
inline const std::string stationName = std::string("Rock & <Roll>\x01 FM");
inline const std::string hostileAgent = "ExamplePlayer/1.0 \"quoted\"";

// Title metadata messages of one document cut into fragments of at most `fragmentData` bytes.
inline std::vector<unsigned char> titleMessages(const std::string &document, std::size_t fragmentData) {
    std::vector<unsigned char> out;
    formMetadataMessages(reinterpret_cast<const unsigned char *>(document.data()), document.size(), 0x3902,
                         fragmentData + framedMessage::fragmentHeaderSize, out, 7);
    return out;
}

class viewReportTest : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        statsTestAccess::reset();
        configure();
    }
    void TearDown() override {
        statsTestAccess::reset();
        m_listeners.clear();
        streamTestFixture::TearDown();
    }

    static void configure(const listenerTestKit::optionList &extra = {}) {
        listenerTestKit::optionList options = {
            {"password", "srcpw"},
            {"adminpassword", "adminpw"},
            {"streamid_1", "1"},
            {"streamadminpassword_1", "s1admin"},
            {"streamid_2", "2"},
            {"streamrelayurl_2", "http://up.example.org:8000/live"},
            {"streammaxuser_2", "10"},
            {"streamauthhash_2", "abcdefghij0123456789"},
            {"streamid_3", "3"},
            {"streambackupurl_3", "http://backup.example.org:8000/b"},
            {"streammaxuser_3", "64"},
            {"streamauthhash_3", "abcdefghij012345678"},
            {"streamid_4", "4"},
            {"streammovedurl_4", "http://moved.example.org/"},
            {"streamid_5", "5"},
            {"streampath_5", "/five"},
            {"streammaxbitrate_5", "128000"},
            {"streamallowrelay_5", "0"},
        };
        options.insert(options.end(), extra.begin(), extra.end());
        globalConfig().clearAll();
        listenerTestKit::loadOptions(options);
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }

    // Streams 1 to 3 live; stream 1 with two listeners connected 30 and 10 seconds before `now` and on air
    // for 100 seconds.
    void startStreams(time_t now) {
        m_one = T::registerStream(1, [](streamData::streamInfo &i) {
            i.streamName = stationName;
            i.streamGenre = "Rock";
            i.streamURL = "http://radio.example.org/";
            i.streamIRC = "N/A";
            i.streamPXW = "0";
            i.streamKVL = "kvl1";
            i.djName = "DJ One";
            i.currentSong = hardTitle;
            i.nextSong = "Next";
            i.currentSongURL = "http://song.example.org/";
            i.bitrate = 128;
            i.contentType = "audio/mpeg";
            i.sourceAddress = "10.0.0.5";
            i.sourceHost = "enc.example.org";
            i.songHistory.push_back({hardTitle, 1700000100});
            i.songHistory.push_back({"Older", 1700000000});
        });
        T::setStartTime(1, now - 100);
        T::registerStream(2, [](streamData::streamInfo &i) {
            i.relayURL = "http://up.example.org:8000/live";
            i.streamIRC = "#radio";
            i.streamPXW = "N/A";
            i.streamKVL = "N/A";
            i.sourceAddress = "10.0.0.6";
            i.streamMaxUser = 10;
        });
        T::setStartTime(2, now - 5);
        T::registerStream(3, [](streamData::streamInfo &i) {
            i.backupURL = "http://backup.example.org:8000/b";
            i.backupActive = true;
            i.streamMaxUser = 64;
        });
        T::setStartTime(3, now - 7);
        listen(1, "listener.example.org", "10.0.0.7", hostileAgent + "/x", 0x21, now - 30, 4000000000u);
        listen(1, "10.0.0.8", "10.0.0.8", "**EMPTY**", 0x01, now - 10, 12);
    }

    void listen(unsigned long sid, const std::string &host, const std::string &address,
                const std::string &agent, int kind, time_t connected, uint32_t uid) {
        m_listeners.push_back(std::make_unique<testListener>());
        testListener *l = m_listeners.back().get();
        ASSERT_TRUE(stats::addClient(sid, l, utf8(host), utf8(address), 5000, utf8(agent), false,
                                     static_cast<streamData::source_t>(kind), false));
        ASSERT_TRUE(statsTestAccess::setConnectTime(sid, l, connected));
        ASSERT_TRUE(statsTestAccess::setUid(sid, l, uid));
    }

    // One request with the global administrator's credential unless the query names its own pass.
    static std::string ask(pairs query, int acceptEncoding = 0) {
        bool hasPass = false;
        for (const auto &[k, v] : query)
            hasPass = hasPass || k == "pass";
        if (!hasPass)
            query.emplace_back("pass", "adminpw");
        return serve<protocol_admincgi>({query, {}, "GET", acceptEncoding});
    }

    // Asks until the clock shows one second before and after the request, so that the figures that count
    // seconds can be expected exactly; `now` is that second. The streams are started against it.
    template <typename F> std::string atOneSecond(time_t &now, F request) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            statsTestAccess::reset();
            T::reset();
            m_listeners.clear();
            now = monotonicClock::seconds();
            startStreams(now);
            std::string reply = request();
            if (monotonicClock::seconds() == now)
                return reply;
        }
        ADD_FAILURE() << "the clock never stood still for one request";
        return {};
    }

    streamData *m_one = nullptr;
    std::vector<std::unique_ptr<testListener>> m_listeners;
};

} // namespace viewReportTestKit
