// The Flash policy responder behind the sniffer: the policy on any port without a NUL, then the end; the
// traffic counted as policy traffic; the same document on every connection; the debug trace in order.
#include "service/protocol_FlashPolicyServer.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "service/microServer.h"
#include "service/threadedRunner.h"
#include "sniffTestKit.h"

#include <gtest/gtest.h>

#include <memory>

using namespace sniffTestKit;

namespace {

// The fixture runs real workers with a listener, sends this request and reads until the connection
// ends; the direct test drives one responder by hand over a socket pair. The replies are compared
// with the configured policy, and the count of policy bytes with its value before the request,
// because that count runs on for the whole process. The NUL is appended as a character, since a
// string built from a literal would stop before it.
const std::string request = std::string("<policy-file-request/>") + '\0';

class flashPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        globalConfig().clearAll();
        // No such file: the built-in policy answers.
        globalConfig().setOption("flashpolicyfile", "/nonexistent/qv_policy_test.xml");
        m_runner = std::make_unique<threadedRunner>();
        // Started before the listener is scheduled, because schedule refuses a runnable when no
        // worker can take it.
        m_runner->start();
        m_port = freePort();
        ASSERT_TRUE(threadedRunner::schedule(
            new microServer("127.0.0.1", m_port, microServer::allowConnect_t(0x07), 1)));
    }
    void TearDown() override {
        // The workers are stopped and joined before the runner is destroyed and the options are
        // cleared, so none is still running during either step.
        m_runner->stop(true);
        m_runner->join();
        m_runner.reset();
        globalConfig().clearAll();
    }

    std::string ask() {
        client c(m_port);
        c.send(request);
        std::string reply;
        EXPECT_TRUE(c.readToEnd(reply));
        return reply;
    }

    std::unique_ptr<threadedRunner> m_runner;
    int m_port = 0;
};

} // namespace

TEST_F(flashPolicy, EveryRequestGetsThePolicyWithoutANulThenTheEnd) {
    const uint64_t before = bandWidth::getAmount(bandWidth::FLASH_POLICY_SENT);
    const std::string first = ask();
    const std::string policy = globalConfig().getCrossDomainPolicy().toStdString();
    EXPECT_EQ(first, policy);
    EXPECT_EQ(first.find('\0'), std::string::npos);
    EXPECT_NE(first.find("<allow-access-from domain=\"*\" to-ports=\"8000"), std::string::npos) << first;
    EXPECT_EQ(bandWidth::getAmount(bandWidth::FLASH_POLICY_SENT), before + policy.size());

    EXPECT_EQ(ask(), policy);
    EXPECT_EQ(ask(), policy);
    // Three replies of the same length: the count grows by the full policy size each time.
    EXPECT_EQ(bandWidth::getAmount(bandWidth::FLASH_POLICY_SENT), before + 3 * policy.size());
}

TEST_F(flashPolicy, DebugTraceFollowsTheStates) {
    globalConfig().setOption("flashpolicyserverdebug", "1");
    capturedLog log;
    ask();
    EXPECT_EQ(log.texts("DEBUG"), (std::vector<std::string>{"[DST 127.0.0.1] ", "timeSlice", "state_Prepare",
                                                            "timeSlice", "state_Send", "timeSlice",
                                                            "state_Close", "~protocol_FlashPolicyServer"}));
}

TEST(flashPolicyDirect, CountsTheWholeReplyEvenWhenThePeerIsGone) {
    globalConfig().clearAll();
    globalConfig().setOption("flashpolicyfile", "/nonexistent/qv_policy_test.xml");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ::close(fds[1]);
    const uint64_t before = bandWidth::getAmount(bandWidth::FLASH_POLICY_SENT);
    protocol_FlashPolicyServer responder(fds[0], "127.0.0.1", "127.0.0.1", 1234);
    EXPECT_EQ(responder.name(), uniString::utf8("protocol_FlashPolicyServer"));
    const runnable::timeSliceResult prepared = responder.timeSlice();
    EXPECT_TRUE(prepared.writeSockets.contains(fds[0]));
    EXPECT_FALSE(prepared.runAgainNow);
    // The bytes are counted in the pass that prepares the reply, before anything is sent, so the
    // count is already complete here although the next pass throws.
    EXPECT_EQ(bandWidth::getAmount(bandWidth::FLASH_POLICY_SENT),
              before + globalConfig().getCrossDomainPolicy().size());
    EXPECT_THROW(responder.timeSlice(), std::runtime_error); // the send finds the peer gone
    globalConfig().clearAll();
}
