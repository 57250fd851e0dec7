// Preview operations: the classification that decides whether a file is work for an operation,
// the candidate query that narrows the catalog to it, and the estimate shown before a job starts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/preview/state.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::preview {

// Declaration order; the page shows kOperationOrder.
enum class Operation {
  generate_missing,
  retry_failed,
  refresh_formats,
  rebuild_outdated,
  repair_locations,
  repair_orientation,
};
inline constexpr std::array<Operation, 6> kOperationOrder = {
    Operation::generate_missing, Operation::retry_failed,     Operation::rebuild_outdated,
    Operation::refresh_formats,  Operation::repair_locations, Operation::repair_orientation};

std::string_view to_string(Operation operation);
// OPERATION_LABELS, OPERATION_DESCRIPTIONS and OPERATION_GROUPS of one operation.
std::string_view operation_label(Operation operation);
std::string_view operation_description(Operation operation);
std::string_view operation_group(Operation operation);  // "everyday" or "maintenance"
// OPERATION_GROUP_LABELS: "Everyday", "Maintenance & repair"; empty for another group.
std::string_view operation_group_label(std::string_view group);
// FORMAT_SCOPED_OPERATIONS, FORMAT_REQUIRED_OPERATIONS and REQUIRES_ORIGINAL_ONLINE.
bool is_format_scoped(Operation operation);
bool is_format_required(Operation operation);
bool requires_original_online(Operation operation);

inline constexpr std::array<const char*, 5> kStagesNotRun = {
    "hashing", "OCR", "vision embeddings", "text extraction", "duplicate detection"};
inline constexpr std::array<const char*, 3> kEligibleFileStatuses = {"extracted", "skipped",
                                                                     "unsupported"};

enum class Eligibility {
  actionable,
  skip_unsupported,
  skip_offline,
  skip_has_preview,
  skip_not_failed,
  skip_current_engine,
  skip_format,
  skip_no_preview,
  skip_online,
};
std::string_view to_string(Eligibility eligibility);

// The operation named `name` (trimmed, lower-cased), or nothing.
std::optional<Operation> valid_operation(std::string_view name);

// Absent or empty: every format.
using FormatKeys = std::optional<std::vector<std::string>>;

// Whether one file is work for the operation; pure.
Eligibility classify(const PreviewRecord& record, Operation operation,
                     const FormatKeys& formats = std::nullopt);

// Called with each candidate row (the joined row plus "extension", "drive_id", "size_bytes",
// "modified_at", "inode", "blake3", "exif_orientation", "photo_width", "photo_height") and its
// record.
using CandidateVisitor = std::function<void(const Row& row, const PreviewRecord& record)>;

// Streams the candidates in ascending file id: files of an eligible status (on the drive when
// given); with `prefilter`, only rows that can be actionable (the actionable set is the same
// either way). Read-only; throws SqliteError.
void iter_candidate_records(db::Connection& conn, Operation operation,
                            std::optional<std::int64_t> repository_id, const FormatKeys& formats,
                            bool prefilter, const CandidateVisitor& visit);
// As above, only the candidates that classify calls actionable.
void iter_actionable(db::Connection& conn, Operation operation,
                     std::optional<std::int64_t> repository_id, const FormatKeys& formats,
                     bool prefilter, const CandidateVisitor& visit);

// A query condition over a files table aliased "f": the file's trimmed, lower-cased MIME type is
// one of the formats' types, or, when it has none (empty counts as none), its extension is one of
// theirs. Appends the values to bind to `params`; no key gives a condition that is never true.
std::string format_predicate_sql(const std::vector<std::string>& keys, db::Params& params);

// What an operation would do over its scope.
struct Estimate {
  std::string operation;
  std::optional<std::int64_t> repository_id{};
  std::vector<std::string> formats{};
  std::int64_t actionable = 0;
  std::int64_t offline = 0;
  std::int64_t unsupported = 0;
  std::int64_t already_current = 0;
  std::int64_t not_failed = 0;
  std::int64_t out_of_format_scope = 0;
  bool requires_original_online = true;
  std::vector<std::string> stages_not_run{kStagesNotRun.begin(), kStagesNotRun.end()};

  Json to_payload() const;
  // "1 file qualifies", "14,218 files qualify; 3 skipped because the original drive is offline",
  // or "No files currently need this repair."
  std::string summary() const;
};

// Classifies every file of the scope (no prefilter) and counts the verdicts. Reads only catalog
// columns; throws SqliteError.
Estimate estimate(db::Connection& conn, Operation operation,
                  std::optional<std::int64_t> repository_id = std::nullopt,
                  const FormatKeys& formats = std::nullopt);

}  // namespace lumatrove::preview
