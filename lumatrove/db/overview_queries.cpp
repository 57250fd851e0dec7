// Overview and browse queries.
#include "lumatrove/db/overview_queries.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>

#include "lumatrove/db/choice_message.h"
#include "lumatrove/errors.h"
#include "lumatrove/search/media_categories.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::db {

namespace {

// The overview category of a files row aliased f; first match wins.
constexpr const char* kCategoryCase =
    "(CASE WHEN f.handler = 'photo' THEN 'image' WHEN f.handler = 'video' THEN 'video'"
    " WHEN f.handler = 'audio' THEN 'audio' WHEN f.handler = 'archive' THEN 'archive'"
    " WHEN f.handler = 'document' AND f.mime_type = 'application/pdf' THEN 'pdf'"
    " WHEN f.handler = 'document' THEN 'document' ELSE 'other' END)";
constexpr const char* kLive = "f.status != 'removed'";

// kCategoryCase in C++, for totals grouped by the raw handler and MIME type (few distinct pairs,
// and an index on them can serve the grouping without a sort).
const char* overview_category(const Json& handler, const Json& mime) {
  if (!handler.is_string()) return "other";
  const auto& h = handler.get_ref<const std::string&>();
  if (h == "photo") return "image";
  if (h == "video") return "video";
  if (h == "audio") return "audio";
  if (h == "archive") return "archive";
  if (h == "document") {
    return mime.is_string() && mime.get_ref<const std::string&>() == "application/pdf" ? "pdf"
                                                                                       : "document";
  }
  return "other";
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
  if (!contains(BROWSE_DIMENSIONS, dimension)) {
    throw ValueError(not_one_of("Invalid browse dimension ", dimension, BROWSE_DIMENSIONS));
  }
}

std::int64_t as_int(const Json& value) {
  return value.is_number() ? value.get<std::int64_t>() : 0;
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

// The conditions selecting the files of one bucket; nothing when the value can match no file.
std::optional<BucketFilter> bucket_filter(const std::string& dimension, const std::string& value,
                                          const std::string& scope) {
  BucketFilter b;
  if (dimension == "type") {
    b.condition = std::string(kCategoryCase) + " = ?";
    b.params = {value};
  } else if (dimension == "year" || dimension == "month") {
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

Row browse_file_row(const Row& r) {
  Row f;
  f["file_id"] = r["file_id"];
  f["filename"] = r["filename"];
  f["path"] = r["path"];
  f["mime_type"] = r["mime_type"];
  f["size_bytes"] = as_int(r["size_bytes"]);
  f["modified_at"] = r["modified_at"];
  return f;
}

std::optional<std::string_view> text_view(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

// Live files and their sizes per overview category, in OVERVIEW_CATEGORIES order.
std::vector<std::pair<std::int64_t, std::int64_t>> category_totals(Connection& conn) {
  std::vector<std::pair<std::int64_t, std::int64_t>> totals(OVERVIEW_CATEGORIES.size());
  conn.for_each(std::string("SELECT f.handler AS handler, f.mime_type AS mime, COUNT(*) AS n,"
                            " COALESCE(SUM(f.size_bytes), 0) AS size FROM files f WHERE ") +
                    kLive + " GROUP BY f.handler, f.mime_type",
                {}, [&](const Row& r) {
                  const std::string_view category = overview_category(r["handler"], r["mime"]);
                  const auto i = static_cast<std::size_t>(
                      std::find(OVERVIEW_CATEGORIES.begin(), OVERVIEW_CATEGORIES.end(), category) -
                      OVERVIEW_CATEGORIES.begin());
                  totals[i].first += as_int(r["n"]);
                  totals[i].second += as_int(r["size"]);
                });
  return totals;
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

Row collection_overview_counts(Connection& conn) {
  const auto totals = category_totals(conn);
  Row out;
  for (std::size_t i = 0; i < OVERVIEW_CATEGORIES.size(); ++i) {
    out[OVERVIEW_CATEGORIES[i]] = Row{{"count", totals[i].first}, {"size_bytes", totals[i].second}};
  }
  return out;
}

std::vector<Row> collection_overview_by_repository(Connection& conn) {
  return conn.query(std::string("SELECT d.id AS repository_id, ") + kRepositoryLabel +
                    " AS name, t.n AS total_files, t.size AS total_size_bytes FROM"
                    " (SELECT f.drive_id AS drive_id, COUNT(*) AS n,"
                    " COALESCE(SUM(f.size_bytes), 0) AS size FROM files f WHERE " +
                    kLive +
                    " GROUP BY f.drive_id) t JOIN drives d ON d.id = t.drive_id"
                    " ORDER BY t.n DESC, name COLLATE NOCASE ASC, d.id ASC");
}

std::int64_t count_repositories(Connection& conn) {
  return conn.scalar(std::string("SELECT COUNT(DISTINCT f.drive_id) FROM files f WHERE ") + kLive)
      .get<std::int64_t>();
}

std::int64_t count_unsupported_files(Connection& conn) {
  return conn.scalar("SELECT COUNT(*) FROM files WHERE status = 'unsupported'").get<std::int64_t>();
}

Row overview_breakdown_extensions(Connection& conn, const std::string& kind, std::int64_t limit) {
  if (!contains(BREAKDOWN_KINDS, kind)) {
    throw ValueError("Unknown breakdown kind: " + util::py_repr(kind));
  }
  const std::string where = kind == "other"
                                ? std::string(kLive) + " AND " + kCategoryCase + " = 'other'"
                                : std::string("f.status = 'unsupported'");
  const auto groups = conn.query(
      "SELECT CASE WHEN COALESCE(f.extension, '') = '' THEN '(no extension)'"
      " ELSE LOWER(f.extension) END AS ext, COUNT(*) AS count,"
      " COALESCE(SUM(f.size_bytes), 0) AS size_bytes FROM files f WHERE " +
      where + " GROUP BY ext ORDER BY count DESC, ext COLLATE NOCASE ASC");
  std::int64_t total = 0;
  std::int64_t shown = 0;
  Json extensions = Json::array();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::int64_t n = as_int(groups[i]["count"]);
    total += n;
    if (limit > 0 && static_cast<std::int64_t>(i) < limit) {
      shown += n;
      extensions.push_back(groups[i]);
    }
  }
  Row out;
  out["kind"] = kind;
  out["total"] = total;
  out["extensions"] = std::move(extensions);
  out["more_count"] = total - shown;
  return out;
}

std::vector<Row> collection_timeline_by_year(Connection& conn) {
  return conn.query(std::string("SELECT strftime('%Y', f.modified_at, 'unixepoch') AS year,"
                                " COUNT(*) AS count FROM files f WHERE ") +
                    kLive + " AND f.modified_at IS NOT NULL GROUP BY year ORDER BY year ASC");
}

std::vector<Row> collection_top_cameras(Connection& conn, std::int64_t limit) {
  return conn.query(std::string("SELECT ") + kCamera +
                        " AS label, COUNT(*) AS count FROM files f JOIN file_metadata m"
                        " ON m.file_id = f.id WHERE " +
                        kLive + " AND " + kHasCamera +
                        " GROUP BY label ORDER BY count DESC, label COLLATE NOCASE ASC LIMIT ?",
                    {limit});
}

std::map<std::int64_t, Row> collection_repository_details(Connection& conn) {
  std::map<std::int64_t, Row> out;
  const auto blank = [] { return Row{{"dominant_type", nullptr}, {"last_scan_at", nullptr}}; };
  std::map<std::int64_t, std::pair<std::int64_t, std::size_t>> best;  // count, category rank
  for (const auto& r : conn.query(std::string("SELECT f.drive_id AS drive_id, ") + kCategoryCase +
                                  " AS category, COUNT(*) AS n FROM files f WHERE " + kLive +
                                  " GROUP BY f.drive_id, category")) {
    const std::int64_t drive = r["drive_id"].get<std::int64_t>();
    const auto& category = r["category"].get_ref<const std::string&>();
    const auto rank = static_cast<std::size_t>(
        std::find(OVERVIEW_CATEGORIES.begin(), OVERVIEW_CATEGORIES.end(), category) -
        OVERVIEW_CATEGORIES.begin());
    const std::int64_t n = r["n"].get<std::int64_t>();
    auto [it, fresh] = best.try_emplace(drive, n, rank);
    // More files wins; on a tie the category earlier in the overview order.
    if (!fresh && (n > it->second.first || (n == it->second.first && rank < it->second.second))) {
      it->second = {n, rank};
    }
  }
  for (const auto& [drive, choice] : best) {
    auto& row = out.try_emplace(drive, blank()).first->second;
    row["dominant_type"] = OVERVIEW_CATEGORIES[choice.second];
  }
  for (const auto& r :
       conn.query("SELECT drive_id, MAX(COALESCE(completed_at, started_at)) AS last FROM scans"
                  " GROUP BY drive_id")) {
    auto& row = out.try_emplace(r["drive_id"].get<std::int64_t>(), blank()).first->second;
    row["last_scan_at"] = r["last"];
  }
  return out;
}

std::vector<Row> browse_facets(Connection& conn, const std::string& dimension, std::int64_t limit) {
  require_dimension(dimension);
  const std::string live = kLive;
  if (dimension == "repository") {
    return conn.query(std::string("SELECT CAST(d.id AS TEXT) AS value, ") + kRepositoryLabel +
                          " AS label, t.n AS count FROM (SELECT f.drive_id AS drive_id,"
                          " COUNT(*) AS n FROM files f WHERE " +
                          live +
                          " GROUP BY f.drive_id) t JOIN drives d ON d.id = t.drive_id"
                          " ORDER BY t.n DESC, label COLLATE NOCASE ASC, d.id ASC LIMIT ?",
                      {limit});
  }
  if (dimension == "type") {
    const auto totals = category_totals(conn);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < totals.size(); ++i) {
      if (totals[i].first > 0) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (totals[a].first != totals[b].first) return totals[a].first > totals[b].first;
      return std::string_view(OVERVIEW_CATEGORIES[a]) < std::string_view(OVERVIEW_CATEGORIES[b]);
    });
    std::vector<Row> out;
    for (const auto i : order) {
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
      out.push_back(Row{{"value", OVERVIEW_CATEGORIES[i]},
                        {"label", overview_category_label(OVERVIEW_CATEGORIES[i])},
                        {"count", totals[i].first}});
    }
    return out;
  }
  if (dimension == "year" || dimension == "month") {
    const char* fmt = dimension == "year" ? "%Y" : "%Y-%m";
    return conn.query(
        "SELECT strftime(?, f.modified_at, 'unixepoch') AS value,"
        " strftime(?, f.modified_at, 'unixepoch') AS label, COUNT(*) AS count FROM files f"
        " WHERE " +
            live + " AND f.modified_at IS NOT NULL GROUP BY value ORDER BY value DESC LIMIT ?",
        {fmt, fmt, limit});
  }
  if (dimension == "camera" || dimension == "location") {
    const bool camera = dimension == "camera";
    const std::string expr = camera ? kCamera : "m.gps_location";
    return conn.query("SELECT " + expr + " AS value, " + expr +
                          " AS label, COUNT(*) AS count FROM files f JOIN file_metadata m"
                          " ON m.file_id = f.id WHERE " +
                          live + " AND " + (camera ? kHasCamera : kHasLocation) +
                          " GROUP BY value ORDER BY count DESC, label COLLATE NOCASE ASC,"
                          " value ASC LIMIT ?",
                      {limit});
  }
  // Folders are counted in memory over batches of paths, never holding the whole path list.
  std::unordered_map<std::string, std::int64_t> counts;
  std::int64_t after = 0;
  for (;;) {
    std::int64_t seen = 0;
    conn.for_each("SELECT f.id AS id, f.path AS path FROM files f WHERE f.id > ? AND " + live +
                      " ORDER BY f.id LIMIT ?",
                  {after, FOLDER_FACET_BATCH}, [&](const Row& r) {
                    ++seen;
                    after = r["id"].get<std::int64_t>();
                    if (!r["path"].is_string()) return;
                    std::string folder = folder_of(r["path"].get_ref<const std::string&>());
                    if (!folder.empty()) ++counts[std::move(folder)];
                  });
    if (seen < FOLDER_FACET_BATCH) break;
  }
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
  std::vector<Row> out;
  for (const auto& b : buckets) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(Row{{"value", *b.folder}, {"label", *b.folder}, {"count", b.count}});
  }
  return out;
}

Row browse_files(Connection& conn, const std::string& dimension, const std::string& value,
                 const BrowseOptions& options) {
  require_dimension(dimension);
  if (!contains(BROWSE_FOLDER_SCOPES, options.folder_scope)) {
    throw ValueError(
        not_one_of("Invalid folder scope ", options.folder_scope, BROWSE_FOLDER_SCOPES));
  }
  std::string where = kLive;
  Params params;
  if (options.repository_id) {
    where += " AND f.drive_id = ?";
    params.emplace_back(*options.repository_id);
  }
  std::string joins;
  bool matches_nothing = false;
  if (dimension == "repository") {
    const auto id = parse_whole_number(value);
    if (!id) return Row{{"files", Json::array()}, {"total", 0}};
    where += " AND f.drive_id = ?";
    params.emplace_back(*id);
  } else if (const auto bucket = bucket_filter(dimension, value, options.folder_scope)) {
    joins = bucket->joins;
    where += " AND " + bucket->condition;
    params.insert(params.end(), bucket->params.begin(), bucket->params.end());
  } else {
    matches_nothing = true;
  }
  if (options.media_category && !search::is_media_category(*options.media_category)) {
    throw ValueError(
        not_one_of("Invalid media category ", *options.media_category, search::MEDIA_CATEGORIES));
  }

  const std::int64_t total =
      matches_nothing
          ? 0
          : conn.scalar("SELECT COUNT(*) FROM files f" + joins + " WHERE " + where, params)
                .get<std::int64_t>();
  const std::string page_sql =
      "SELECT f.id AS file_id, f.filename AS filename, f.path AS path, f.mime_type AS mime_type,"
      " f.size_bytes AS size_bytes, f.modified_at AS modified_at FROM files f" +
      joins + " WHERE " + where +
      " ORDER BY f.filename COLLATE NOCASE ASC, f.id ASC LIMIT ? OFFSET ?";

  Json files = Json::array();
  Row page;
  if (!options.media_category) {
    if (!matches_nothing) {
      Params p = params;
      p.emplace_back(options.limit);
      p.emplace_back(options.offset);
      for (const auto& r : conn.query(page_sql, p)) files.push_back(browse_file_row(r));
    }
    const std::int64_t next = options.offset + static_cast<std::int64_t>(files.size());
    page["files"] = std::move(files);
    page["total"] = total;
    page["next_offset"] = next;
    page["has_more"] = next < total;
    page["scan_capped"] = false;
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
    struct StopWalk {};
    Params p = params;
    p.emplace_back(BROWSE_MEDIA_SCAN_CAP);
    p.emplace_back(cursor);
    bool stopped = false;
    try {
      conn.for_each(page_sql, p, [&](const Row& r) {
        ++cursor;
        ++examined;
        if (search::categorize_media(text_view(r["mime_type"]), text_view(r["filename"]),
                                     text_view(r["path"])) == category) {
          files.push_back(browse_file_row(r));
          ++matched;
        }
        if (matched >= options.limit || examined >= BROWSE_MEDIA_SCAN_CAP) throw StopWalk{};
      });
    } catch (const StopWalk&) {
      stopped = true;
    }
    // The bucket ran out before the walk had to stop.
    if (!stopped) exhausted = true;
  }
  if (cursor >= total) exhausted = true;
  page["files"] = std::move(files);
  page["total"] = total;
  page["next_offset"] = cursor;
  page["has_more"] = !exhausted;
  page["scan_capped"] = !exhausted && matched < options.limit;
  return page;
}

Row browse_dimension_context(Connection& conn, const std::string& dimension) {
  require_dimension(dimension);
  const std::string live = kLive;
  const std::int64_t total =
      conn.scalar("SELECT COUNT(*) FROM files f WHERE " + live).get<std::int64_t>();
  std::int64_t with_value = total;
  Json pending = nullptr;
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
          " (m.gps_location IS NULL OR TRIM(m.gps_location) = '')");
    }
  }
  Row out;
  out["dimension"] = dimension;
  out["total_files"] = total;
  out["files_with_value"] = with_value;
  out["pending_enrichment"] = pending;
  return out;
}

}  // namespace lumatrove::db
