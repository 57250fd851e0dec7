// Builders of the four extractor result shapes.
#include "lumatrove/extractors/base.h"

#include <utility>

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

}  // namespace lumatrove::extractors
