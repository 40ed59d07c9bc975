// The hand-over of a lost source's stream to its backup source. The relay side, built above sources/,
// installs the starter (a protocol_backup scheduled on a worker); until one is installed no backup can start,
// and a source that leaves takes the ordinary disconnect path.
#pragma once

#include "config/config.h"
#include "foundation/uniString.h"

namespace backupSourceStarter {

// Starts a backup source for the stream of the record, feeding bitsPerSecond of contentType.
using starter_t = void (*)(const config::streamConfig &record, int bitsPerSecond,
                           const uniString::utf8 &contentType);

// Null removes the starter.
void install(starter_t starter) noexcept;
bool available() noexcept;

} // namespace backupSourceStarter

// False, and nothing started, while no starter is installed.
bool startBackupSource(const config::streamConfig &record, int bitsPerSecond,
                       const uniString::utf8 &contentType);
