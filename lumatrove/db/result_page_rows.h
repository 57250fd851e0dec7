// The catalog rows behind a page of results: one batched read per page gives everything its rows
// show and explain (file, drive, metadata, preview state and the explanation texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// Ids bound per statement: well below SQLite's host-parameter limit, whatever the page size.
inline constexpr std::size_t RESULT_ROWS_ID_CHUNK = 500;

// What a read takes besides the file, its drive and the class columns.
struct ResultRowParts {
  bool explanation_texts = false;  // title, author, extracted text (capped), tags, members...
  std::size_t text_cap = 20000;    // characters of extracted text read per file
};

// File id -> one row per file found, with the members
//   file_id, path, filename, extension, mime_type, size_bytes, duplicate_group_id,
//   drive_row (the drive's id, null without a drive row), repo_display_name, repo_root_path,
//   repo_location, drive_connected, drive_last_seen,
//   thumbnail_path, photo_width, photo_height, video_width, video_height, duration_secs,
//   pdf_page_count, camera_make, camera_model, pdf_classification, insight_source,
//   preview_state, preview_engine, preview_engine_version, preview_error_category,
//   preview_error_message, preview_attempted_at, preview_retry_count,
// and with `parts.explanation_texts` also title, author, extracted_text (its first `text_cap`
// characters, "" when missing), gps_location, track_title, track_artist, track_album,
// track_genre, archive_member_list, insight_text. Every join is optional. Reads in chunks of
// RESULT_ROWS_ID_CHUNK ids; an older catalog without the preview-state table or the newer
// metadata columns is read through plainer forms, whose missing members are absent. Repeated
// ids are read once. Read only; throws SqliteError only when even the plainest form fails.
std::map<std::int64_t, Row> read_result_rows(Connection& conn,
                                             const std::vector<std::int64_t>& file_ids,
                                             const ResultRowParts& parts = {});

// "ONLINE" when the drive is recorded as connected; else "OFFLINE" when it was seen before; else
// (also without a drive row) "ONLINE" when `path` is not empty and exists here; else "MISSING".
// Touches the file system only in the last case.
std::string file_availability(std::optional<bool> drive_connected, bool drive_seen_before,
                              std::string_view path);

// A file's preview state as a result shows it.
struct ResultPreviewStatus {
  std::optional<std::string> engine;
  std::optional<std::int64_t> engine_version;
  std::optional<std::string> error_category;
  std::optional<std::string> error_message;
  std::optional<std::string> attempted_at;
  std::int64_t retry_count = 0;
  std::string state;
};

// The facts a result row shows of one file, from its row of read_result_rows.
struct ResultFacts {
  std::int64_t file_id = 0;
  std::string file_path;  // "" when the catalog has none
  std::optional<std::string> mime_type{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::string> repo_display_name{};  // the three drive members: nothing without a
  std::optional<std::string> repo_root_path{};     // drive row
  std::optional<std::string> repo_location{};
  bool has_preview = false;  // a non-empty thumbnail path
  // Photo size when both are non-zero, else video size, else nothing; whole numbers.
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::optional<std::int64_t> duration_secs{};          // whole seconds; nothing for none or 0
  std::optional<std::int64_t> page_count{};             // nothing for none or 0
  std::optional<ResultPreviewStatus> preview_status{};  // only with a non-empty state
  std::string repository_status;
};

// The facts of one row of read_result_rows; works out its availability. Never throws.
ResultFacts result_facts_of(const Row& row);

// File id -> the facts of each file found: result_facts_of its read_result_rows row (without
// the explanation texts), read without building those rows. Throws as read_result_rows does.
std::map<std::int64_t, ResultFacts> read_result_facts(Connection& conn,
                                                     const std::vector<std::int64_t>& file_ids);

}  // namespace lumatrove::db
