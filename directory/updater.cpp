// updater: the object and its singleton pointer, its two web client hooks and the package file they write.
// The file is made as the logs are (no link followed, 0640, truncated only once known to be a regular
// file); nothing here opens, unpacks or runs it afterwards.
#include "directory/updater.h"

#include "config/config.h"
#include "foundation/bandWidth.h"
#include "foundation/fileUtil.h"
#include "foundation/logSafeText.h"
#include "foundation/systemLogger.h"
#include "service/threadedRunner.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

using uniString::utf8;

// Built before the service starts, so the static operations find a lock even before the updater exists.
KTQ_namespace::mutex updater::instanceLock;
updater *updater::instance = nullptr;

namespace {
// The largest package the updater takes in.
constexpr std::size_t maxPackageBytes = std::size_t(64) << 20;
} // namespace

updater::updater() : webClient("[UPDATER] ", maxPackageBytes) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    instance = this;
}

updater::~updater() {
    // First, so that no static operation can reach a half-destroyed object.
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (instance == this)
        instance = nullptr;
}

void updater::startUpdater() {
    updater *u = nullptr;
    try {
        u = new updater;
    } catch (const std::exception &e) {
        logError(utf8("[UPDATER] ") + e.what());
        return;
    }
    if (!threadedRunner::schedule(u))
        delete u;
}

int updater::requestQueueSize() {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    return instance ? instance->queueSize() : 0;
}

void updater::setUpdateInfo(const updateInfo &newInfo) {
    std::lock_guard<KTQ_namespace::mutex> g(instanceLock);
    if (!instance)
        return;
    std::lock_guard<KTQ_namespace::mutex> u(instance->updateLock);
    instance->info = newInfo;
}

std::string updater::packageFileName() { return fileUtil::getCurrentDirectory() + "qv_serv_update.tar.gz"; }

void updater::gotResponse(const request &, const response &resp) {
    const bool debug = globalConfig().yp2Debug(); // options before the lock
    std::lock_guard<KTQ_namespace::mutex> g(updateLock);
    if (debug)
        logDebug("[UPDATER] gotResponse\nResponse body=[\n" +
                 logSafeText(std::string(resp.body.begin(), resp.body.end())) + "]\nResponse code=[" +
                 stringUtil::tos(resp.code) + "]");
    countResponseBytes(resp);
    writePackage(resp);
}

void updater::gotFailure(const request &) {
    const bool debug = globalConfig().yp2Debug();
    std::lock_guard<KTQ_namespace::mutex> g(updateLock);
    if (debug)
        logDebug("[UPDATER] gotFailure");
}

void updater::countResponseBytes(const response &resp) {
    uint64_t n = resp.body.size();
    for (const auto &[name, value] : resp.headers)
        n += name.size() + value.size() + 2;
    if (n)
        bandWidth::updateAmount(bandWidth::PRIVATE_WEB, n);
}

void updater::writePackage(const response &resp) {
    // Throws "Could not get current working directory", which fails the request for the web client.
    const std::string fileName = packageFileName();
    const int fd = fileUtil::createLiveFile(fileName);
    if (fd < 0) {
        logError("Error creating file " + std::system_category().message(errno));
        return;
    }
    const std::size_t length = resp.body.size();
    ssize_t written = 0;
    if (length > 0) {
        do
            written = ::write(fd, resp.body.data(), length);
        while (written < 0 && errno == EINTR);
    }
    if (written >= 0 && static_cast<std::size_t>(written) == length) {
        logInfo("[UPDATER] Downloaded update package [" + stringUtil::tos(length) + " bytes]");
        info.packageDownloaded = true;
    } else {
        logInfo("[UPDATER] Error downloading the update package [" + stringUtil::tos(length) + " bytes]");
    }
    ::close(fd);
}
