// The JSON forms of the catalog's typed records, made once where they leave the program (the HTTP
// answers and the command line's JSON output).
#pragma once

#include "lumatrove/db/duplicate_queries.h"
#include "lumatrove/db/overview_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/db/scan_history_queries.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::server {

// The repositories view row: every column under its view name, in view order.
Json to_json(const db::RepositoryRow& row);
// The view row without "is_connected", with "status" last.
Json to_json(const db::RepositoryStatusRow& row);
// {"repository_id", "total_files", "total_size_bytes", "last_scan_time",
// "last_completed_scan_at", "extracted_files", "errored_files", "skipped_files"}.
Json to_json(const db::RepositoryStats& stats);

// {category: {"count", "size_bytes"}} for every overview category, in order.
Json to_json(const db::OverviewCounts& counts);
// {"repository_id", "name", "total_files", "total_size_bytes"}.
Json to_json(const db::OverviewRepository& row);
// {"dominant_type", "last_scan_at"}, null where unknown.
Json to_json(const db::RepositoryDetail& detail);
// {"ext", "count", "size_bytes"}.
Json to_json(const db::ExtensionCount& row);
// {"kind", "total", "extensions", "more_count"}.
Json to_json(const db::ExtensionBreakdown& breakdown);
// {"year", "count"}.
Json to_json(const db::YearCount& row);
// {"label", "count"}.
Json to_json(const db::CameraCount& row);
// {"value", "label", "count"}.
Json to_json(const db::FacetBucket& bucket);
// {"locality", "admin2", "region", "country"}.
Json to_json(const db::PlaceParts& place);
// {"file_id", "filename", "path", "mime_type", "size_bytes", "modified_at"}.
Json to_json(const db::BrowseFile& file);
// {"files", "total", "next_offset", "has_more", "scan_capped"}; {"files", "total"} for the bare
// page.
Json to_json(const db::BrowsePage& page);
// {"dimension", "total_files", "files_with_value", "pending_enrichment"}.
Json to_json(const db::BrowseContext& context);

// A column value: null, integer, real, string or binary.
Json to_json(const db::Value& value);
// {column: value} in the record's column order.
Json to_json(const db::ColumnRecord& record);
// {"file", "repository" ({} when its drive row is gone), "metadata", "duplicates"
// ({"duplicate_group_id", "members"}), "preview_state"}, null where absent.
Json to_json(const db::FileDetail& detail);

// {"discovered", "classified", "hashed", "extracted", "errored", "skipped", "duplicate_groups",
// "unchanged", "extracted_now", "timed_out", "retry_next"}.
Json to_json(const db::ScanCounts& counts);
// The scan's columns with its drive's names, then "files_not_read", "files_timed_out",
// "files_retry_next", "files_skipped" and "files_missing".
Json to_json(const db::ScanListEntry& entry);
// {"scan": its columns with its drive's names, location and type and its files not read,
// "counts": its counts with "files_missing" last}.
Json to_json(const db::ScanDetail& detail);

// {"group_id", "blake3", "group_type", "is_partial_hash", "total_size_bytes", "created_at",
// "updated_at", "live_member_count", "wasted_bytes", "live_size_bytes", "rep_file_id",
// "rep_filename", "rep_mime_type", "confirmed"}.
Json to_json(const db::DuplicateGroupSummary& group);
// {"group_id", ..., "is_clutter", "confirmed", "live_size_bytes"} in field order.
Json to_json(const db::ClassifiedDuplicateGroup& group);
// {category: count} in the page's category order.
Json category_counts_json(const std::vector<std::pair<std::string, std::int64_t>>& counts);
// {"groups", "total", "grand_total", "category_counts" ({category: count}), "clutter_hidden",
// "recoverable_total"}.
Json to_json(const db::DuplicateWorkspacePage& page);
// {"group": the group's columns then "live_member_count", "wasted_bytes", "confirmed",
// "live_size_bytes"; "members": each file's members in field order}.
Json to_json(const db::DuplicateGroupDetail& detail);

// {"file_id", "filename", "path", "size_bytes", "mime_type", "status", "modified_at",
// "duplicate_group_id", "repository_id", "repo_display_name", "repo_location", "repo_type",
// "repo_root_path", "image_path"}: without the drive's presence, which only decides availability.
Json to_json(const db::SearchRouteRow& row);

// {"file_id", "file_path", "mime_type", "size_bytes", "repo_display_name", "repo_root_path",
// "repo_location", "has_preview", "width", "height", "duration_secs", "page_count",
// ["preview_status"], "repository_status"}: "preview_status" only when there is one.
Json to_json(const db::ResultFacts& facts);

// A list of records, each in its JSON form.
template <class Record>
Json to_json_list(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(to_json(record));
  return list;
}

}  // namespace lumatrove::server
