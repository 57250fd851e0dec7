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

namespace lumatrove::db {

// The overview categories in display order.
inline constexpr std::array<const char*, 7> kOverviewCategories = {
    "image", "video", "pdf", "audio", "archive", "document", "other"};
inline constexpr std::array<const char*, 7> kBrowseDimensions = {
    "type", "year", "month", "camera", "folder", "location", "repository"};
inline constexpr std::array<const char*, 2> kBrowseFolderScopes = {"direct", "tree"};
inline constexpr std::array<const char*, 2> kBreakdownKinds = {"other", "unsupported"};
// Raw rows a media-filtered browse page examines at most.
inline constexpr std::int64_t kBrowseMediaScanCap = 4000;

// The type facet's label of an overview category ("image" -> "Images"); the key itself when
// unknown.
std::string overview_category_label(std::string_view category);

// The folder of a path: the text before its last "/" or "\"; the separator itself when it is the
// first character; the whole path when it has none.
std::string folder_of(std::string_view path);

// The text escaped for a LIKE pattern with backslash as the escape character.
std::string like_escape(std::string_view text);

// Live files and their bytes.
struct CategoryTotal {
  std::int64_t count = 0;
  std::int64_t size_bytes = 0;
  bool operator==(const CategoryTotal&) const = default;
};
// One total per overview category, in kOverviewCategories order.
using OverviewCounts = std::array<CategoryTotal, kOverviewCategories.size()>;

// A drive with live files; its name is the display label ("Repository <id>" when it has none).
struct OverviewRepository {
  std::int64_t repository_id = 0;
  std::string name;
  std::int64_t total_files = 0;
  std::int64_t total_size_bytes = 0;
  bool operator==(const OverviewRepository&) const = default;
};

// A drive's category with the most live files and its latest scan; nothing where unknown.
struct RepositoryDetail {
  std::optional<std::string> dominant_type{};
  std::optional<std::int64_t> last_scan_at{};
  bool operator==(const RepositoryDetail&) const = default;
};

// What the overview reads from one read of the live totals: collection_overview_counts,
// collection_overview_by_repository, collection_repository_details and count_repositories.
struct CollectionOverview {
  OverviewCounts counts{};
  std::vector<OverviewRepository> by_repository;
  std::map<std::int64_t, RepositoryDetail> repository_details;
  std::int64_t repository_count = 0;
};
CollectionOverview collection_overview(Connection& conn);

// The live totals of every overview category.
OverviewCounts collection_overview_counts(Connection& conn);

// The drives with live files, by file count descending, then name.
std::vector<OverviewRepository> collection_overview_by_repository(Connection& conn);

// Drives with at least one live file.
std::int64_t count_repositories(Connection& conn);

// Files with status "unsupported".
std::int64_t count_unsupported_files(Connection& conn);

// Files of one lower-cased extension ("(no extension)" for none) and their bytes.
struct ExtensionCount {
  std::string ext;
  std::int64_t count = 0;
  std::int64_t size_bytes = 0;
  bool operator==(const ExtensionCount&) const = default;
};

// The extensions behind a kind's number: the first ones shown, the files of the rest counted.
struct ExtensionBreakdown {
  std::string kind;
  std::int64_t total = 0;
  std::vector<ExtensionCount> extensions;
  std::int64_t more_count = 0;
};

// Live files of one year ("YYYY"; nothing for a time the calendar cannot place).
struct YearCount {
  std::optional<std::string> year{};
  std::int64_t count = 0;
  bool operator==(const YearCount&) const = default;
};

// Live files of one camera.
struct CameraCount {
  std::string label;
  std::int64_t count = 0;
  bool operator==(const CameraCount&) const = default;
};

// One bucket of a browse dimension: its value, the label shown for it and its live files. A
// period strftime() cannot place has neither value nor label.
struct FacetBucket {
  std::optional<std::string> value{};
  std::optional<std::string> label{};
  std::int64_t count = 0;
  bool operator==(const FacetBucket&) const = default;
};

// The parts of a stored place record, each a text or nothing.
struct PlaceParts {
  std::optional<std::string> locality{};
  std::optional<std::string> admin2{};
  std::optional<std::string> region{};
  std::optional<std::string> country{};
  bool operator==(const PlaceParts&) const = default;
};

// {"kind", "total", "extensions", "more_count"} for kind "other" or "unsupported". Throws
// ValueError for another kind.
ExtensionBreakdown overview_breakdown_extensions(Connection& conn, const std::string& kind,
                                                 std::int64_t limit = 12);

// Live files per year of their modified time, oldest first.
std::vector<YearCount> collection_timeline_by_year(Connection& conn);

// Most files first, at most `limit`.
std::vector<CameraCount> collection_top_cameras(Connection& conn, std::int64_t limit = 10);

// Per drive id with live files or scans.
std::map<std::int64_t, RepositoryDetail> collection_repository_details(Connection& conn);

// At most `limit` buckets of the dimension. Throws ValueError for an unknown dimension.
std::vector<FacetBucket> browse_facets(Connection& conn, const std::string& dimension,
                                       std::int64_t limit = 500);

// The stored place record behind each place text, of one file carrying that text and a place
// record. Texts without a record are absent. Reads in chunks; read only; throws SqliteError.
std::map<std::string, PlaceParts> location_facet_places(Connection& conn,
                                                        const std::vector<std::string>& values);

struct BrowseOptions {
  std::int64_t limit = 50;
  std::int64_t offset = 0;                      // in raw rows of the bucket
  std::optional<std::string> media_category{};  // one of the media categories
  std::string folder_scope = "direct";          // "direct" or "tree"
  std::optional<std::int64_t> repository_id{};
};

// One file of a browse page.
struct BrowseFile {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  std::optional<std::string> mime_type{};
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> modified_at{};
  bool operator==(const BrowseFile&) const = default;
};

// One page of a bucket. Without a next offset the page is the bare answer to a value that can
// name no bucket (no files, total 0), and says nothing of more pages.
struct BrowsePage {
  std::vector<BrowseFile> files;
  std::int64_t total = 0;
  std::optional<std::int64_t> next_offset{};
  bool has_more = false;
  bool scan_capped = false;
};

// How many live files a dimension could place, for an empty facet list.
struct BrowseContext {
  std::string dimension;
  std::int64_t total_files = 0;
  std::int64_t files_with_value = 0;
  // Files with coordinates still waiting for a place name (the location dimension only).
  std::optional<std::int64_t> pending_enrichment{};
};

// One page of the bucket, by file name without regard to case, then id. A media category
// filters the page and examines at most kBrowseMediaScanCap rows per call. A repository value
// that is not a whole number gives the bare empty page. Folder values match case-exactly; one
// ending in a separator is the prefix itself. Throws ValueError for a bad dimension, scope or
// media category.
BrowsePage browse_files(Connection& conn, const std::string& dimension, const std::string& value,
                        const BrowseOptions& options = {});

// Throws ValueError for an unknown dimension.
BrowseContext browse_dimension_context(Connection& conn, const std::string& dimension);

}  // namespace lumatrove::db
