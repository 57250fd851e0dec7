// Overview and browse queries.
#include "lumatrove/db/overview_queries.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "lumatrove/db/choice_message.h"
#include "lumatrove/db/path_folder.h"
#include "lumatrove/models/media_categories.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::db {

namespace {

constexpr const char* kLive = "f.status != 'removed'";
// The same condition through the flag the live partial indexes are declared on (kept in step with
// the status by the catalog's triggers); only the queries that should read those indexes name it.
constexpr const char* kLiveIndexed = "f.is_live = 1";

// The overview category of a file, first match wins: handler "photo" is image, "video", "audio"
// and "archive" are themselves, "document" is pdf with MIME type "application/pdf" and document
// otherwise, anything else (or none) is other. As conditions on the columns rather than a CASE
// per row, so the kind index serves each category as a range of handlers; "other" is the gaps
// between the five named handlers (in binary order), each a range of the index.
constexpr const char* kOtherHandler =
    "(f.handler IS NULL OR f.handler < 'archive' OR (f.handler > 'archive' AND f.handler < 'audio')"
    " OR (f.handler > 'audio' AND f.handler < 'document')"
    " OR (f.handler > 'document' AND f.handler < 'photo')"
    " OR (f.handler > 'photo' AND f.handler < 'video') OR f.handler > 'video')";

// The category as one expression, exactly as the category-and-name index is declared, so a
// condition on it reads that index in page order.
constexpr const char* kCategoryExpr =
    "(CASE WHEN f.handler = 'photo' THEN 'image' WHEN f.handler = 'video' THEN 'video'"
    " WHEN f.handler = 'audio' THEN 'audio' WHEN f.handler = 'archive' THEN 'archive'"
    " WHEN f.handler = 'document' AND f.mime_type = 'application/pdf' THEN 'pdf'"
    " WHEN f.handler = 'document' THEN 'document' ELSE 'other' END)";

// The condition selecting the live files of one overview category; nothing for another text.
std::optional<std::string> category_condition(std::string_view category) {
  if (category == "image") return "f.handler = 'photo'";
  if (category == "video") return "f.handler = 'video'";
  if (category == "audio") return "f.handler = 'audio'";
  if (category == "archive") return "f.handler = 'archive'";
  if (category == "pdf") return "(f.handler = 'document' AND f.mime_type = 'application/pdf')";
  if (category == "document") {
    return "(f.handler = 'document' AND f.mime_type IS NOT 'application/pdf')";
  }
  if (category == "other") return kOtherHandler;
  return std::nullopt;
}

constexpr const char* kCamera =
    "TRIM(COALESCE(m.camera_make, '') || ' ' || COALESCE(m.camera_model, ''))";
constexpr const char* kHasCamera =
    "(m.camera_make IS NOT NULL OR m.camera_model IS NOT NULL) AND"
    " TRIM(COALESCE(m.camera_make, '') || ' ' || COALESCE(m.camera_model, '')) != ''";
constexpr const char* kHasLocation = "m.gps_location IS NOT NULL AND TRIM(m.gps_location) != ''";
// Display name, else label, else mount path (empty texts skipped), else "Repository <id>".
constexpr const char* kRepositoryLabel =
    "(CASE WHEN d.display_name IS NOT NULL AND d.display_name != '' THEN d.display_name"
    " WHEN d.label IS NOT NULL AND d.label != '' THEN d.label"
    " WHEN d.mount_path IS NOT NULL AND d.mount_path != '' THEN d.mount_path"
    " ELSE 'Repository ' || d.id END)";

const std::map<std::string, std::string, std::less<>>& category_labels() {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"image", "Images"},     {"video", "Videos"},       {"pdf", "PDFs"},    {"audio", "Audio"},
      {"archive", "Archives"}, {"document", "Documents"}, {"other", "Other"},
  };
  return labels;
}

template <typename Names>
bool contains(const Names& names, std::string_view value) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

void require_dimension(const std::string& dimension) {
  if (!contains(kBrowseDimensions, dimension)) {
    throw ValueError(not_one_of("Invalid browse dimension ", dimension, kBrowseDimensions));
  }
}

