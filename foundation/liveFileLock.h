// The advisory lock that tells a running server's live log files from free ones: a server holds an
// exclusive flock on each live log and W3C log file it writes, for as long as it writes it, and a rotation
// hands the lock on to the new live file. Only the lock itself is here; nothing is opened for writing.
#pragma once

#include "foundation/uniString.h"

namespace liveFileLock {

// Takes the lock on the open file; false when another open file (another server) holds it.
bool take(int fd);

// Whether another open file holds the lock on the file at path (no link followed); a missing file, or one
// that cannot be opened, is held by nobody.
bool heldElsewhere(const uniString::utf8 &path);

} // namespace liveFileLock
