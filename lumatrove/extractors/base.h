// The extractor contract: one extract() call per file answering one of four result shapes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::extractors {

// The three Office Open XML types read by the office document extractor.
inline constexpr std::array<const char*, 3> kOfficeDocumentMimes = {
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
};

// The 26 document types read as text by the text document extractor.
inline constexpr std::array<const char*, 26> kTextDocumentMimes = {
    "text/plain",
    "text/markdown",
    "text/x-rst",
    "text/csv",
    "text/tab-separated-values",
    "text/html",
    "text/xml",
    "application/xml",
    "text/yaml",
    "application/json",
    "application/toml",
    "text/css",
    "text/javascript",
    "text/x-python",
    "text/x-shellscript",
    "text/x-ruby",
    "text/x-java-source",
    "text/x-csrc",
    "text/x-c++src",
    "text/x-chdr",
    "text/x-go",
    "text/x-rustsrc",
    "text/x-swift",
    "text/x-kotlin",
    "text/x-r",
    "text/x-tex",
};

// What every extractor implements. Implementations are stateless, so one instance serves every
// file of a scan; extract() is const and may be called from any one thread at a time.
class BaseExtractor {
 public:
  virtual ~BaseExtractor() = default;

  // The file's result in one of the four shapes below. `config` may be absent. Never throws by
  // contract: failures are answered as the failed shape (callers still guard the call).
  virtual models::ExtractResult extract(const models::HashedRecord& rec,
                                        const models::ScanConfig* config) const = 0;
};

// Extracted: success, no error, `metadata` as found (possibly empty).
models::ExtractResult extracted_result(const models::HashedRecord& rec,
                                       models::FileMetadata metadata, std::int64_t duration_ms = 0);

// Skipped for safety (images only): success, the one-sentence reason as error, an image-safety
// classification as error_type, no metadata.
models::ExtractResult skipped_result(const models::HashedRecord& rec, std::string reason,
                                     std::string classification, std::int64_t duration_ms = 0);

// Unsupported: success and unsupported, no error, no metadata.
models::ExtractResult unsupported_result(const models::HashedRecord& rec,
                                         std::int64_t duration_ms = 0);

// Failed: not a success, the failure's message as error and its kind ("OSError" when the file
// could not be opened or read) as error_type, no metadata.
models::ExtractResult failed_result(const models::HashedRecord& rec, std::string message,
                                    std::string error_type, std::int64_t duration_ms = 0);

// Whole milliseconds on the monotonic clock since `start`, fractions dropped.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The record's file opened through util::open_regular_file: never blocking, regular files only.
// A size other than the record's (the file changed since it was hashed) is logged; readers bound
// what they read themselves. Throws std::system_error (EINVAL for anything but a regular file).
util::FileDescriptor open_record_file(const models::HashedRecord& rec);

// The failed result for a failure raised while extracting `rec`: its kind through
// describe_failure; a system error's message in the system's form for `rec.path`. Logs one line.
// Never throws.
models::ExtractResult failed_result_for(const models::HashedRecord& rec,
                                        const std::exception_ptr& failure,
                                        std::chrono::steady_clock::time_point start) noexcept;

// Answers fn(), or the failed result for whatever fn() raises. Never throws.
template <typename Fn>
models::ExtractResult run_guarded(const models::HashedRecord& rec,
                                  std::chrono::steady_clock::time_point start, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    return failed_result_for(rec, std::current_exception(), start);
  }
}

}  // namespace lumatrove::extractors