bool ends_with_separator(std::string_view text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

// Python's int(): optional surrounding white space and sign, then digits.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The UTC epoch-second range [begin, end) of "YYYY" or "YYYY-MM"; nothing for another text.
std::optional<std::pair<std::int64_t, std::int64_t>> period_range(std::string_view value,
                                                                  bool month) {
  const std::size_t size = month ? 7 : 4;
  if (value.size() != size) return std::nullopt;
  for (std::size_t i = 0; i < size; ++i) {
    if (i == 4) {
      if (value[i] != '-') return std::nullopt;
    } else if (value[i] < '0' || value[i] > '9') {
      return std::nullopt;
    }
  }
  const std::int64_t year = std::stoll(std::string(value.substr(0, 4)));
  if (!month) {
    return std::make_pair(days_from_civil(year, 1, 1) * 86400,
                          days_from_civil(year + 1, 1, 1) * 86400);
  }
  const unsigned mon = static_cast<unsigned>(std::stoi(std::string(value.substr(5, 2))));
  if (mon < 1 || mon > 12) return std::nullopt;
  const std::int64_t next_year = mon == 12 ? year + 1 : year;
  const unsigned next_mon = mon == 12 ? 1 : mon + 1;
  return std::make_pair(days_from_civil(year, mon, 1) * 86400,
                        days_from_civil(next_year, next_mon, 1) * 86400);
}

// The smallest text above every text that begins with `prefix`, whose last byte is an ASCII
// separator: the prefix with that byte raised by one.
std::string prefix_upper_bound(std::string prefix) {
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

struct BucketFilter {
  std::string joins;      // extra FROM clause
  std::string condition;  // "" when none
  Params params;
};

// The conditions selecting the files of one bucket of a dimension other than repository and type;
// nothing when the value can match no file.
std::optional<BucketFilter> bucket_filter(const std::string& dimension, const std::string& value,
                                          const std::string& scope) {
  BucketFilter b;
  if (dimension == "year" || dimension == "month") {
    const auto range = period_range(value, dimension == "month");
    if (!range) return std::nullopt;
    // A range on the time rather than strftime() per row, so the modified-time index serves it.
    b.condition = "f.modified_at >= ? AND f.modified_at < ?";
    b.params = {range->first, range->second};
  } else if (dimension == "camera") {
    b.joins = " JOIN file_metadata m ON m.file_id = f.id";
    b.condition = std::string(kHasCamera) + " AND " + kCamera + " = ?";
    b.params = {value};
  } else if (dimension == "location") {
    b.joins = " JOIN file_metadata m ON m.file_id = f.id";
    b.condition = std::string(kHasLocation) + " AND m.gps_location = ?";
    b.params = {value};
  } else if (dimension == "folder") {
    if (value.empty()) return std::nullopt;
    // Exact in case (binary ranges on the path, never LIKE, which ignores ASCII case); a value
    // ending in a separator, such as the root "/", is the prefix itself.
    std::vector<std::string> prefixes;
    if (ends_with_separator(value)) {
      prefixes = {value};
    } else {
      prefixes = {value + "/", value + "\\"};
    }
    std::string ranges;
    for (const auto& p : prefixes) {
      if (!ranges.empty()) ranges += " OR ";
      ranges += "(f.path >= ? AND f.path < ?)";
      b.params.emplace_back(p);
      b.params.emplace_back(prefix_upper_bound(p));
    }
    b.condition = "(" + ranges + ")";
    if (scope == "direct") {
      // The folder of a direct member is the folder itself: no separator after the prefix.
      b.condition +=
          " AND instr(substr(f.path, length(?) + 1), '/') = 0"
          " AND instr(substr(f.path, length(?) + 1), char(92)) = 0";
      b.params.emplace_back(prefixes.front());
      b.params.emplace_back(prefixes.front());
    }
  }
  return b;
}

// A row of the page query's select list.
BrowseFile browse_file_row(const Statement::Row& r) {
  return BrowseFile{
      r.int64(0),         r.text(1), r.text(2), r.optional_text(3), r.optional_int64(4).value_or(0),
      r.optional_int64(5)};
}

// The count of a folder bucket from the live folder index alone, for a value that does not end in
// a separator (the others count through the path). A direct member's folder is the value; a tree
// member's folder is the value or lies below it. A path without a separator is its own folder but
// no member, so the files whose path is the value itself are taken back out.
std::pair<std::string, Params> folder_count_query(const std::string& value, bool tree,
                                                  const std::optional<std::int64_t>& drive) {
  const std::string& folder = path_folder_sql();
  const std::string on_drive = drive ? " AND f.drive_id = ?" : "";
  const std::string indexed = std::string(
                                  "SELECT COUNT(*) FROM files f INDEXED BY"
                                  " idx_files_live_folder_name WHERE ") +
                              kLiveIndexed + on_drive + " AND ";
  Params params;
  const auto add = [&](std::initializer_list<Json> values) {
    if (drive) params.emplace_back(*drive);
    params.insert(params.end(), values.begin(), values.end());
  };
  std::string sql = "SELECT (" + indexed + folder + " = ?)";
  add({value});
  if (tree) {
    for (const char* separator : {"/", "\\"}) {
      const std::string prefix = value + separator;
      sql += " + (" + indexed + folder + " >= ? AND " + folder + " < ?)";
      add({prefix, prefix_upper_bound(prefix)});
    }
  }
  sql += std::string(" - (SELECT COUNT(*) FROM files f WHERE ") +
         kLive + on_drive + " AND f.path = ? AND " + folder + " = ?)";
  add({value, value});
  return {sql, params};
}

// The count of a camera or place bucket from the file_metadata index, less the rows of removed
// files, so the live check is not a lookup of every member's file row.
std::pair<std::string, Params> metadata_count_query(const BucketFilter& bucket) {
  Params params = bucket.params;
  params.insert(params.end(), bucket.params.begin(), bucket.params.end());
  return {"SELECT (SELECT COUNT(*) FROM file_metadata m WHERE " + bucket.condition +
              ") - (SELECT COUNT(*) FROM files f CROSS JOIN file_metadata m ON m.file_id = f.id"
              " WHERE f.status = 'removed' AND " +
              bucket.condition + ")",
          params};
}

std::optional<std::string_view> text_view(const Statement::Row& r, int column) {
  if (r.is_null(column)) return std::nullopt;
  return r.text_view(column);
}

std::size_t category_rank(std::string_view category) {
  return static_cast<std::size_t>(
      std::find(kOverviewCategories.begin(), kOverviewCategories.end(), category) -
      kOverviewCategories.begin());
}

// Live files of one handler, MIME type and drive.
struct KindGroup {
  std::size_t category;  // rank in kOverviewCategories
  std::int64_t drive_id;
  std::int64_t count;
  std::int64_t size;
};

// The live files and their bytes per overview category and drive, as the files' triggers keep
// them in live_category_totals: a few rows rather than a pass over every file. A category or
// drive whose files were all removed keeps a row with no files, which is left out.
std::vector<KindGroup> kind_groups(Connection& conn) {
  std::vector<KindGroup> groups;
  auto statement = conn.prepare(
      "SELECT category, drive_id, file_count, size_bytes FROM live_category_totals"
      " WHERE file_count > 0");
  for (const auto& r : statement.rows()) {
    const auto rank = category_rank(r.text_view(0));
    if (rank >= kOverviewCategories.size()) continue;
    groups.push_back({rank, r.int64(1), r.int64(2), r.int64(3)});
  }
  return groups;
}

// Live files and their sizes per overview category, in kOverviewCategories order.
std::vector<std::pair<std::int64_t, std::int64_t>> category_totals(
    const std::vector<KindGroup>& groups) {
  std::vector<std::pair<std::int64_t, std::int64_t>> totals(kOverviewCategories.size());
  for (const auto& g : groups) {
    totals[g.category].first += g.count;
    totals[g.category].second += g.size;
  }
  return totals;
}

// Per drive id: live files and their sizes.
std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> drive_totals(
    const std::vector<KindGroup>& groups) {
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> totals;
  for (const auto& g : groups) {
    auto& t = totals[g.drive_id];
    t.first += g.count;
    t.second += g.size;
  }
  return totals;
}

// The per-drive totals as a table `t(drive_id, n, size)` for a query that joins the drives: a
// WITH clause over one JSON parameter, so any number of drives binds as one value.
constexpr const char* kDriveTotalsTable =
    "WITH t AS (SELECT json_extract(value, '$[0]') AS drive_id, json_extract(value, '$[1]') AS n,"
    " json_extract(value, '$[2]') AS size FROM json_each(?)) ";

std::string drive_totals_json(const std::vector<KindGroup>& groups) {
  Json rows = Json::array();
  for (const auto& [drive, t] : drive_totals(groups)) rows.push_back({drive, t.first, t.second});
  return rows.dump();
}

std::vector<OverviewRepository> overview_by_repository(Connection& conn,
                                                       const std::vector<KindGroup>& groups) {
  auto statement = conn.prepare(std::string(kDriveTotalsTable) + "SELECT d.id AS repository_id, " +
                                kRepositoryLabel +
                                " AS name, t.n AS total_files, t.size AS total_size_bytes FROM t"
                                " JOIN drives d ON d.id = t.drive_id"
                                " ORDER BY t.n DESC, name COLLATE NOCASE ASC, d.id ASC");
  statement.bind(drive_totals_json(groups));
  std::vector<OverviewRepository> out;
  for (const auto& r : statement.rows()) {
    out.push_back({r.int64(0), r.text(1), r.int64(2), r.int64(3)});
  }
  return out;
}

std::int64_t repositories_with_files(const std::vector<KindGroup>& groups) {
  return static_cast<std::int64_t>(drive_totals(groups).size());
}

std::map<std::int64_t, RepositoryDetail> repository_details(Connection& conn,
                                                            const std::vector<KindGroup>& groups) {
  std::map<std::int64_t, RepositoryDetail> out;
  std::map<std::pair<std::int64_t, std::size_t>, std::int64_t> per_category;
  for (const auto& g : groups) per_category[{g.drive_id, g.category}] += g.count;
  std::map<std::int64_t, std::pair<std::int64_t, std::size_t>> best;  // count, category rank
  for (const auto& [key, n] : per_category) {
    const auto [drive, rank] = key;
    auto [it, fresh] = best.try_emplace(drive, n, rank);
    // More files wins; on a tie the category earlier in the overview order.
    if (!fresh && (n > it->second.first || (n == it->second.first && rank < it->second.second))) {
      it->second = {n, rank};
    }
  }
  for (const auto& [drive, choice] : best) {
    out[drive].dominant_type = kOverviewCategories[choice.second];
  }
  auto scans = conn.prepare(
      "SELECT drive_id, MAX(COALESCE(completed_at, started_at)) AS last FROM scans"
      " GROUP BY drive_id");
  for (const auto& r : scans.rows()) out[r.int64(0)].last_scan_at = r.optional_int64(1);
  return out;
}

// Live files per UTC year or month of their modified time, oldest period first, summed from the
// per-month totals the files' triggers keep in live_month_totals. A time strftime() cannot place
// is kept under "" and answers a null period, which sorts before every other.
std::vector<std::pair<std::optional<std::string>, std::int64_t>> period_counts(Connection& conn,
                                                                               bool month) {
  std::vector<std::pair<std::optional<std::string>, std::int64_t>> out;
  auto statement = conn.prepare(std::string("SELECT ") + (month ? "month" : "substr(month, 1, 4)") +
                                " AS period, SUM(file_count) AS n FROM live_month_totals"
                                " GROUP BY period HAVING n > 0 ORDER BY period ASC");
  for (const auto& r : statement.rows()) {
    std::optional<std::string> period = r.optional_text(0);
    if (period && period->empty()) period.reset();
    out.emplace_back(std::move(period), r.optional_int64(1).value_or(0));
  }
  return out;
}

}  // namespace

std::string overview_category_label(std::string_view category) {
  const auto& labels = category_labels();
  const auto it = labels.find(category);
  return it == labels.end() ? std::string(category) : it->second;
}

std::string folder_of(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(path);
  if (cut == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, cut));
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%' || c == '_') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

OverviewCounts counts_row(const std::vector<KindGroup>& groups) {
  const auto totals = category_totals(groups);
  OverviewCounts out{};
  for (std::size_t i = 0; i < kOverviewCategories.size(); ++i) {
    out[i] = {totals[i].first, totals[i].second};
  }
  return out;
}

// Camera or place buckets with their live counts, most files first. The counts come from the
// file_metadata index alone, less the rows of removed files (found through the status index), so
// the live check is not a lookup of every file's row; grouping by the raw columns first lets the
// index order serve it, and the text of each bucket is worked out once per group.
std::vector<FacetBucket> metadata_buckets(Connection& conn, bool camera, std::int64_t limit) {
  const std::string expr = camera ? kCamera : "m.gps_location";
  const std::string keys = camera ? "m.camera_make, m.camera_model" : "m.gps_location";
  const std::string present = camera ? "(m.camera_make IS NOT NULL OR m.camera_model IS NOT NULL)"
                                     : "m.gps_location IS NOT NULL";
  const std::string kept = camera ? "b.value != ''" : "TRIM(b.value) != ''";
  const std::string per_key = "SELECT " + expr + " AS value, COUNT(*) AS n FROM ";
  auto statement = conn.prepare(
      "SELECT b.value AS value, b.value AS label, SUM(b.n) AS count FROM (" + per_key +
      "file_metadata m WHERE " + present + " GROUP BY " + keys +
      " UNION ALL SELECT value, -n FROM (" + per_key +
      "files f CROSS JOIN file_metadata m ON m.file_id = f.id WHERE f.status = 'removed' AND " +
      present + " GROUP BY " + keys + ")) b WHERE " + kept +
      " GROUP BY b.value HAVING SUM(b.n) > 0 ORDER BY count DESC, b.value COLLATE NOCASE ASC,"
      " b.value ASC LIMIT ?");
  statement.bind(limit);
  std::vector<FacetBucket> out;
  for (const auto& r : statement.rows()) {
    out.push_back({r.optional_text(0), r.optional_text(1), r.int64(2)});
  }
  return out;
}

// Live files per folder, grouped in the order of the live folder index, whose entries hold each
// file's folder: one narrow pass that never holds a path list, only the folders.
std::unordered_map<std::string, std::int64_t> folder_counts(Connection& conn) {
  std::unordered_map<std::string, std::int64_t> counts;
  auto statement = conn.prepare(
      "SELECT " + path_folder_sql() +
      " AS folder, COUNT(*) AS n FROM files f INDEXED BY idx_files_live_folder_name WHERE " +
      kLiveIndexed + " GROUP BY 1");
  for (const auto& r : statement.rows()) {
    if (!std::holds_alternative<std::string>(r.value(0))) continue;
    const std::string_view folder = r.text_view(0);
    if (!folder.empty()) counts[std::string(folder)] += r.int64(1);
  }
  return counts;
}

// Rows a walk of the live name index passes, per row it keeps, against one row of a sort: the
// walk looks each row up at random where the sort reads the bucket through its own index.
constexpr double kWalkRowCost = 8.0;
constexpr double kJoinedWalkRowCost = 1.0;

// Whether a page that needs the first `wanted` rows of a bucket of `total` live files is read
// faster by walking all live files in name order (about wanted * files / total rows, each costing
// `row_cost` rows of the sort) than by sorting the bucket. The highest id stands in for the number
// of files.
bool walks_fewer_rows(Connection& conn, std::int64_t total, std::int64_t wanted, double row_cost) {
  if (total <= 0) return false;
  const Json highest = conn.scalar("SELECT MAX(id) FROM files");
  const double files = highest.is_number() ? highest.get<double>() : 0.0;
  const double walked = static_cast<double>(wanted) * files / static_cast<double>(total);
  return walked * row_cost < static_cast<double>(total);
}

}  // namespace

