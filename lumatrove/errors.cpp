// Messages of the declared application errors, built once at construction.
#include "lumatrove/errors.h"

#include "lumatrove/util/text.h"

namespace lumatrove {

// Builds the full message of each error from the constructor's arguments, then moves those
// arguments into fields, where there are any, so a handler can read the parts without parsing
// text. The base class is initialised before the members, so the message is composed while the
// parameters still hold their values.
FileReadError::FileReadError(std::string p, std::string r)
    : LumatroveError("Cannot read " + util::py_repr(p) + ": " + r),
      path(std::move(p)),
      reason(std::move(r)) {}

ExtractionError::ExtractionError(std::string p, std::string h, std::string r)
    : LumatroveError("Extraction failed [" + h + "] " + util::py_repr(p) + ": " + r),
      path(std::move(p)),
      handler(std::move(h)),
      reason(std::move(r)) {}

ExtractionTimeout::ExtractionTimeout(std::string p, std::int64_t secs)
    : LumatroveError("Extraction timed out after " + std::to_string(secs) + "s: " + util::py_repr(p)),
      path(std::move(p)),
      timeout_secs(secs) {}

DriveDisconnectedError::DriveDisconnectedError(std::string m)
    : LumatroveError("Drive disconnected: " + util::py_repr(m)), mount_path(std::move(m)) {}

// The path goes into the message alone; this constructor sets no field from it.
SourceWriteAttemptError::SourceWriteAttemptError(const std::string& path)
    : LumatroveError("INVARIANT VIOLATION: attempted write to source path " + util::py_repr(path) +
                     ". This is a bug. Source files must never be modified.") {}

}  // namespace lumatrove
