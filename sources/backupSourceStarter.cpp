// Storage of the backup-source starter; one atomic pointer, read by every source that loses its encoder.
#include "sources/backupSourceStarter.h"

#include <atomic>

namespace {
std::atomic<backupSourceStarter::starter_t> installedStarter{nullptr};
}

namespace backupSourceStarter {

void install(starter_t starter) noexcept { installedStarter.store(starter); }

bool available() noexcept { return installedStarter.load() != nullptr; }

} // namespace backupSourceStarter

bool startBackupSource(const config::streamConfig &record, int bitsPerSecond,
                       const uniString::utf8 &contentType) {
    const backupSourceStarter::starter_t starter = installedStarter.load();
    if (!starter)
        return false;
    starter(record, bitsPerSecond, contentType);
    return true;
}