CollectionOverview collection_overview(Connection& conn) {
  const auto groups = kind_groups(conn);
  CollectionOverview out;
  out.counts = counts_row(groups);
  out.by_repository = overview_by_repository(conn, groups);
  out.repository_details = repository_details(conn, groups);
  out.repository_count = repositories_with_files(groups);
  return out;
}

OverviewCounts collection_overview_counts(Connection& conn) {
  return counts_row(kind_groups(conn));
}

std::vector<OverviewRepository> collection_overview_by_repository(Connection& conn) {
  return overview_by_repository(conn, kind_groups(conn));
}

std::int64_t count_repositories(Connection& conn) {
  return repositories_with_files(kind_groups(conn));
}

std::int64_t count_unsupported_files(Connection& conn) {
  return conn.scalar("SELECT COUNT(*) FROM files WHERE status = 'unsupported'").get<std::int64_t>();
}

ExtensionBreakdown overview_breakdown_extensions(Connection& conn, const std::string& kind,
                                                 std::int64_t limit) {
  if (!contains(kBreakdownKinds, kind)) {
    throw ValueError("Unknown breakdown kind: " + util::py_repr(kind));
  }
  const std::string where = kind == "other" ? std::string(kLive) + " AND " + kOtherHandler
                                            : std::string("f.status = 'unsupported'");
  auto statement = conn.prepare(
      "SELECT CASE WHEN COALESCE(f.extension, '') = '' THEN '(no extension)'"
      " ELSE LOWER(f.extension) END AS ext, COUNT(*) AS count,"
      " COALESCE(SUM(f.size_bytes), 0) AS size_bytes FROM files f WHERE " +
      where + " GROUP BY ext ORDER BY count DESC, ext COLLATE NOCASE ASC");
  ExtensionBreakdown out{kind, 0, {}, 0};
  std::int64_t shown = 0;
  std::int64_t i = 0;
  for (const auto& r : statement.rows()) {
    const std::int64_t n = r.int64(1);
    out.total += n;
    if (limit > 0 && i < limit) {
      shown += n;
      out.extensions.push_back({r.text(0), n, r.int64(2)});
    }
    ++i;
  }
  out.more_count = out.total - shown;
  return out;
}

