// The kicks through the real handler: which listeners a kick list marks (and wakes), in the request's stream
// only, and where the redirect sends the browser back to from each kind of referer.
#include "admin/adminTestKit.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"
#include "streams/statsTestAccess.h"
#include "streams/streamTestFixture.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

using namespace adminTestKit;

namespace {

// Registers fake listeners in the stats records, sends kicks through the real handler and looks
// for their traces: the listener's m_kicked flag, its wake signal and the mark in its record. The
// fixture's listener() creates and registers a fake with a chosen address and number, and
// location() extracts the redirect. The records refer to the fakes by plain pointer while the
// fixture owns them, so the stats must be reset before the fakes are destroyed.
struct fakeListener : clientProtocol {
    streamData::wakeSignal_t signal;
    void wake() override { signal.set(); }
    // A timeout of 0 makes poll return at once, and nothing is read from the descriptor, so asking
    // does not use up the signal.
    bool woken() const {
        pollfd p{signal.readEnd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

// Where a 302 points, or the whole reply when it is none.
std::string location(const std::string &reply) {
    // Returning the whole reply makes a comparison with a target fail and shows what came instead
    // of the redirect.
    if (reply.rfind("HTTP/1.1 302 Found\r\n", 0) != 0)
        return reply;
    const std::size_t at = reply.find("Location:");
    return reply.substr(at + 9, reply.find("\r\n", at) - at - 9);
}

class admincgiKicks : public streamTestFixture {
protected:
    void SetUp() override {
        streamTestFixture::SetUp();
        statsTestAccess::reset();
        loadPasswords();
    }
    void TearDown() override {
        // The records go first; the fakes in m_listeners live on until the fixture object itself
        // is destroyed.
        statsTestAccess::reset();
        streamTestFixture::TearDown();
    }
    // Returns a pointer that m_listeners owns. The number can only be set once addClient has made
    // the record, and it replaces the assigned one so that kick lists can name it.
    fakeListener *listener(unsigned long sid, const char *address, uint32_t uid) {
        m_listeners.push_back(std::make_unique<fakeListener>());
        fakeListener *l = m_listeners.back().get();
        EXPECT_TRUE(stats::addClient(sid, l, utf8("host"), utf8(address), 5000, utf8("ExamplePlayer/1.0"),
                                     false, streamData::ICY_SOURCE, false));
        EXPECT_TRUE(statsTestAccess::setUid(sid, l, uid));
        return l;
    }
    // Held through unique_ptr so that a listener keeps its address when the vector grows, as the
    // stats records hold that address.
    std::vector<std::unique_ptr<fakeListener>> m_listeners;
};

TEST_F(admincgiKicks, KickListMarksAndWakesOnlyTheNamedListenersOfTheStream) {
    struct Case {
        const char *list;
        unsigned long sid;
        std::string kicked; // letters of the listeners below
    };
    // Stream 1: a 10.0.0.5 #5, b 10.0.0.6 #17, c 10.0.0.7 #-3, d 10.0.0.8 #0; stream 2: e 10.0.0.5 #17.
    const Case cases[] = {
        {"all", 1, "abcd"},
        {"all", 2, "e"},
        {"10.0.0.5,17", 1, "ab"},
        {"10.0.0.5, 10.0.0.6", 1, "a"}, // the blank stays part of the second piece
        {"-3", 1, "c"},
        {" 17", 1, "b"}, // atoi skips leading blanks
        {",,", 1, ""},
        {"ALL", 1, "d"}, // read as the number 0
        {"10.0.0.9,99", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // Each row starts with fresh listeners, since a kick leaves its mark and signal behind.
        // The reset comes before the clear so that no record points to a destroyed listener.
        statsTestAccess::reset();
        m_listeners.clear();
        // The position gives the letter used in the rows: the first is a, the fifth e. The number
        // -3 is stored as 4294967293, and the list entry "-3" has to find it. Listener e shares
        // its address with a and its number with b, which shows that a kick stays within one
        // stream.
        const std::vector<fakeListener *> all = {listener(1, "10.0.0.5", 5), listener(1, "10.0.0.6", 17),
                                                 listener(1, "10.0.0.7", static_cast<uint32_t>(-3)),
                                                 listener(1, "10.0.0.8", 0), listener(2, "10.0.0.5", 17)};
        const std::string reply = serve<protocol_admincgi>({{{"sid", std::to_string(c.sid)},
                                                             {"mode", "kickdst"},
                                                             {"kickdst", c.list},
                                                             {"pass", "adminpw"}}});
        // The redirect is the same whether the list hit all listeners or none.
        EXPECT_EQ(location(reply), "/admin.cgi?sid=" + std::to_string(c.sid));
        std::string kicked, woken;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]->m_kicked.load())
                kicked += static_cast<char>('a' + i);
            if (all[i]->woken())
                woken += static_cast<char>('a' + i);
        }
        EXPECT_EQ(kicked, c.kicked);
        // A listener that is marked but not woken would not notice the kick while it waits, and
        // one woken without a mark would be disturbed for nothing, so the two sets must be equal.
        EXPECT_EQ(woken, c.kicked);
        std::vector<stats::clientData_t> records;
        stats::getClientData(c.sid, records);
        // Counts the marks in the stream's records; each true adds 1, so "ab" must give 2.
        std::size_t marked = 0;
        for (const auto &r : records)
            marked += r.kicked;
        EXPECT_EQ(marked, c.kicked.size()) << "the record's mark goes with the listener's";
    }
}

TEST_F(admincgiKicks, RedirectGoesBackToTheSummaryOnlyFromIt) {
    struct Case {
        const char *referer; // null: no Referer header
        const char *target;
    };
    // Only a referer ending in admin.cgi or in admin.cgi?sid=0 leads back to sid=0. More
    // parameters after sid=0, another stream or capital letters lead to the page of the request's
    // own stream.
    const Case cases[] = {
        {nullptr, "/admin.cgi?sid=2"},
        {"http://h.example.org:8000/admin.cgi", "/admin.cgi?sid=0"},
        {"http://h.example.org:8000/admin.cgi?sid=0", "/admin.cgi?sid=0"},
        {"http://h.example.org:8000/admin.cgi?sid=0&mode=viewxml", "/admin.cgi?sid=2"},
        {"http://h.example.org:8000/admin.cgi?sid=2", "/admin.cgi?sid=2"},
        {"http://h.example.org:8000/ADMIN.CGI", "/admin.cgi?sid=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.referer ? c.referer : "(none)");
        pairs headers;
        if (c.referer)
            headers.emplace_back("referer", c.referer);
        // Both kicks must choose the same target. Stream 2 has no source and no listeners here, so
        // the redirect does not depend on anything being kicked.
        for (const char *mode : {"kicksrc", "kickdst"}) {
            const std::string reply = serve<protocol_admincgi>(
                {{{"sid", "2"}, {"mode", mode}, {"kickdst", "all"}, {"pass", "adminpw"}}, headers});
            EXPECT_EQ(location(reply), c.target) << mode;
        }
    }
}

TEST_F(admincgiKicks, KickSourceDropsOnlyThatStreamAndItsRelayState) {
    streamDataTestAccess::registerStream(2);
    // Stream 3 is the control: it has the same relay status as stream 2 and must keep both its
    // source and that status.
    streamDataTestAccess::registerStream(3);
    streamData::setRelayStatus(2, 1);
    streamData::setRelayStatus(3, 1);
    EXPECT_EQ(location(serve<protocol_admincgi>({{{"sid", "2"}, {"mode", "kicksrc"}, {"pass", "s2admin"}}})),
              "/admin.cgi?sid=2");
    EXPECT_EQ(streamData::accessStream(2), nullptr);
    streamData *other = streamData::accessStream(3);
    EXPECT_NE(other, nullptr);
    // A stream obtained from accessStream must be handed back with releaseStream.
    streamData::releaseStream("[test] ", other);
    bool notFound = false;
    // A status of 0 alone could also be a stored value; notFound shows that the entry itself is
    // gone.
    EXPECT_EQ(streamData::getRelayStatus(2, notFound), 0);
    EXPECT_TRUE(notFound);
    EXPECT_EQ(streamData::getRelayStatus(3, notFound), 1);

    // A stream number without a stream: nothing changes, the redirect still comes.
    EXPECT_EQ(location(serve<protocol_admincgi>({{{"sid", "9"}, {"mode", "kicksrc"}, {"pass", "adminpw"}}})),
              "/admin.cgi?sid=9");
}

} // namespace
