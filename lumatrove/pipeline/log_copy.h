// Copying the scan's write-ahead log into the catalog file from a connection of its own, and
// keeping that log from growing without bound while the scan writes without pause.
#pragma once

#include <cstdint>

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::pipeline {

class LockedDb;

// What one copy found: frames in the log, frames now in the catalog file, and whether another
// copy held the log so that this one copied nothing.
struct LogCopy {
  std::int64_t log_frames = 0;
  std::int64_t copied_frames = 0;
  bool busy = false;
};

// Once the log holds this many frames, the next copy is finished under the scan's lock.
inline constexpr std::int64_t kLogRestartFrames = 65536;

// A passive copy on `copier`: never waits for the scan's writes and copies what is committed.
// Throws SqliteError.
LogCopy copy_log(db::Connection& copier);

// Commits the scan's open transaction and copies the rest of the log while holding the scan's
// lock, so that nothing is appended meanwhile. With the log copied to its end, the scan's next
// write starts the log over from its beginning. A passive copy alone always ends behind a writer
// that never pauses, and the log then grows by everything the scan writes. Readers holding an
// older snapshot can still keep part of the log uncopied; a later call finishes it. Throws
// SqliteError.
LogCopy copy_log_to_end(LockedDb& db, db::Connection& copier);

}  // namespace lumatrove::pipeline