std::vector<YearCount> collection_timeline_by_year(Connection& conn) {
  std::vector<YearCount> out;
  for (auto& [year, n] : period_counts(conn, false)) out.push_back({std::move(year), n});
  return out;
}

std::vector<CameraCount> collection_top_cameras(Connection& conn, std::int64_t limit) {
  std::vector<CameraCount> out;
  for (auto& bucket : metadata_buckets(conn, true, limit)) {
    out.push_back({std::move(bucket.label).value_or(""), bucket.count});
  }
  return out;
}

std::map<std::int64_t, RepositoryDetail> collection_repository_details(Connection& conn) {
  return repository_details(conn, kind_groups(conn));
}

std::vector<FacetBucket> browse_facets(Connection& conn, const std::string& dimension,
                                       std::int64_t limit) {
  require_dimension(dimension);
  if (dimension == "repository") {
    // Counted from the live totals per category and drive.
    auto statement =
        conn.prepare(std::string("WITH t AS (SELECT drive_id, SUM(file_count) AS n"
                                 " FROM live_category_totals GROUP BY drive_id HAVING n > 0)"
                                 " SELECT CAST(d.id AS TEXT) AS value, ") +
                     kRepositoryLabel +
                     " AS label, t.n AS count FROM t JOIN drives d ON d.id = t.drive_id"
                     " ORDER BY t.n DESC, label COLLATE NOCASE ASC, d.id ASC LIMIT ?");
    statement.bind(limit);
    std::vector<FacetBucket> out;
    for (const auto& r : statement.rows()) {
      out.push_back({r.optional_text(0), r.optional_text(1), r.int64(2)});
    }
    return out;
  }
  if (dimension == "type") {
    // Counted from the live totals per category and drive, in category order.
    const auto totals = category_totals(kind_groups(conn));
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < totals.size(); ++i) {
      if (totals[i].first > 0) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (totals[a].first != totals[b].first) return totals[a].first > totals[b].first;
      return std::string_view(kOverviewCategories[a]) < std::string_view(kOverviewCategories[b]);
    });
    std::vector<FacetBucket> out;
    for (const auto i : order) {
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
      out.push_back({kOverviewCategories[i], overview_category_label(kOverviewCategories[i]),
                     totals[i].first});
    }
    return out;
  }
  if (dimension == "year" || dimension == "month") {
    auto periods = period_counts(conn, dimension == "month");
    std::vector<FacetBucket> out;
    // Newest first (a time strftime() cannot place is null, which sorts below every period).
    for (auto it = periods.rbegin(); it != periods.rend(); ++it) {
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
      out.push_back({it->first, it->first, it->second});
    }
    return out;
  }
  if (dimension == "camera" || dimension == "location") {
    return metadata_buckets(conn, dimension == "camera", limit);
  }
  const auto counts = folder_counts(conn);
  struct Bucket {
    const std::string* folder;
    std::string lowered;
    std::int64_t count;
  };
  std::vector<Bucket> buckets;
  buckets.reserve(counts.size());
  for (const auto& [folder, n] : counts) buckets.push_back({&folder, util::to_lower(folder), n});
  std::sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.lowered != b.lowered) return a.lowered < b.lowered;
    return *a.folder < *b.folder;
  });
  std::vector<FacetBucket> out;
  for (const auto& b : buckets) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back({*b.folder, *b.folder, b.count});
  }
  return out;
}

