// Shared by the authhash action and registration page tests: a loaded configuration file in a temporary
// folder, a scripted directory on 127.0.0.1, the directory client driven as its worker would, the admin
// requests served over loopback pairs with the stream administrator's credential, and a live stream.
#pragma once

#include "admin/adminTestKit.h"
#include "admin/authhashReplies.h"
#include "directory/yp2TestKit.h"
#include "streams/streamDataTestAccess.h"
#include "testKit/capturedLog.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace authhashTestKit {

using namespace adminTestKit;
using protocolTestKit::sliceDriver;
using T = streamDataTestAccess;

inline const std::string developerKey = "DevKey0123456789";
inline const std::string newHash = "NewHash1234567890abc";
inline const std::string oldHash = "OldHash1234567890abc";
inline const std::string fixed200(authhashReplies::done);
inline const std::string fixed666(authhashReplies::waiting);
// Stream 1's own administrator (admin:own), as the admin side names the owner of its requests.
inline const yp2::authhashOwner ownAdmin{1, static_cast<int>(accessRights::stream)};

inline std::string httpOk(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}
inline std::string directoryAnswer(const std::string &inner) {
    return httpOk("<response>" + inner + "</response>");
}
inline std::string ok(const std::string &data) {
    return directoryAnswer("<statusCode>200</statusCode><data>" + data + "</data>");
}
// Head A or B, the length and the body: what a coded answer must be.
inline std::string coded(const char *head, const std::string &body) {
    return std::string(head) + "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class authhashFixture : public ::testing::Test {
protected:
    void SetUp() override {
        T::reset();
        globalConfig().clearAll();
        initServerIdent();
        webClientClock::setOffset(0);
        configure();
    }
    void TearDown() override {
        client.reset();
        T::reset();
        globalConfig().clearAll();
        webClientClock::setOffset(0);
    }
    void configure(const std::string &extra = "ypdeveloperkey=" + developerKey + "\n") {
        configFile =
            dir.write("qv_serv.conf", "password=srcpw\nadminpassword=adminpw\nstreamid_1=1\n"
                                      "streamadminpassword_1=own\nypaddr=127.0.0.1\nypport=" +
                                          std::to_string(directory.port()) + "\nypmaxretries=1\n" + extra);
        ASSERT_TRUE(globalConfig().load(utf8(configFile), true));
        globalConfig().setupPasswords(globalConfig().getStreamConfigs(true));
    }
    std::string fileText() const { return dir.read("qv_serv.conf"); }

    // As the stream's administrator (admin:own).
    static std::string ask(pairs query, const std::string &method = "GET", const std::string &content = "") {
        return askAs("admin:own", query, method, content);
    }
    static std::string askAs(const std::string &credential, pairs query, const std::string &method = "GET",
                             const std::string &content = "") {
        return serve<protocol_admincgi>({query, {{"authorization", basic(credential)}}, method, 0, content});
    }
    static std::string poll(const std::string &id) {
        return ask({{"sid", "1"}, {"mode", "processing"}, {"tempid", id}});
    }

    void startClient() { client = std::make_unique<sliceDriver>(new yp2); }
    // Starts the request as the page or its form does and runs the client until the directory answered.
    void answerFor(const std::string &id, yp2::cmd_t cmd, const std::string &reply,
                   const yp2::authhashOwner &owner = ownAdmin) {
        directory.script(reply);
        ASSERT_TRUE(yp2::runAuthHashAction(utf8(id), cmd, "/x", {{"veld", "1"}}, owner));
        runToAnswer(id, owner);
    }
    void runToAnswer(const std::string &id, const yp2::authhashOwner &owner = ownAdmin) {
        ASSERT_TRUE(webClientTestKit::runUntil(*client, [&] {
            yp2::authhashResult r;
            return yp2::getAuthHashResult(utf8(id), owner, r, false) && r.replyCode != 0;
        }));
    }
    static streamData *liveStream(const std::string &hash = "", unsigned long sid = 1) {
        return T::registerStream(sid, [hash](streamData::streamInfo &i) {
            i.streamPublic = true;
            i.authHash = utf8(hash);
        });
    }
    static std::string streamHash(unsigned long sid = 1) {
        streamData::streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(sid, info, extra);
        return info.authHash.toStdString();
    }

    testKit::tempDir dir;
    testKit::fakeHttpServer directory;
    std::unique_ptr<sliceDriver> client;
    testKit::capturedLog log;
    std::string configFile;
};

inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace authhashTestKit
