// The ban and reserved list changes given by host name: the request waits for the resolver in a state of its
// own (its slice returns, polling the lookup's descriptor, nothing sent and no list changed), then answers
// as it always has with the answer; a lookup that does not end in time counts as one that found nothing.
#include "admin/listAdminTestKit.h"
#include "foundation/nameResolver.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

using namespace listAdminTestKit;
using strings = std::vector<std::string>;

namespace {

// Keeps the name resolver waiting so that a request can be examined in the middle of its lookup,
// then lets it go and checks redirect, log lines and both lists. heldResolver() stands in for the
// real lookup and loops while resolverHeld is set; steppedRequest runs a handler slice by slice
// over a loopback pair. The flag is atomic because the lookup runs beside the test's own thread.
// It must be cleared before a held lookup can finish, which a test does itself or leaves to
// TearDown.
std::atomic<bool> resolverHeld{false};
// Follows the getaddrinfo convention: 0 with an address in out, or EAI_NONAME with out empty. Only
// two names have an address, so gone.example.org fails as an unknown host would.
int heldResolver(std::string &out, const std::string &host, int) {
    while (resolverHeld)
        ::usleep(1000);
    out = host == "held.example.org" ? "192.0.2.44" : host == "other.example.org" ? "192.0.2.45" : "";
    return out.empty() ? EAI_NONAME : 0;
}

// A request whose lookups may never end before its limit of one second.
class shortLimitAdmincgi : public protocol_admincgi {
public:
    using protocol_admincgi::protocol_admincgi;

protected:
    // Keeps the timeout test short, as it has to sit through the full limit for each of its two
    // lookups.
    long hostLookupLimitSeconds() const override { return 1; }
};

class listChangesTest : public listAdminTest {
protected:
    void SetUp() override {
        listAdminTest::SetUp();
        // Answers remembered from an earlier test would let a request finish without calling
        // heldResolver, so they are dropped before it is installed.
        nameResolver::forgetAnswers();
        nameResolver::setCalls(&heldResolver, nullptr);
        resolverHeld = true;
    }
    void TearDown() override {
        // Released first, because a lookup left over from a timed-out request would otherwise loop
        // on. The answers are forgotten again so that the made-up addresses do not reach other
        // tests.
        resolverHeld = false;
        nameResolver::setCalls(nullptr, nullptr);
        nameResolver::forgetAnswers();
        listAdminTest::TearDown();
    }
    static std::vector<std::string> entries() {
        std::vector<std::string> out;
        std::vector<banList::ban_t> b;
        banListInstance.getList(b, 0);
        for (const auto &e : b)
            out.push_back("ban " + e.address.toStdString() + "=" + e.resolvedAddress.toStdString());
        std::vector<ripList::rip_t> r;
        ripListInstance.getList(r, 0);
        for (const auto &e : r)
            out.push_back("rip " + e.address.toStdString() + "=" + e.resolvedAddress.toStdString());
        return out;
    }
};

template <typename Handler> struct steppedRequest {
    // The driver starts with a null handler because the real one needs a socket from pair and is
    // made in the body. The member order matters: pair is built before driver and destroyed after
    // it.
    explicit steppedRequest(pairs query) : driver(nullptr) {
        query.emplace_back("pass", "adminpw");
        auto *h = new Handler(pair.near, "127.0.0.1", "127.0.0.1", 40000, requestInfo(request{query}));
        // The handler now has this descriptor, so the pair gives it up and the two do not both
        // hold it.
        pair.near = -1;
        driver = protocolTestKit::sliceDriver(h);
    }
    std::string sentSoFar() {
        std::string out;
        char buf[4096];
        // MSG_DONTWAIT makes recv return -1 when nothing has arrived, so the loop ends at once
        // instead of waiting for a reply that is still held back.
        for (ssize_t n; (n = ::recv(pair.far, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Runs the remaining slices, checks that none failed and ends the driver before reading the
    // far side. Anything sentSoFar() has already taken is not part of the result.
    std::string finish() {
        driver.runToEnd();
        EXPECT_FALSE(driver.failed) << driver.error;
        driver.end();
        return withoutSafetyHeads(listenerTestKit::readAll(pair.far));
    }
    loopbackPair pair;
    protocolTestKit::sliceDriver driver;
};

// listedBefore is the state to set up, and the last three fields are the redirect, the new log
// lines and the lists expected after the lookup.
struct lookupCase {
    const char *name;
    strings listedBefore; // "ban address" or "rip address", dotted
    pairs query;
    const char *location;
    strings logLines;
    strings after;
};
void PrintTo(const lookupCase &c, std::ostream *os) { *os << c.name; }

const lookupCase lookupCases[] = {
    {"BanByName",
     {},
     {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "held.example.org"}},
     "/admin.cgi?sid=1&mode=viewban",
     {"INFO [BAN] Added `held.example.org/255' to global ban list"},
     {"ban held.example.org=192.0.2.44"}},
    {"UnbanThroughTheAddressTheNameGives",
     {"ban 192.0.2.44"},
     {{"sid", "1"}, {"mode", "unbandst"}, {"bandst", "held.example.org"}, {"banmsk", "255"}},
     "/admin.cgi?sid=1&mode=viewban",
     {"INFO [BAN] Removed `held.example.org/255' from global ban list"},
     {}},
    {"ReserveFallsBackToASecondName",
     {},
     {{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", "gone.example.org"}, {"ripdstraw", "other.example.org"}},
     "/admin.cgi?sid=1&mode=viewrip",
     {"INFO [RIP] Added `other.example.org' to global rip list"},
     {"rip other.example.org=192.0.2.45"}},
    {"UnreserveThroughTheAddressTheNameGives",
     {"rip 192.0.2.44"},
     {{"sid", "1"}, {"mode", "unripdst"}, {"ripdst", "held.example.org"}},
     "/admin.cgi?sid=1&mode=viewrip",
     {"INFO [RIP] Removed `held.example.org' from global rip list"},
     {}},
};

class listChangeCases : public listChangesTest, public ::testing::WithParamInterface<lookupCase> {};

TEST_P(listChangeCases, WaitOffTheWorkerThenAnswerAsBefore) {
    const lookupCase &c = GetParam();
    for (const std::string &e : c.listedBefore) {
        // The prefix picks the list, and substr(4) drops it, as "ban " and "rip " are both four
        // characters long. The final 0 of the ban and the 0 of the reserved entry stand for the
        // global lists that entries() reads.
        if (e.rfind("ban ", 0) == 0)
            banListInstance.add(utf8(e.substr(4)), 255, utf8(), 0);
        else
            ripListInstance.add(utf8(e.substr(4)), 0, false);
    }
    const strings before = entries();
    steppedRequest<protocol_admincgi> r(c.query);
    // True means that the request has more to do. The test stops here if it is false, as there
    // would be no waiting state to examine.
    ASSERT_TRUE(r.driver.step()) << "the request ended without its lookup";
    EXPECT_EQ(r.driver.last.readSockets.size(), 1u) << "it waits on the lookup's descriptor";
    // With nothing to write, a write socket would wake the waiting request again and again.
    EXPECT_TRUE(r.driver.last.writeSockets.empty());
    EXPECT_GT(r.driver.last.timeoutSeconds, 0);
    EXPECT_EQ(r.sentSoFar(), "");
    // The lists must not change before the answer is known, or a failed lookup would leave a
    // half-made entry behind.
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(listLines(), strings{});

    // From here the lookup can end, and finish() carries the request through to its reply.
    resolverHeld = false;
    EXPECT_EQ(location(r.finish()), c.location);
    EXPECT_EQ(listLines(), c.logLines);
    EXPECT_EQ(entries(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, listChangeCases, ::testing::ValuesIn(lookupCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(listChangesTest, ALookupPastItsLimitIsANameThatDoesNotResolve) {
    // resolverHeld stays true throughout this test, so only the limit of one second can end the
    // wait.
    steppedRequest<shortLimitAdmincgi> ban(
        {{"sid", "1"}, {"mode", "bandst"}, {"bandst", "held.example.org"}});
    EXPECT_EQ(location(ban.finish()), "/admin.cgi?sid=1"); // the refusal's return
    EXPECT_EQ(listLines(), strings{"ERROR [BAN] Invalid IP specified - `held.example.org'"});
    steppedRequest<shortLimitAdmincgi> rip(
        {{"sid", "1"}, {"mode", "ripdst"}, {"ripdst", "other.example.org"}});
    // A refused reservation still returns to the reserved list, whereas the refused ban above goes
    // to the stream's page.
    EXPECT_EQ(location(rip.finish()), "/admin.cgi?sid=1&mode=viewrip");
    // Only the new line is expected, so listLines() must not give back the ban's line a second
    // time.
    EXPECT_EQ(listLines(), strings{"ERROR [RIP] Invalid IP specified - `other.example.org'"});
    EXPECT_EQ(entries(), strings{});
}

TEST_F(listChangesTest, DottedAddressesNeedNoLookup) {
    // The resolver is held and the usual limit applies, so an immediate answer shows that a dotted
    // address does not wait for a lookup.
    steppedRequest<protocol_admincgi> r({{"sid", "1"}, {"mode", "bandst"}, {"bandst", "192.0.2.9"}});
    EXPECT_EQ(location(r.finish()), "/admin.cgi?sid=1&mode=viewban");
    EXPECT_EQ(entries(), strings{"ban 192.0.2.9="});
}

} // namespace
