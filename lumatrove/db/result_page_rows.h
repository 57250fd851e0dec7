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

namespace lumatrove::db {

// Ids bound per statement: well below SQLite's host-parameter limit, whatever the page size.
inline constexpr std::size_t kResultRowsIdChunk = 500;

// What a read takes besides the file, its drive and the class columns.
struct ResultRowParts {
  bool explanation_texts = false;  // title, author, extracted text (capped), tags, members...
  std::size_t text_cap = 20000;    // characters of extracted text read per file
};

// One file of a page of results, with its drive, metadata and preview state. A part the read
// left out (see read_result_rows), and a join that found nothing, leave its members empty.
struct ResultRow {
  std::int64_t file_id = 0;
  std::string path;
  std::string filename;
  std::string extension;
  std::optional<std::string> mime_type{};
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> duplicate_group_id{};
  // The drive: its id is nothing without a drive row.
  std::optional<std::int64_t> drive_row{};
  std::optional<std::string> repo_display_name{};
  std::optional<std::string> repo_root_path{};
  std::optional<std::string> repo_location{};
  std::optional<std::int64_t> drive_connected{};
  std::optional<std::int64_t> drive_last_seen{};
  // The metadata.
  std::optional<std::string> thumbnail_path{};
  std::optional<std::int64_t> photo_width{};
  std::optional<std::int64_t> photo_height{};
  std::optional<std::int64_t> video_width{};
  std::optional<std::int64_t> video_height{};
  std::optional<std::int64_t> duration_secs{};
  std::optional<std::int64_t> pdf_page_count{};
  std::optional<std::string> camera_make{};
  std::optional<std::string> camera_model{};
  std::optional<std::string> pdf_classification{};
  std::optional<std::string> insight_source{};
  // The explanation texts, read only when asked for; extracted_text is its first characters.
  std::optional<std::string> title{};
  std::optional<std::string> author{};
  std::string extracted_text;
  std::optional<std::string> gps_location{};
  std::optional<std::string> track_title{};
  std::optional<std::string> track_artist{};
  std::optional<std::string> track_album{};
  std::optional<std::string> track_genre{};
  std::optional<std::string> archive_member_list{};
  std::optional<std::string> insight_text{};
  // The preview state.
  std::optional<std::string> preview_state{};
  std::optional<std::string> preview_engine{};
  std::optional<std::int64_t> preview_engine_version{};
  std::optional<std::string> preview_error_category{};
  std::optional<std::string> preview_error_message{};
  std::optional<std::string> preview_attempted_at{};
  std::optional<std::int64_t> preview_retry_count{};
};

// File id -> the row of each file found: the file, its drive, the metadata it shows, the preview
// state, and with `parts.explanation_texts` the explanation texts (extracted_text cut to its first
// `text_cap` characters, "" when missing). Every join is optional. Reads in chunks of
// kResultRowsIdChunk ids; an older catalog without the preview-state table or the newer
// metadata columns is read through plainer forms, which leave those members empty. Repeated ids
// are read once. Read only; throws SqliteError only when even the plainest form fails.
std::map<std::int64_t, ResultRow> read_result_rows(Connection& conn,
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
ResultFacts result_facts_of(const ResultRow& row);

// File id -> the facts of each file found: result_facts_of its read_result_rows row (without
// the explanation texts). Throws as read_result_rows does.
std::map<std::int64_t, ResultFacts> read_result_facts(Connection& conn,
                                                     const std::vector<std::int64_t>& file_ids);

}  // namespace lumatrove::db
