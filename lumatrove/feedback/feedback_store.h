// The relevance feedback store: the user's judgements of search results, one per normalised
// query, file and ranking mode, in a SQLite file of its own. Capture only: nothing reads them
// back into search.
//
// Judgements name catalog file ids, and the store outlives a catalog switch, so every row records
// the catalog it was made under; keyed lookups see only the caller's catalog.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::feedback {

inline constexpr std::array<const char*, 5> kValidLabels = {"correct", "useful", "not_useful",
                                                            "wrong_modality", "wrong_file"};
// The export columns in order.
inline constexpr std::array<const char*, 13> kExportColumns = {
    "id",        "created_at",   "query",         "normalized_query", "file_id",
    "file_path", "ranking_mode", "original_rank", "adjusted_rank",    "label",
    "note",      "suite_name",   "case_id"};

// An open store and the identity of the caller's catalog (see collections::CollectionStore).
class FeedbackStore {
 public:
  FeedbackStore(db::Connection conn, std::string catalog)
      : conn_(std::move(conn)), catalog_(std::move(catalog)) {}
  db::Connection& conn() { return conn_; }
  const std::string& catalog() const { return catalog_; }

 private:
  db::Connection conn_;
  std::string catalog_;
};

struct FeedbackRecord {
  std::int64_t id = 0;
  std::string created_at;
  std::string query;
  std::string normalized_query;
  std::int64_t file_id = 0;
  std::optional<std::string> file_path;
  std::string ranking_mode;
  std::optional<std::int64_t> original_rank;
  std::optional<std::int64_t> adjusted_rank;
  std::string label;
  std::optional<std::string> note;
  std::optional<std::string> suite_name;
  std::optional<std::string> case_id;
  // Not exported: the catalog the judgement was made under.
  std::string catalog;

  // The export columns in order.
  Json to_json() const;
};

struct FeedbackInput {
  std::optional<std::string> query;
  Json file_id;  // a whole number or a digit text
  Json label;    // a text naming one of kValidLabels in any case, white space around it allowed
  std::string ranking_mode = "classic";
  std::optional<std::string> file_path;
  std::optional<std::int64_t> original_rank;
  std::optional<std::int64_t> adjusted_rank;
  std::optional<std::string> note;
  std::optional<std::string> suite_name;
  std::optional<std::string> case_id;
  std::optional<std::string> created_at;  // absent: now
};

struct RecordOutcome {
  std::int64_t id = 0;
  bool created = false;  // false when an earlier judgement of the key was replaced
};

struct QueryCount {
  std::string normalized_query;
  std::string query;  // the greatest of the group's query texts
  std::int64_t count = 0;
};

struct FeedbackSummary {
  std::int64_t total = 0;
  std::array<std::int64_t, kValidLabels.size()> by_label{};
  std::vector<QueryCount> by_query;
  // {"total", "by_label": {label: count, in label order}, "by_query": [{"normalized_query",
  // "query", "count"}]}.
  Json to_json() const;
};

// `path` unchanged when given, else ~/.lumatrove/relevance_feedback.db (fixed). Never throws.
std::string resolve_feedback_db_path(const std::optional<std::string>& path = std::nullopt);

// Opens (creating the folder, the file and its table when missing) the store with a busy
// time-out, and restricts the file to its owner (a refusal is ignored). Throws SqliteError.
FeedbackStore open_feedback_db(const std::filesystem::path& path, std::string catalog);

// True when `label` is a text whose trimmed, lower-cased form is a valid label. Pure.
bool is_valid_label(const Json& label);
// That form. Throws ValueError "Feedback label must be a string, got <type>." or "Unknown
// feedback label '<label>'. Valid labels: correct, useful, not_useful, wrong_modality,
// wrong_file.". Pure.
std::string normalize_label(const Json& label);
// Lower-cased, white space runs collapsed to single blanks and trimmed; "" for nothing. Pure.
std::string normalize_feedback_query(const std::optional<std::string>& query);

// Records the judgement for the caller's catalog: a key already judged is replaced in one
// statement (so two racing first submissions both succeed, the later one winning), keeping its
// id. Commits. Throws ValueError for a bad label or "file_id must be an integer, got <value>."
// (nothing written), SqliteError.
RecordOutcome record_feedback(FeedbackStore& store, const FeedbackInput& input);

// Read only; each throws SqliteError.
std::optional<FeedbackRecord> get_feedback_by_id(FeedbackStore& store, std::int64_t id);
// The caller's catalog's judgements of the normalised query (narrowed to the file and the mode
// when given), newest first.
std::vector<FeedbackRecord> get_feedback_for_query(
    FeedbackStore& store, const std::optional<std::string>& query,
    std::optional<std::int64_t> file_id = std::nullopt,
    const std::optional<std::string>& ranking_mode = std::nullopt);
// The first of those for the file, or nothing.
std::optional<FeedbackRecord> get_feedback_status(
    FeedbackStore& store, const std::optional<std::string>& query, std::int64_t file_id,
    const std::optional<std::string>& ranking_mode = std::nullopt);
// Rows of every catalog, newest first, at most `limit`; with a label, only that label (its
// normalised form, so "Correct" finds "correct"; an invalid label throws ValueError).
std::vector<FeedbackRecord> get_recent_feedback(FeedbackStore& store, std::int64_t limit = 50,
                                                const std::optional<Json>& label = std::nullopt);
// Rows of every catalog, oldest first; with a label as get_recent_feedback.
std::vector<FeedbackRecord> get_all_feedback(FeedbackStore& store,
                                             const std::optional<Json>& label = std::nullopt);
FeedbackSummary get_feedback_summary(FeedbackStore& store);

// The records as export mappings.
Json feedback_rows_to_dicts(const std::vector<FeedbackRecord>& rows);
// The header of kExportColumns and one line per record, nulls empty, fields quoted only when
// needed, every line ended by CR LF. Pure.
std::string feedback_to_csv(const std::vector<FeedbackRecord>& rows);

}  // namespace lumatrove::feedback