std::map<std::string, PlaceParts> location_facet_places(Connection& conn,
                                                        const std::vector<std::string>& values) {
  constexpr std::size_t kChunk = 500;
  std::map<std::string, PlaceParts> out;
  // json_extract gives whatever the record holds; only texts are place names.
  const auto text_only = [](const Statement::Row& r, int column) -> std::optional<std::string> {
    Value v = r.value(column);
    if (auto* text = std::get_if<std::string>(&v)) return std::move(*text);
    return std::nullopt;
  };
  for (std::size_t at = 0; at < values.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, values.size() - at);
    const std::string marks = placeholders(n);
    // One record per text is enough: every file of a place text was named by the same lookup.
    const std::string sql =
        "SELECT gps_location AS value, json_extract(location_place, '$.locality') AS locality,"
        " json_extract(location_place, '$.admin2') AS admin2,"
        " json_extract(location_place, '$.region') AS region,"
        " json_extract(location_place, '$.country') AS country"
        " FROM file_metadata WHERE gps_location IN (" + marks + ")"
        " AND location_place IS NOT NULL AND json_valid(location_place) GROUP BY gps_location";
    auto statement = conn.prepare(sql);
    for (std::size_t i = 0; i < n; ++i) statement.bind(values[at + i]);
    for (const auto& r : statement.rows()) {
      out[r.text(0)] =
          PlaceParts{text_only(r, 1), text_only(r, 2), text_only(r, 3), text_only(r, 4)};
    }
  }
  return out;
}

