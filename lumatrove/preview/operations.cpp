/*
 * Decides which catalog files an operation on previews has to work on, and counts them. A query
 * built for the operation streams files of an eligible status in id order, each row is turned into
 * a record, and classify gives the verdict on it; one path hands on the actionable records, the
 * other tallies the verdicts into an Estimate. The optional prefilter only narrows the query, so
 * its conditions must keep every row that classify would call actionable, and a change to one side
 * needs a matching change to the other. Values are bound by position, so SQL text and params have
 * to grow in step.
 */
#include "lumatrove/preview/operations.h"

#include <algorithm>

#include "lumatrove/imaging/orientation.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/util/text.h"

namespace lumatrove::preview {
namespace {

// The fixed texts of one operation. They point to string literals, so the views returned by the
// accessors below stay valid for the whole run.
struct OperationInfo {
  Operation operation;
  // The name written into payloads and read back by valid_operation, which compares it with
  // lower-cased input, so it has to be lower case.
  const char* value;
  const char* label;
  const char* description;
  // The key that operation_group_label turns into a heading; a key it does not know gives an empty
  // heading.
  const char* group;
};

// The rows must stand in the declaration order of Operation, because info uses the enumerator's
// number as the index. A new enumerator needs a row at the same position and a larger array size.
constexpr std::array<OperationInfo, 6> kOperations = {{
    {Operation::generate_missing, "generate_missing", "Generate missing thumbnails",
     "Creates thumbnails for files that do not have one yet. Safe to re-run; files that already "
     "have one are skipped.",
     "everyday"},
    {Operation::retry_failed, "retry_failed", "Retry failed previews",
     "Re-attempts previews that failed before - useful after granting disk access or installing "
     "a missing tool.",
     "everyday"},
    {Operation::refresh_formats, "refresh_formats", "Refresh previews for selected formats",
     "Regenerates previews for the formats you pick below, replacing the existing ones.",
     "maintenance"},
    {Operation::rebuild_outdated, "rebuild_outdated", "Rebuild outdated previews",
     "Regenerates previews that were made by an older renderer so they match the current output.",
     "maintenance"},
    {Operation::repair_locations, "repair_locations", "Repair file locations",
     "Fixes preview records that point at files which have moved.", "maintenance"},
    {Operation::repair_orientation, "repair_orientation", "Repair image thumbnails",
     "Re-checks image thumbnails for wrong rotation and repairs them. Nothing else is touched: no "
     "rescan, no re-hashing.",
     "maintenance"},
}};

const OperationInfo& info(Operation operation) {
  // For example, rebuild_outdated is the fourth enumerator, number 3, and reads the fourth row.
  // The index is not checked, so the argument has to be a declared enumerator.
  return kOperations[static_cast<std::size_t>(operation)];
}

bool is_exif_capable(std::string_view key) {
  // Comparing a string_view with a C string compares the characters, not the pointers, and is
  // case-sensitive.
  return std::any_of(imaging::kExifCapableFormatKeys.begin(), imaging::kExifCapableFormatKeys.end(),
                     [&](const char* k) { return key == k; });
}

// An empty selection is no selection: every format is in scope.
bool has_selection(const FormatKeys& formats) {
  return formats && !formats->empty();
}

// Applies the rules of one operation, after classify has dealt with support and the format
// selection. The first test that matches names the reason, so their order decides which counter a
// file lands in: under retry_failed, an offline file that never failed is skip_not_failed, while
// an offline file that did fail is skip_offline.
Eligibility classify_by_operation(const PreviewRecord& r, Operation operation) {
  const PreviewState s = r.state;
  switch (operation) {
    case Operation::generate_missing:
      if (s == PreviewState::available || s == PreviewState::outdated) {
        return Eligibility::skip_has_preview;
      }
      if (s == PreviewState::failed) return Eligibility::skip_not_failed;
      if (s == PreviewState::original_offline) return Eligibility::skip_offline;
      return Eligibility::actionable;
    case Operation::retry_failed:
      if (s != PreviewState::failed) return Eligibility::skip_not_failed;
      if (!r.original_online) return Eligibility::skip_offline;
      return Eligibility::actionable;
    case Operation::refresh_formats:
      // Either sign of an absent original is enough, the stored state or the online flag, since a
      // refresh has to read the original again.
      if (s == PreviewState::original_offline || !r.original_online) {
        return Eligibility::skip_offline;
      }
      return Eligibility::actionable;
    case Operation::rebuild_outdated:
      if (s != PreviewState::outdated) {
        // A record that is not outdated is either current or has nothing to rebuild; has_preview
        // tells the two apart.
        return r.has_preview ? Eligibility::skip_current_engine : Eligibility::skip_no_preview;
      }
      if (!r.original_online) return Eligibility::skip_offline;
      return Eligibility::actionable;
    case Operation::repair_locations:
      // The reverse of the other operations: here the files whose original is not online are the
      // work.
      return r.original_online ? Eligibility::skip_online : Eligibility::actionable;
    case Operation::repair_orientation: {
      if (!r.format_key || !is_exif_capable(*r.format_key)) return Eligibility::skip_format;
      if (!r.has_preview) return Eligibility::skip_no_preview;
      // An absent version is passed on as a JSON null instead of being settled here. The prefilter
      // keeps rows with a null version for the same reason, so that this check has the last word.
      const Json version = r.engine_version ? Json(*r.engine_version) : Json(nullptr);
      if (!is_orientation_unverified_version(version)) return Eligibility::skip_current_engine;
      if (!r.original_online) return Eligibility::skip_offline;
      return Eligibility::actionable;
    }
  }
  // Reached only by a value outside the enumeration, as every case above returns.
  return Eligibility::skip_unsupported;
}

// Trim as the registry does for ASCII blanks, then lower-case; empty reads as absent.
std::string normalized_sql(std::string_view column) {
  const std::string c(column);
  // SQLite's TRIM strips only spaces unless told otherwise, so the blanks are listed: the space
  // and codes 9 to 13, tab to carriage return. A tab followed by " IMAGE/JPEG " becomes
  // 'image/jpeg', and a column of blanks becomes NULL. The column name goes into the SQL text as
  // it is, so pass fixed names only, never input.
  return "NULLIF(LOWER(TRIM(" + c + ", ' ' || char(9, 10, 11, 12, 13))), '')";
}

// Builds "expr IN (?, ?)" for two values and appends both to params in that order. The caller must
// place the text after all placeholders already bound. An empty list gives "0", a condition that
// is false for each row.
std::string in_list(const std::string& expr, const std::vector<std::string>& values,
                    db::Params& params) {
  if (values.empty()) return "0";
  std::string sql = expr + " IN (";
  for (std::size_t i = 0; i < values.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(values[i]);
  }
  return sql + ")";
}

// The registry's two-branch lookup over the scope formats as a query condition.
std::string supported_predicate(const std::vector<std::string>& keys, db::Params& params) {
  const auto mimes = mimes_for_keys(keys);
  const auto exts = extensions_for_keys(keys);
  if (mimes.empty() && exts.empty()) return "0";
  const std::string mime = normalized_sql("f.mime_type");
  const std::string ext = normalized_sql("f.extension");
  // The MIME list is bound before the extension list, matching the order of their placeholders. If
  // one list is empty, its branch becomes 0 and the other still works.
  std::string sql = "((" + in_list(mime, mimes, params) + ")";
  // The extension counts only when the MIME type is null or blank. A file typed text/plain with
  // the extension jpg is not matched through its extension.
  sql += " OR (" + mime + " IS NULL AND " + in_list(ext, exts, params) + "))";
  return sql;
}

// The formats the prefilter searches for: the selection, or every registered key without one. The
// list is a copy, so erasing from it leaves the caller's selection intact. For repair_orientation
// a selection without an EXIF-capable key ends up empty, which supported_predicate turns into a
// query with no rows.
std::vector<std::string> scope_keys(Operation operation, const FormatKeys& formats) {
  std::vector<std::string> keys = has_selection(formats) ? *formats : format_keys();
  if (operation == Operation::repair_orientation) {
    std::erase_if(keys, [](const std::string& k) { return !is_exif_capable(k); });
  }
  return keys;
}

// Builds the query text and fills params in placeholder order: statuses, then the drive, MIME
// types, extensions and last the operation's own values. Params should arrive empty, since the
// first placeholder takes the first entry.
std::string candidate_sql(Operation operation, std::optional<std::int64_t> repository_id,
                          const FormatKeys& formats, bool prefilter, db::Params& params) {
  std::string sql = "SELECT " + std::string(kPreviewRowColumns) +
                    ", f.extension AS extension, f.drive_id AS drive_id, "
                    "f.size_bytes AS size_bytes, f.modified_at AS modified_at, f.inode AS inode, "
                    "f.blake3 AS blake3, m.exif_orientation AS exif_orientation, "
                    "m.photo_width AS photo_width, m.photo_height AS photo_height " +
                    std::string(kPreviewRowFrom) + " WHERE f.status IN (?, ?, ?)";
  // The query text above has three placeholders written out, so a change in the number of eligible
  // statuses needs a change there too.
  for (const char* status : kEligibleFileStatuses) params.emplace_back(status);
  if (repository_id) {
    sql += " AND f.drive_id = ?";
    params.emplace_back(*repository_id);
  }
  if (prefilter) {
    sql += " AND " + supported_predicate(scope_keys(operation, formats), params);
    // For a null path the first half is 0, and 0 AND NULL is 0 in SQL, so NOT of this condition is
    // true and generate_missing keeps the row.
    const std::string has_thumb = "(m.thumbnail_path IS NOT NULL AND m.thumbnail_path != '')";
    switch (operation) {
      case Operation::retry_failed:
        sql += " AND " + normalized_sql("ps.state") + " = 'failed'";
        break;
      case Operation::rebuild_outdated:
        // The CASE picks the version to compare with by engine: waveform rows against
        // kWaveformEngineVersion, frame rows against kFrameEngineVersion, all others, a null
        // engine included, against kPreviewEngineVersion. The five values are bound in just that
        // order.
        sql += " AND " + has_thumb +
               " AND ps.engine_version IS NOT NULL AND ps.engine_version < CASE ps.engine"
               " WHEN ? THEN ? WHEN ? THEN ? ELSE ? END";
        params.emplace_back(kEngineFfmpegWaveform);
        params.emplace_back(kWaveformEngineVersion);
        params.emplace_back(kEngineFfmpegFrame);
        params.emplace_back(kFrameEngineVersion);
        params.emplace_back(kPreviewEngineVersion);
        break;
      case Operation::generate_missing:
        sql += " AND NOT " + has_thumb;
        break;
      case Operation::repair_locations:
        // A null connection flag counts as not connected.
        sql += " AND COALESCE(d.is_connected, 0) = 0";
        break;
      case Operation::repair_orientation:
        // A version that does not read as a number counts as unverified.
        sql += " AND " + has_thumb +
               " AND (ps.engine_version IS NULL OR typeof(ps.engine_version) NOT IN "
               "('integer', 'real') OR ps.engine_version < ?)";
        params.emplace_back(kPreviewEngineVersion);
        break;
      // The formats in scope are the only narrowing; offline files still come through and are
      // dropped by classify.
      case Operation::refresh_formats:
        break;
    }
  }
  return sql + " ORDER BY f.id ASC";
}

}  // namespace

std::string_view to_string(Operation operation) {
  return info(operation).value;
}
std::string_view operation_label(Operation operation) {
  return info(operation).label;
}
std::string_view operation_description(Operation operation) {
  return info(operation).description;
}
std::string_view operation_group(Operation operation) {
  return info(operation).group;
}

std::string_view operation_group_label(std::string_view group) {
  if (group == "everyday") return "Everyday";
  if (group == "maintenance") return "Maintenance & repair";
  return "";
}

bool is_format_scoped(Operation operation) {
  return operation == Operation::refresh_formats || operation == Operation::repair_orientation;
}
// Tells callers that a selection is expected, but nothing here enforces it: classify and the query
// treat refresh_formats without a selection as covering every supported format.
bool is_format_required(Operation operation) {
  return operation == Operation::refresh_formats;
}
bool requires_original_online(Operation operation) {
  return operation != Operation::repair_locations;
}

std::string_view to_string(Eligibility eligibility) {
  switch (eligibility) {
    case Eligibility::actionable:
      return "actionable";
    case Eligibility::skip_unsupported:
      return "skip_unsupported";
    case Eligibility::skip_offline:
      return "skip_offline";
    case Eligibility::skip_has_preview:
      return "skip_has_preview";
    case Eligibility::skip_not_failed:
      return "skip_not_failed";
    case Eligibility::skip_current_engine:
      return "skip_current_engine";
    case Eligibility::skip_format:
      return "skip_format";
    case Eligibility::skip_no_preview:
      return "skip_no_preview";
    case Eligibility::skip_online:
      return "skip_online";
  }
  return "skip_unsupported";
}

// Matches the stored names, not the labels: " Retry_Failed " gives retry_failed, while "Retry
// failed previews" gives nothing.
std::optional<Operation> valid_operation(std::string_view name) {
  const std::string value = util::to_lower(util::trim(name));
  if (value.empty()) return std::nullopt;
  for (const auto& op : kOperations) {
    if (value == op.value) return op.operation;
  }
  return std::nullopt;
}

// Support is tested first, then the selection, then the operation's rules, so an unsupported file
// counts as unsupported even when it is also outside the selection. A record without a format key
// is outside any selection. Keys are compared exactly, without trimming or folding case.
Eligibility classify(const PreviewRecord& record, Operation operation, const FormatKeys& formats) {
  if (!record.supported) return Eligibility::skip_unsupported;
  if (has_selection(formats)) {
    const bool in_scope = record.format_key && std::find(formats->begin(), formats->end(),
                                                         *record.format_key) != formats->end();
    if (!in_scope) return Eligibility::skip_format;
  }
  return classify_by_operation(record, operation);
}

void iter_candidate_records(db::Connection& conn, Operation operation,
                            std::optional<std::int64_t> repository_id, const FormatKeys& formats,
                            bool prefilter, const CandidateVisitor& visit) {
  db::Params params;
  const std::string sql = candidate_sql(operation, repository_id, formats, prefilter, params);
  // The visitor runs inside for_each, one row at a time, and no list of rows is built here. An
  // exception it throws is not caught here.
  conn.for_each(sql, params, [&](const Row& row) { visit(row, record_from_row(row)); });
}

void iter_actionable(db::Connection& conn, Operation operation,
                     std::optional<std::int64_t> repository_id, const FormatKeys& formats,
                     bool prefilter, const CandidateVisitor& visit) {
  // The verdict is checked again even with the prefilter on, since the query may return rows that
  // do not qualify, such as offline files for refresh_formats.
  iter_candidate_records(conn, operation, repository_id, formats, prefilter,
                         [&](const Row& row, const PreviewRecord& record) {
                           if (classify(record, operation, formats) == Eligibility::actionable) {
                             visit(row, record);
                           }
                         });
}

Json Estimate::to_payload() const {
  Json out = Json::object();
  out["operation"] = operation;
  const auto op = valid_operation(operation);
  // The operation is stored as text and may be set to anything; a name that valid_operation does
  // not know serves as its own label.
  out["operation_label"] = op ? std::string(operation_label(*op)) : operation;
  out["repository_id"] = repository_id ? Json(*repository_id) : Json(nullptr);
  out["formats"] = formats;
  out["actionable"] = actionable;
  out["offline"] = offline;
  out["unsupported"] = unsupported;
  out["already_current"] = already_current;
  out["not_failed"] = not_failed;
  out["out_of_format_scope"] = out_of_format_scope;
  out["requires_original_online"] = requires_original_online;
  out["stages_not_run"] = stages_not_run;
  out["summary"] = summary();
  return out;
}

std::string Estimate::summary() const {
  // With nothing actionable the offline count is left out: 0 actionable and 5 offline gives only
  // this sentence, while 1 and 2 give "1 file qualifies; 2 skipped because the original drive is
  // offline".
  if (actionable <= 0) return "No files currently need this repair.";
  std::string line =
      actionable == 1 ? "1 file qualifies" : util::thousands(actionable) + " files qualify";
  if (offline > 0) {
    line += "; " + util::thousands(offline) + " skipped because the original drive is offline";
  }
  return line;
}

Estimate estimate(db::Connection& conn, Operation operation,
                  std::optional<std::int64_t> repository_id, const FormatKeys& formats) {
  Estimate est;
  est.operation = std::string(to_string(operation));
  est.repository_id = repository_id;
  est.formats = formats ? *formats : std::vector<std::string>{};
  est.requires_original_online = requires_original_online(operation);
  // The prefilter is off because the skipped files have to be counted too, and it would drop them
  // in the query. Each candidate raises exactly one counter, so the six counters add up to the
  // number of rows read.
  iter_candidate_records(conn, operation, repository_id, formats, false,
                         [&](const Row&, const PreviewRecord& record) {
                           switch (classify(record, operation, formats)) {
                             case Eligibility::actionable:
                               ++est.actionable;
                               break;
                             case Eligibility::skip_offline:
                               ++est.offline;
                               break;
                             case Eligibility::skip_unsupported:
                               ++est.unsupported;
                               break;
                             // Four verdicts share one counter, so already_current also includes
                             // files with no preview to rebuild and, for repair_locations, files
                             // whose original is online.
                             case Eligibility::skip_has_preview:
                             case Eligibility::skip_current_engine:
                             case Eligibility::skip_no_preview:
                             case Eligibility::skip_online:
                               ++est.already_current;
                               break;
                             case Eligibility::skip_not_failed:
                               ++est.not_failed;
                               break;
                             case Eligibility::skip_format:
                               ++est.out_of_format_scope;
                               break;
                           }
                         });
  return est;
}

std::string format_predicate_sql(const std::vector<std::string>& keys, db::Params& params) {
  return supported_predicate(keys, params);
}

}  // namespace lumatrove::preview
