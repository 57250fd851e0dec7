// Builders of the four extractor result shapes, and the guard that answers a raised failure.
#include "lumatrove/extractors/base.h"

#include <system_error>
#include <utility>

#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/text_utils.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::extractors {

namespace {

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

models::ExtractResult extracted_result(const models::HashedRecord& rec, Row metadata,
                                       std::int64_t duration_ms) {
  models::ExtractResult r = shape(rec, true, duration_ms);
  r.metadata = metadata.is_object() ? std::move(metadata) : Row::object();
  return r;
}

models::ExtractResult skipped_result(const models::HashedRecord& rec, std::string reason,
                                     std::string classification, std::int64_t duration_ms) {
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
  if (rec.size_bytes > 0) {
    const std::int64_t size = fd.size();
    if (size != rec.size_bytes) {
      logging::named_logger("lumatrove.extractors.base")
          .info(rec.path + " is " + std::to_string(size) + " bytes, not the " +
                std::to_string(rec.size_bytes) + " it had when hashed");
    }
  }
  return fd;
}

models::ExtractResult failed_result_for(const models::HashedRecord& rec,
                                        const std::exception_ptr& failure,
                                        std::chrono::steady_clock::time_point start) noexcept {
  FailureInfo info = describe_failure(failure);
  try {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      const std::error_category& category = e.code().category();
      if (category == std::generic_category() || category == std::system_category()) {
        info.message = os_error_message(e.code().value(), rec.path);
      }
    } catch (...) {
    }
    logging::named_logger("lumatrove.extractors.base")
        .warning(rec.handler + " extractor failed on " + rec.path + ": " + info.kind + ": " +
                 info.message);
    return failed_result(rec, std::move(info.message), std::move(info.kind), elapsed_ms(start));
  } catch (...) {
    // Out of memory while building the answer: the shape alone.
    models::ExtractResult r = shape(rec, false, 0);
    return r;
  }
}

}  // namespace lumatrove::extractors
