// The updater against a scripted server on 127.0.0.1, in a temporary working directory: every 200 reply's
// body becomes the package file (replacing the last one, made 0640 at most), a link or a folder in its place
// is refused without being followed, other replies write nothing, the bytes count as private web traffic,
// and the static operations without an updater.
#include "webClientTestKit.h"

#include "directory/updater.h"
#include "foundation/bandWidth.h"
#include "testKit/tempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace webClientTestKit;
using protocolTestKit::sliceDriver;
using testKit::fakeHttpServer;

// Runs the updater through HTTP exchanges with a local server and checks the package file, the log
// and the updater's own state. The fixture makes a temporary folder the working directory, each
// test scripts its replies, and fetch() then queues one GET and steps the client until its queue
// is empty. An empty queue means the request was answered or given up, so each test checks the
// outcome itself. This accessor reads the state under the updater's lock.
struct updaterTestAccess {
    static updater::updateInfo info(updater &u) {
        std::lock_guard<KTQ_namespace::mutex> g(u.updateLock);
        return u.info;
    }
};

namespace {

std::string httpReply(const std::string &status, const std::string &body) {
    // The length is taken from the string, so an empty body sends 0 and embedded zero bytes are
    // counted.
    return "HTTP/1.1 " + status + "\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string readFile(const std::string &path) {
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class updaterTest : public webClientTest {
protected:
    void SetUp() override {
        webClientTest::SetUp();
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        m_oldDir = cwd;
        // The tests look for the package in dir, so this must happen before an updater writes
        // anything.
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        // The process leaves the folder before the dir member is destroyed, which happens after
        // TearDown.
        EXPECT_EQ(::chdir(m_oldDir.c_str()), 0);
        webClientTest::TearDown();
    }
    std::string package() const { return dir.at("qv_serv_update.tar.gz"); }
    // One GET on the updater, driven until the updater's queue is empty.
    void fetch(sliceDriver &d) {
        updater &u = *d.as<updater>();
        u.queueRequest(get(server.port(), "/package"));
        // A failed assertion here returns from fetch() only; the calling test goes on.
        ASSERT_TRUE(runUntil(d, [&] { return u.queueSize() == 0; }));
    }

    testKit::tempDir dir;
    fakeHttpServer server;
    std::string m_oldDir;
};

TEST_F(updaterTest, EveryReplyBodyBecomesThePackageFile) {
    sliceDriver d(new updater);
    updater &u = *d.as<updater>();
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after "PK".
    const std::string first = std::string("PK\0\x01 package bytes", 18);
    server.script(httpReply("200 OK", first));
    const uint64_t counted = bandWidth::getAmount(bandWidth::PRIVATE_WEB);
    fetch(d);
    EXPECT_EQ(readFile(package()), first);
    EXPECT_TRUE(log.contains("INFO [UPDATER] Downloaded update package [18 bytes]"));
    EXPECT_TRUE(updaterTestAccess::info(u).packageDownloaded);
    // The counter is static, so only its growth is compared: 18 + 14 + 2 + 2 = 36 bytes, more than
    // the body alone.
    EXPECT_EQ(bandWidth::getAmount(bandWidth::PRIVATE_WEB) - counted,
              first.size() + std::string("content-length").size() + 2 + 2);
    struct stat st {};
    ASSERT_EQ(::stat(package().c_str(), &st), 0);
    // No bit outside 0640 may be set: 0600 passes, while 0644 leaves 0004 and fails. Fewer bits
    // are accepted because the umask may clear some.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);

    // A shorter body shows that the old content goes: overwriting in place would leave 13 of the
    // 18 earlier bytes after "short".
    server.script(httpReply("200 OK", "short"));
    fetch(d);
    EXPECT_EQ(readFile(package()), "short");
    server.script(httpReply("200 OK", ""));
    fetch(d);
    EXPECT_EQ(readFile(package()), "");
    EXPECT_TRUE(log.contains("INFO [UPDATER] Downloaded update package [0 bytes]"));
}

TEST_F(updaterTest, ALinkOrAFolderInThePackagesPlaceIsNotFollowed) {
    struct Case {
        const char *what;
        bool link;
        int error;
    };
    const Case cases[] = {{"link", true, ELOOP}, {"folder", false, EISDIR}};
    // The cleanup clears what the previous case left: unlink removes a link and rmdir a folder,
    // and the call that does not fit fails harmlessly.
    for (const Case &c : cases) {
        ::unlink(package().c_str());
        ::rmdir(package().c_str());
        const std::string target = dir.write("target.txt", "keep me");
        if (c.link)
            ASSERT_EQ(::symlink(target.c_str(), package().c_str()), 0);
        else
            ASSERT_EQ(::mkdir(package().c_str(), 0750), 0);
        sliceDriver d(new updater);
        server.script(httpReply("200 OK", "evil"));
        // Earlier lines are dropped so that the checks below see this case's log only.
        log.take();
        fetch(d);
        EXPECT_TRUE(log.contains("ERROR Error creating file " + std::system_category().message(c.error)))
            << c.what;
        // Had the link been followed, the target would now hold "evil".
        EXPECT_EQ(readFile(target), "keep me") << c.what;
        EXPECT_FALSE(updaterTestAccess::info(*d.as<updater>()).packageDownloaded) << c.what;
        EXPECT_EQ(log.count("[UPDATER] Downloaded update package [4 bytes]"), 0) << c.what;
    }
}

TEST_F(updaterTest, ARefusedReplyWritesNothing) {
    sliceDriver d(new updater);
    // The fixture sets ypmaxretries to 3, so the request uses up one 404 per attempt before it
    // leaves the queue.
    for (int i = 0; i < 3; ++i)
        server.script(httpReply("404 Not Found", "missing"));
    fetch(d);
    // Testing for existence is stricter than readFile(), which could not tell a missing package
    // from an empty one.
    EXPECT_NE(::access(package().c_str(), F_OK), 0);
    for (const std::string &line : log.texts()) {
        EXPECT_EQ(line.find("Downloaded update package"), std::string::npos) << line;
        EXPECT_EQ(line.find("Error creating file"), std::string::npos) << line;
    }
}

TEST_F(updaterTest, StaticOperationsNeedAnUpdater) {
    updater::updateInfo notice;
    notice.newVersionAvailable = true;
    notice.version = "9.9";
    EXPECT_EQ(updater::requestQueueSize(), 0);
    updater::setUpdateInfo(notice); // nothing to copy into
    {
        // No driver steps this updater, so the request queued below stays queued and can be
        // counted.
        updater u;
        // The notice given before this updater existed was not kept for it.
        EXPECT_FALSE(updaterTestAccess::info(u).newVersionAvailable);
        u.queueRequest(get(server.port()));
        EXPECT_EQ(updater::requestQueueSize(), 1);
        updater::setUpdateInfo(notice);
        EXPECT_TRUE(updaterTestAccess::info(u).newVersionAvailable);
        EXPECT_EQ(updaterTestAccess::info(u).version, "9.9");
        EXPECT_EQ(u.name(), "updater");
    }
    // The updater went out of scope with its request still queued, and the static count no longer
    // includes it.
    EXPECT_EQ(updater::requestQueueSize(), 0);
}

} // namespace
