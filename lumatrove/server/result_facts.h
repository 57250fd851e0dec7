// The facts shown beside every file listed like a search result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::server {

// Ids bound per statement: well below SQLite's host-parameter limit, whatever the page size.
inline constexpr std::size_t kResultFactsIdChunk = db::kResultRowsIdChunk;

// The content-class rule: a label ("photo", "screenshot", ...) or nothing, from the MIME type, the
// file name and a mapping of camera_make, camera_model, pdf_classification and insight_source.
using ContentClassifier = std::function<std::optional<std::string>(
    const std::optional<std::string>& mime_type, const std::string& filename, const Row& meta)>;

// "ONLINE" when the drive is recorded as connected; else "OFFLINE" when it was seen before; else
// (also without a drive row) "ONLINE" when `path` is not empty and exists here; else "MISSING".
std::string file_availability(std::optional<bool> drive_connected, bool drive_seen_before,
                              std::string_view path);

// Per-file facts by file id: file_id, file_path, mime_type, size_bytes, repo_display_name,
// repo_root_path, repo_location, has_preview, width, height, duration_secs, page_count,
// preview_status (only with a non-empty preview state) and repository_status, in that order. Ids
// without a catalog row are absent. Reads in chunks of kResultFactsIdChunk ids; a catalog
// without the preview-state table or newer metadata columns still gives availability. Never
// throws (a failed read gives an empty mapping); read only.
std::map<std::int64_t, Row> fetch_unified_file_meta(db::Connection& conn,
                                                    const std::vector<std::int64_t>& file_ids);

// The content class of one row of db::read_result_rows by `classify`; nothing without one.
std::optional<std::string> classify_row(const db::ResultRow& row,
                                        const ContentClassifier& classify);

// Content classes of the files that received one, by `classify`. Never throws (a failed read gives
// an empty mapping); read only.
std::map<std::int64_t, std::string> fetch_content_class(db::Connection& conn,
                                                        const std::vector<std::int64_t>& file_ids,
                                                        const ContentClassifier& classify);

// What a file card shows beside its own columns: the facts (as fetch_unified_file_meta gives them)
// and the content classes (as fetch_content_class gives them) of the same files.
struct CardFacts {
  std::map<std::int64_t, Row> facts;
  std::map<std::int64_t, std::string> classes;
};

// The facts and content classes of `file_ids` from one db::read_result_rows; no classes without
// `classify`. Never throws (a failed read gives both empty); read only.
CardFacts fetch_card_facts(db::Connection& conn, const std::vector<std::int64_t>& file_ids,
                           const ContentClassifier& classify);

// "/thumbnail/<id>" for a MIME type beginning "image/", "audio/" or "video/", or one that is
// "application/pdf" once trimmed and lower-cased; null otherwise (also for a missing type).
Json unified_thumb(std::int64_t file_id, const Json& mime_type);

// Adds `duplicate_group_id` and `duplicate_count` (the group's members still present) to every
// row with an integer `file_id`; both null for a file outside any group. A failed read logs one
// line and leaves both null. Read only.
void add_copy_facts(db::Connection& conn, std::vector<Row>& rows);

}  // namespace lumatrove::server