BrowsePage browse_files(Connection& conn, const std::string& dimension, const std::string& value,
                        const BrowseOptions& options) {
  require_dimension(dimension);
  if (!contains(kBrowseFolderScopes, options.folder_scope)) {
    throw ValueError(
        not_one_of("Invalid folder scope ", options.folder_scope, kBrowseFolderScopes));
  }
  // The count's conditions and the page's, after the live condition: the same files, each
  // written in the form whose index serves that query best.
  std::string where;
  std::string page_where;
  Params params;
  Params page_params;
  const auto both = [&](const std::string& condition, const Params& values) {
    where += " AND " + condition;
    page_where += " AND " + condition;
    params.insert(params.end(), values.begin(), values.end());
    page_params.insert(page_params.end(), values.begin(), values.end());
  };
  if (options.repository_id) both("f.drive_id = ?", {*options.repository_id});
  std::string joins;
  // Set where the count is written apart from the page's conditions (with its own parameters).
  std::string count_sql;
  std::string source = " FROM files f";
  bool matches_nothing = false;
  // Which live form the count and the page name: the indexed one reads a live partial index.
  bool count_indexed = false;
  bool page_indexed = false;
  if (dimension == "repository") {
    const auto id = parse_whole_number(value);
    if (!id) return BrowsePage{};
    // Count and page both read the live drive-and-name index, the page in page order.
    both("f.drive_id = ?", {*id});
    count_indexed = page_indexed = true;
  } else if (dimension == "type") {
    const auto condition = category_condition(value);
    if (condition) {
      // The count reads the kind index (a range of handlers, with the drive when one is given);
      // the page reads the category-and-name index in page order.
      where += " AND " + *condition;
      page_where += std::string(" AND ") + kCategoryExpr + " = ?";
      page_params.emplace_back(value);
      page_indexed = true;
    } else {
      matches_nothing = true;
    }
  } else if (dimension == "folder" && !value.empty() && !ends_with_separator(value)) {
    const bool tree = options.folder_scope == "tree";
    std::tie(count_sql, params) = folder_count_query(value, tree, options.repository_id);
    if (tree) {
      // The page reads the subtree's path ranges, or walks the live files in name order.
      const auto bucket = bucket_filter(dimension, value, options.folder_scope);
      page_where += " AND " + bucket->condition;
      page_params.insert(page_params.end(), bucket->params.begin(), bucket->params.end());
    } else {
      // The page reads the live folder index in page order.
      source = " FROM files f INDEXED BY idx_files_live_folder_name";
      page_where += " AND " + path_folder_sql() + " = ? AND f.path != ?";
      page_params.emplace_back(value);
      page_params.emplace_back(value);
      page_indexed = true;
    }
  } else if (const auto bucket = bucket_filter(dimension, value, options.folder_scope)) {
    joins = bucket->joins;
    both(bucket->condition, bucket->params);
    if (!joins.empty() && !options.repository_id) {
      std::tie(count_sql, params) = metadata_count_query(*bucket);
    }
  } else {
    matches_nothing = true;
  }
  if (options.media_category && !models::is_media_category(*options.media_category)) {
    throw ValueError(
        not_one_of("Invalid media category ", *options.media_category, models::kMediaCategories));
  }

  if (count_sql.empty()) {
    count_sql = "SELECT COUNT(*) FROM files f" + joins + " WHERE " +
                (count_indexed ? kLiveIndexed : kLive) + where;
  }
  const std::int64_t total =
      matches_nothing ? 0 : conn.scalar(count_sql, params).get<std::int64_t>();
  // A page deep into a small bucket sorts the bucket; a page near the start of a large one walks
  // the live files in name order and keeps the bucket's, which passes far fewer rows. A walk
  // that joins file_metadata looks up that small table's row, not the file's, so it pays sooner.
  const std::int64_t wanted =
      options.offset + (options.media_category ? kBrowseMediaScanCap : options.limit);
  if (!page_indexed && !matches_nothing &&
      walks_fewer_rows(conn, total, wanted, joins.empty() ? kWalkRowCost : kJoinedWalkRowCost)) {
    source = " FROM files f INDEXED BY idx_files_live_name";
    // CROSS keeps the name walk outermost.
    if (!joins.empty()) joins = " CROSS" + joins;
    page_indexed = true;
  }
  const std::string page_sql =
      "SELECT f.id AS file_id, f.filename AS filename, f.path AS path, f.mime_type AS mime_type,"
      " f.size_bytes AS size_bytes, f.modified_at AS modified_at" +
      source + joins + " WHERE " + (page_indexed ? kLiveIndexed : kLive) + page_where +
      " ORDER BY f.filename COLLATE NOCASE ASC, f.id ASC LIMIT ? OFFSET ?";

  // The page's parameters, bound by their own types, then its limit and offset.
  const auto prepare_page = [&](std::int64_t limit, std::int64_t offset) {
    auto statement = conn.prepare(page_sql);
    for (const Json& p : page_params) {
      if (p.is_string()) {
        statement.bind(p.get_ref<const std::string&>());
      } else {
        statement.bind(p.get<std::int64_t>());
      }
    }
    statement.bind(limit).bind(offset);
    return statement;
  };
  BrowsePage page;
  page.total = total;
  if (!options.media_category) {
    if (!matches_nothing) {
      auto statement = prepare_page(options.limit, options.offset);
      for (const auto& r : statement.rows()) page.files.push_back(browse_file_row(r));
    }
    const std::int64_t next = options.offset + static_cast<std::int64_t>(page.files.size());
    page.next_offset = next;
    page.has_more = next < total;
    page.scan_capped = false;
    return page;
  }

  // Walk the bucket in page order; offsets stay counts of raw rows, so each match shows once.
  // The rows are stepped from one statement and the walk stops at the first row it needs no
  // more, so the bucket is sorted once per page rather than once per chunk of rows.
  const std::string& category = *options.media_category;
  std::int64_t cursor = options.offset;
  std::int64_t examined = 0;
  std::int64_t matched = 0;
  bool exhausted = cursor >= total;
  if (options.limit > 0 && !exhausted && !matches_nothing) {
    auto statement = prepare_page(kBrowseMediaScanCap, cursor);
    bool stopped = false;
    while (statement.step()) {
      const auto r = statement.row();
      ++cursor;
      ++examined;
      if (models::categorize_media(text_view(r, 3), text_view(r, 1), text_view(r, 2)) == category) {
        page.files.push_back(browse_file_row(r));
        ++matched;
      }
      if (matched >= options.limit || examined >= kBrowseMediaScanCap) {
        stopped = true;
        break;
      }
    }
    // The bucket ran out before the walk had to stop.
    if (!stopped) exhausted = true;
  }
  if (cursor >= total) exhausted = true;
  page.next_offset = cursor;
  page.has_more = !exhausted;
  page.scan_capped = !exhausted && matched < options.limit;
  return page;
}

