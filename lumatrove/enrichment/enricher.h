// The enricher contract: one kind of derived fact added to catalogued files, and the outcome
// vocabulary of one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::enrichment {

// One file's outcome; the values are what enrichment_progress.status holds.
enum class EnrichmentStatus { SUCCESS, SKIPPED, FAILED, INELIGIBLE, MISSING_SOURCE };

// "success", "skipped", "failed", "ineligible", "missing_source".
const char* status_value(EnrichmentStatus status) noexcept;
// The status of a stored value; nothing for an unknown one.
std::optional<EnrichmentStatus> parse_status(std::string_view value) noexcept;

struct EnrichmentOutcome {
  EnrichmentStatus status = EnrichmentStatus::SUCCESS;
  std::int64_t file_id = 0;
  // A short note: the error message or the skip reason.
  std::string detail{};

  static EnrichmentOutcome success(std::int64_t file_id, std::string detail = {});
  static EnrichmentOutcome skipped(std::int64_t file_id, std::string detail = {});
  static EnrichmentOutcome failed(std::int64_t file_id, std::string detail = {});
  static EnrichmentOutcome ineligible(std::int64_t file_id, std::string detail = {});
  static EnrichmentOutcome missing_source(std::int64_t file_id, std::string detail = {});
};

// A candidate file as the runner streams it: {"id", "path", "extension", "mime_type", "handler",
// "blake3", "sha256", "size_bytes", "drive_id", "scan_id", "extracted_scan_id"}.
using FileRow = Row;

// The file row's extension, lower-cased; empty when absent.
std::string row_extension(const FileRow& row);

// One enricher. Used from one thread (the runner's); implementations need no locking.
class Enricher {
 public:
  virtual ~Enricher() = default;
  // Lower-case slug, unique and stable: it keys the session and progress rows.
  virtual std::string name() const = 0;
  // One line for help output.
  virtual std::string describe() const = 0;
  // A per-file decision taken without I/O.
  virtual bool is_eligible(const FileRow& row) const = 0;
  // Lower-case extensions with the dot that narrow the candidate query in advance; nothing for no
  // scope (the default). is_eligible still decides per file.
  virtual std::optional<std::vector<std::string>> eligible_extensions() const {
    return std::nullopt;
  }
  // Does the work for one file on the runner's connection. Must not throw, commit or close the
  // connection; may write the tables the enricher owns. A later run may hand it the same file.
  virtual EnrichmentOutcome process_file(db::Connection& conn, const FileRow& row) = 0;
};

}  // namespace lumatrove::enrichment
