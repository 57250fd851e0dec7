// Messages of the declared application errors, built once at construction.
#include "lumatrove/util/errors.h"

#include <new>
#include <system_error>

#include "lumatrove/util/text.h"

namespace lumatrove {

// The base class is built first, so the message reads the path and reason before they are moved
// into the members.
FileReadError::FileReadError(std::string p, std::string r)
    : LumatroveError("Cannot read " + util::py_repr(p) + ": " + r),
      path(std::move(p)),
      reason(std::move(r)) {}

ExtractionError::ExtractionError(std::string p, std::string h, std::string r)
    : LumatroveError("Extraction failed [" + h + "] " + util::py_repr(p) + ": " + r),
      path(std::move(p)),
      handler(std::move(h)),
      reason(std::move(r)) {}

// With 30 seconds the message starts "Extraction timed out after 30s: " and ends with the quoted
// path.
ExtractionTimeout::ExtractionTimeout(std::string p, std::int64_t secs)
    : LumatroveError("Extraction timed out after " + std::to_string(secs) +
                     "s: " + util::py_repr(p)),
      path(std::move(p)),
      timeout_secs(secs) {}

DriveDisconnectedError::DriveDisconnectedError(std::string m)
    : LumatroveError("Drive disconnected: " + util::py_repr(m)), mount_path(std::move(m)) {}

SourceWriteAttemptError::SourceWriteAttemptError(const std::string& path)
    : LumatroveError("INVARIANT VIOLATION: attempted write to source path " + util::py_repr(path) +
                     ". This is a bug. Source files must never be modified.") {}

FailureInfo describe_failure(const std::exception& failure) noexcept {
  try {
    // Starts from the answer for an unrecognised exception; the branches below change the kind and
    // io but keep the message.
    FailureInfo info{"InternalError", failure.what(), false};
    if (const auto* own = dynamic_cast<const Error*>(&failure)) {
      info.kind = own->kind();
      // Of the application's own errors only these two count as input/output failures; the others,
      // OsError included, leave io false.
      info.io =
          dynamic_cast<const FileReadError*>(own) || dynamic_cast<const FileNotFoundError*>(own);
    } else if (dynamic_cast<const std::system_error*>(&failure)) {
      // std::filesystem::filesystem_error and std::ios_base::failure are system errors too.
      info.kind = kOsErrorKind;
      info.io = true;
    } else if (dynamic_cast<const std::bad_alloc*>(&failure)) {
      info.kind = "MemoryError";
    }
    return info;
  } catch (...) {
    // Copying the texts can itself run out of memory. The empty result needs no allocation, which
    // keeps the noexcept promise.
    return {};
  }
}

FailureInfo describe_failure(const std::exception_ptr& failure) noexcept {
  try {
    // Rethrowing a null exception pointer is undefined behaviour, so null is answered first.
    if (!failure) return {"InternalError", "unknown failure", false};
    // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers below sort it
    // by type.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return describe_failure(e);
  } catch (...) {
    try {
      // Reached for something not derived from std::exception, such as a thrown int.
      return {"InternalError", "unknown failure", false};
    } catch (...) {
      return {};
    }
  }
}

std::string error_kind_name(const std::exception& failure) noexcept {
  return describe_failure(failure).kind;
}

}  // namespace lumatrove