BrowseContext browse_dimension_context(Connection& conn, const std::string& dimension) {
  require_dimension(dimension);
  const std::string live = kLive;
  const std::int64_t total =
      conn.scalar("SELECT COUNT(*) FROM files f WHERE " + live).get<std::int64_t>();
  std::int64_t with_value = total;
  std::optional<std::int64_t> pending;
  if (dimension == "year" || dimension == "month") {
    with_value =
        conn.scalar("SELECT COUNT(*) FROM files f WHERE " + live + " AND f.modified_at IS NOT NULL")
            .get<std::int64_t>();
  } else if (dimension == "camera" || dimension == "location") {
    with_value = conn.scalar(
                         "SELECT COUNT(*) FROM files f JOIN file_metadata m ON m.file_id ="
                         " f.id WHERE " +
                         live + " AND " + (dimension == "camera" ? kHasCamera : kHasLocation))
                     .get<std::int64_t>();
    if (dimension == "location") {
      pending = conn.scalar(
                        "SELECT COUNT(*) FROM files f JOIN file_metadata m ON m.file_id ="
                        " f.id WHERE " +
                        live +
                        " AND m.gps_lat IS NOT NULL AND m.gps_lon IS NOT NULL AND"
                        " (m.gps_location IS NULL OR TRIM(m.gps_location) = '')")
                    .get<std::int64_t>();
    }
  }
  return BrowseContext{dimension, total, with_value, pending};
}

}  // namespace lumatrove::db
