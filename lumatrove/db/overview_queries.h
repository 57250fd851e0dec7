// Overview and browse queries: what the collection holds by category, repository, year and
// camera, the extensions behind the "other" and "unsupported" numbers, and browsing the buckets of
// one dimension and the files of one bucket page by page.
//
// Every operation takes an open catalog connection first and only reads. Counts cover live files
// (status not "removed") except the unsupported ones. Database failures throw SqliteError.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// The overview categories in display order.
inline constexpr std::array<const char*, 7> OVERVIEW_CATEGORIES = {
    "image", "video", "pdf", "audio", "archive", "document", "other"};
inline constexpr std::array<const char*, 7> BROWSE_DIMENSIONS = {
    "type", "year", "month", "camera", "folder", "location", "repository"};
inline constexpr std::array<const char*, 2> BROWSE_FOLDER_SCOPES = {"direct", "tree"};
inline constexpr std::array<const char*, 2> BREAKDOWN_KINDS = {"other", "unsupported"};
// Raw rows a media-filtered browse page examines at most.
inline constexpr std::int64_t BROWSE_MEDIA_SCAN_CAP = 4000;

// The type facet's label of an overview category ("image" -> "Images"); the key itself when
// unknown.
std::string overview_category_label(std::string_view category);

// The folder of a path: the text before its last "/" or "\"; the separator itself when it is the
// first character; the whole path when it has none.
std::string folder_of(std::string_view path);

// The text escaped for a LIKE pattern with backslash as the escape character.
std::string like_escape(std::string_view text);

// What the overview reads from one read of the live totals: collection_overview_counts,
// collection_overview_by_repository, collection_repository_details and count_repositories.
struct CollectionOverview {
  Row counts;
  std::vector<Row> by_repository;
  std::map<std::int64_t, Row> repository_details;
  std::int64_t repository_count = 0;
};
CollectionOverview collection_overview(Connection& conn);

// {category: {"count", "size_bytes"}} for every overview category, in order.
Row collection_overview_counts(Connection& conn);

// [{"repository_id", "name", "total_files", "total_size_bytes"}] for drives with live files, by
// file count descending, then name.
std::vector<Row> collection_overview_by_repository(Connection& conn);

// Drives with at least one live file.
std::int64_t count_repositories(Connection& conn);

// Files with status "unsupported".
std::int64_t count_unsupported_files(Connection& conn);

// {"kind", "total", "extensions": [{"ext", "count", "size_bytes"}], "more_count"} for kind
// "other" or "unsupported". Throws ValueError for another kind.
Row overview_breakdown_extensions(Connection& conn, const std::string& kind,
                                  std::int64_t limit = 12);

// [{"year", "count"}] oldest first, over live files with a modified time.
std::vector<Row> collection_timeline_by_year(Connection& conn);

// [{"label", "count"}], most files first, at most `limit`.
std::vector<Row> collection_top_cameras(Connection& conn, std::int64_t limit = 10);

// Per drive id: {"dominant_type", "last_scan_at"}, null where unknown.
std::map<std::int64_t, Row> collection_repository_details(Connection& conn);

// At most `limit` buckets {"value", "label", "count"} of the dimension. Throws ValueError for an
// unknown dimension.
std::vector<Row> browse_facets(Connection& conn, const std::string& dimension,
                               std::int64_t limit = 500);

// The stored place record behind each place text: value -> {"locality", "admin2", "region",
// "country"} (each a text or null) of one file carrying that text and a place record. Texts
// without a record are absent. Reads in chunks; read only; throws SqliteError.
std::map<std::string, Row> location_facet_places(Connection& conn,
                                                 const std::vector<std::string>& values);

struct BrowseOptions {
  std::int64_t limit = 50;
  std::int64_t offset = 0;                      // in raw rows of the bucket
  std::optional<std::string> media_category{};  // one of the media categories
  std::string folder_scope = "direct";          // "direct" or "tree"
  std::optional<std::int64_t> repository_id{};
};

// One page {"files", "total", "next_offset", "has_more", "scan_capped"} of the bucket, by file
// name without regard to case, then id. A media category filters the page and examines at most
// BROWSE_MEDIA_SCAN_CAP rows per call. A repository value that is not a whole number gives
// {"files": [], "total": 0}. Folder values match case-exactly; one ending in a separator is the
// prefix itself. Throws ValueError for a bad dimension, scope or media category.
Row browse_files(Connection& conn, const std::string& dimension, const std::string& value,
                 const BrowseOptions& options = {});

// {"dimension", "total_files", "files_with_value", "pending_enrichment"}. Throws ValueError for an
// unknown dimension.
Row browse_dimension_context(Connection& conn, const std::string& dimension);

}  // namespace lumatrove::db
