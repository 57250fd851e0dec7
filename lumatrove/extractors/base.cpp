// Builders of the four extractor result shapes, and the guard that answers a raised failure.
#include "lumatrove/extractors/base.h"

#include <optional>
#include <system_error>
#include <utility>

#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"

namespace lumatrove::extractors {

namespace {

// The logger is built on the first call. If building it throws, the static stays unset and a later
// call tries again, which is why failed_result_for makes its first call inside a try block.
const logging::Logger& base_log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.base");
  return logger;
}

// The operating-system error number behind `failure`, when it is one.
std::optional<int> os_error_of(const std::exception_ptr& failure) noexcept {
  if (!failure) return std::nullopt;
  try {
    // An exception_ptr cannot be inspected directly, so it is rethrown here and sorted by the
    // catch clauses.
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    const std::error_category& category = e.code().category();
    // Other categories number their errors independently. A stream failure carries value 1 in the
    // iostream category, for instance, and would be reported as the unrelated system error 1
    // without this test.
    if (category == std::generic_category() || category == std::system_category()) {
      return e.code().value();
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;  // any other kind keeps the message it was described with
  }
}

// Fills only what the four shapes share. The error, error_type, metadata and unsupported members
// keep their defaults, so each builder sets just the ones that mark its shape.
models::ExtractResult shape(const models::HashedRecord& rec, bool success,
                            std::int64_t duration_ms) {
  models::ExtractResult r;
  r.file_id = rec.file_id;
  r.handler = rec.handler;
  r.success = success;
  r.duration_ms = duration_ms;
  return r;
}

}  // namespace

models::ExtractResult extracted_result(const models::HashedRecord& rec,
                                       models::FileMetadata metadata, std::int64_t duration_ms) {
  models::ExtractResult r = shape(rec, true, duration_ms);
  r.metadata = std::move(metadata);
  return r;
}

models::ExtractResult skipped_result(const models::HashedRecord& rec, std::string reason,
                                     std::string classification, std::int64_t duration_ms) {
  // A skip counts as success, so callers must look at error or error_type to tell it from an
  // extraction.
  models::ExtractResult r = shape(rec, true, duration_ms);
  r.error = std::move(reason);
  r.error_type = std::move(classification);
  return r;
}

models::ExtractResult unsupported_result(const models::HashedRecord& rec,
                                         std::int64_t duration_ms) {
  models::ExtractResult r = shape(rec, true, duration_ms);
  r.unsupported = true;
  return r;
}

models::ExtractResult failed_result(const models::HashedRecord& rec, std::string message,
                                    std::string error_type, std::int64_t duration_ms) {
  models::ExtractResult r = shape(rec, false, duration_ms);
  r.error = std::move(message);
  r.error_type = std::move(error_type);
  return r;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

util::FileDescriptor open_record_file(const models::HashedRecord& rec) {
  util::FileDescriptor fd = util::open_regular_file(rec.path);
  // A recorded size of zero or less turns the comparison off, so growth of a file that was empty
  // when hashed is not logged.
  if (rec.size_bytes > 0) {
    // The size comes from the open descriptor, so it describes the file that will be read even if
    // the path is replaced meanwhile. A mismatch does not stop the read.
    const std::int64_t size = fd.size();
    if (size != rec.size_bytes) {
      base_log().info(rec.path + " is " + std::to_string(size) + " bytes, not the " +
                      std::to_string(rec.size_bytes) + " it had when hashed");
    }
  }
  return fd;
}

models::ExtractResult failed_result_for(const models::HashedRecord& rec,
                                        const std::exception_ptr& failure,
                                        std::chrono::steady_clock::time_point start) noexcept {
  FailureInfo info = describe_failure(failure);
  // Taken inside the guard: making the logger may fail for the same want of memory.
  const logging::Logger* logger = nullptr;
  try {
    logger = &base_log();
    // Only the message is replaced for a system error; the kind from describe_failure stays.
    if (const std::optional<int> err = os_error_of(failure)) {
      info.message = os_error_message(*err, rec.path);
    }
    // The line must be logged before the return below, which moves the message and kind out of
    // `info`.
    logger->warning(rec.handler + " extractor failed on " + rec.path + ": " + info.kind + ": " +
                    info.message);
    return failed_result(rec, std::move(info.message), std::move(info.kind), elapsed_ms(start));
  } catch (...) {
    // Out of memory while building the answer: the shape alone.
    if (logger) {
      util::log_swallowed_failure(*logger, "extractor failure answer",
                                  "the bare shape is answered");
    }
    // Message, error_type and duration are given up here, so readers of a failed result must
    // accept an empty error.
    models::ExtractResult r = shape(rec, false, 0);
    return r;
  }
}

}  // namespace lumatrove::extractors
