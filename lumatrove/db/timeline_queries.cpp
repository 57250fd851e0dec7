// Timeline reads over files and scans.
#include "lumatrove/db/timeline_queries.h"

#include <algorithm>
#include <array>
#include <map>

#include "lumatrove/util/json.h"

namespace lumatrove::db {

namespace {

// UTC day number of `eff`, rounding down before 1970 too (SQLite's % keeps the dividend's sign).
constexpr const char* kDayOf = "(eff - (((eff % 86400) + 86400) % 86400)) / 86400";

// Ranges bound per statement: four parameters each, well below SQLite's limit.
constexpr std::size_t kRangeChunk = 200;

// True when a scan started inside one of `ranges`: only then can a file fall back on a scan start
// there, so otherwise the scan-start half of a range read is left out.
bool scan_started_in(Connection& conn, const std::vector<EffectiveRange>& ranges) {
  std::string sql = "SELECT 1 FROM scans WHERE ";
  Params params;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += "(started_at >= ? AND started_at < ?)";
    params.emplace_back(ranges[i].from);
    params.emplace_back(ranges[i].to);
  }
  return conn.query_one(sql + " LIMIT 1", params).has_value();
}

// The active files whose effective date lies in one of `ranges`, selecting `columns` (written
// against f, with "{eff}" standing for the effective date) and binding into `params`. The two
// halves split the effective date's two sources: the modified-time half reads its index range,
// and the scan-start half, needed only when a scan started in a range, the files without a
// modified time.
std::string ranged_frame(Connection& conn, const std::string& columns,
                         const std::vector<EffectiveRange>& ranges, const std::string& extra_where,
                         Params& params) {
  const auto fill = [&](const std::string& eff) {
    std::string text = columns;
    for (auto at = text.find("{eff}"); at != std::string::npos; at = text.find("{eff}", at)) {
      text.replace(at, 5, eff);
      at += eff.size();
    }
    return text;
  };
  const auto any_range = [&](const std::string& column) {
    std::string clause = "(";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (i > 0) clause += " OR ";
      clause += "(" + column + " >= ? AND " + column + " < ?)";
      params.emplace_back(ranges[i].from);
      params.emplace_back(ranges[i].to);
    }
    return clause + ")";
  };
  std::string sql = "SELECT " + fill("f.modified_at") + " FROM files f WHERE f.status != 'removed'" +
                    extra_where + " AND " + any_range("f.modified_at");
  if (!scan_started_in(conn, ranges)) return sql;
  sql += " UNION ALL SELECT " + fill("s.started_at") +
         " FROM files f JOIN scans s ON s.id = f.scan_id WHERE f.status != 'removed'" +
         extra_where + " AND f.modified_at IS NULL AND " + any_range("s.started_at");
  return sql;
}

std::int64_t int_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

// The smallest and largest modified time of an active file (null each when none): the index is
// walked from each end only until the first active file.
std::array<Json, 2> modified_ends(Connection& conn) {
  return {conn.scalar("SELECT modified_at FROM files WHERE modified_at IS NOT NULL"
                      " AND status != 'removed' ORDER BY modified_at LIMIT 1"),
          conn.scalar("SELECT modified_at FROM files WHERE modified_at IS NOT NULL"
                      " AND status != 'removed' ORDER BY modified_at DESC LIMIT 1")};
}

}  // namespace

std::optional<EffectiveRange> effective_date_bounds(Connection& conn) {
  std::optional<std::int64_t> low;
  std::optional<std::int64_t> high;
  const auto widen = [&](const Json& value) {
    if (!value.is_number()) return;
    const std::int64_t v = int_of(value);
    low = low ? std::min(*low, v) : v;
    high = high ? std::max(*high, v) : v;
  };
  for (const Json& end : modified_ends(conn)) widen(end);
  if (const auto scans = conn.query_one("SELECT MIN(started_at) AS low, MAX(started_at) AS high"
                                        " FROM scans")) {
    widen((*scans)["low"]);
    widen((*scans)["high"]);
  }
  if (!low) return std::nullopt;
  return EffectiveRange{*low, *high + 1};
}

std::vector<EffectiveYearTotal> effective_year_totals(Connection& conn) {
  std::map<std::int64_t, EffectiveYearTotal> years;
  const auto add = [&years](const Json& year, const Json& files, const Json& bytes) {
    if (!year.is_number()) return;
    EffectiveYearTotal& total = years[int_of(year)];
    total.year = int_of(year);
    total.file_count += int_of(files);
    total.total_size += int_of(bytes);
  };
  // Dated by their own modified time: the per-month totals the files' triggers keep ("YYYY-MM",
  // a year before 1 signed, "" for a time that cannot be placed).
  for (const Row& row : conn.query(
           "SELECT CAST(substr(month, 1, length(month) - 3) AS INTEGER) AS year,"
           " SUM(file_count) AS n, SUM(size_bytes) AS bytes FROM live_month_totals"
           " WHERE month != '' GROUP BY year")) {
    add(row["year"], row["n"], row["bytes"]);
  }
  // The others by their scan's start, per scan from the index of files without a modified time.
  for (const Row& row : conn.query(
           "SELECT CAST(strftime('%Y', s.started_at, 'unixepoch') AS INTEGER) AS year,"
           " COUNT(*) AS n, COALESCE(SUM(f.size_bytes), 0) AS bytes"
           " FROM files f JOIN scans s ON s.id = f.scan_id"
           " WHERE f.modified_at IS NULL AND f.status != 'removed' GROUP BY f.scan_id")) {
    add(row["year"], row["n"], row["bytes"]);
  }
  std::vector<EffectiveYearTotal> out;
  for (const auto& [year, total] : years) {
    if (total.file_count > 0) out.push_back(total);
  }
  return out;
}

EffectiveSpan effective_date_span(Connection& conn) {
  // Without a pass over the files: the dated count from the per-month totals, the ends from the
  // modified-time index, and the files without a modified time per scan (a missing scan row
  // leaves them undated).
  EffectiveSpan span;
  const auto widen = [&span](const Json& value) {
    if (!value.is_number()) return;
    const std::int64_t v = int_of(value);
    span.oldest = span.oldest ? std::min(*span.oldest, v) : v;
    span.newest = span.newest ? std::max(*span.newest, v) : v;
  };
  span.dated_files = int_of(conn.scalar("SELECT SUM(file_count) FROM live_month_totals"));
  for (const Json& end : modified_ends(conn)) widen(end);
  for (const Row& row : conn.query(
           "SELECT s.started_at AS started, COUNT(*) AS n FROM files f"
           " LEFT JOIN scans s ON s.id = f.scan_id"
           " WHERE f.modified_at IS NULL AND f.status != 'removed' GROUP BY f.scan_id")) {
    if (row["started"].is_number()) {
      span.dated_files += int_of(row["n"]);
      widen(row["started"]);
    } else {
      span.undated_files += int_of(row["n"]);
    }
  }
  return span;
}

std::vector<EffectiveDayTotal> effective_day_totals(Connection& conn, const EffectiveRange& range) {
  Params params;
  const std::string frame =
      ranged_frame(conn, "{eff} AS eff, f.size_bytes AS size", {range}, "", params);
  const std::string sql = std::string("SELECT ") + kDayOf +
                          " AS day, COUNT(*) AS n, COALESCE(SUM(size), 0) AS bytes FROM (" +
                          frame + ") WHERE eff IS NOT NULL GROUP BY day ORDER BY day";
  std::vector<EffectiveDayTotal> out;
  for (const Row& row : conn.query(sql, params)) {
    out.push_back({int_of(row["day"]), int_of(row["n"]), int_of(row["bytes"])});
  }
  return out;
}

std::vector<EffectiveFile> effective_images_newest_first(Connection& conn,
                                                         const EffectiveRange& range) {
  Params params;
  const std::string frame = ranged_frame(conn, "f.id AS id, {eff} AS eff", {range},
                                         " AND f.mime_type LIKE 'image/%'", params);
  std::vector<EffectiveFile> out;
  conn.for_each("SELECT id, eff FROM (" + frame + ") ORDER BY eff DESC, id DESC", params,
                [&out](const Row& row) { out.push_back({int_of(row["id"]), int_of(row["eff"])}); });
  return out;
}

std::int64_t count_effective_files(Connection& conn, const EffectiveRange& range) {
  Params params;
  const std::string frame = ranged_frame(conn, "f.id AS id", {range}, "", params);
  return int_of(conn.scalar("SELECT COUNT(*) FROM (" + frame + ")", params));
}

std::vector<EffectiveFileRow> effective_files_page(Connection& conn, const EffectiveRange& range,
                                                   std::int64_t limit, std::int64_t offset) {
  Params params;
  const std::string frame = ranged_frame(
      conn, "f.id AS id, f.filename AS filename, f.path AS path, f.mime_type AS mime_type,"
      " f.size_bytes AS size_bytes, {eff} AS eff",
      {range}, "", params);
  params.emplace_back(limit);
  params.emplace_back(offset);
  std::vector<EffectiveFileRow> out;
  for (const Row& row :
       conn.query("SELECT * FROM (" + frame + ") ORDER BY eff, id LIMIT ? OFFSET ?", params)) {
    EffectiveFileRow file;
    file.file_id = int_of(row["id"]);
    if (row["filename"].is_string()) file.filename = row["filename"].get<std::string>();
    if (row["path"].is_string()) file.path = row["path"].get<std::string>();
    if (row["mime_type"].is_string()) file.mime_type = row["mime_type"].get<std::string>();
    file.size_bytes = int_of(row["size_bytes"]);
    file.effective_ts = int_of(row["eff"]);
    out.push_back(std::move(file));
  }
  return out;
}

std::vector<std::int64_t> effective_file_ids(Connection& conn,
                                             const std::vector<EffectiveRange>& ranges,
                                             std::int64_t limit) {
  std::vector<std::int64_t> out;
  for (std::size_t start = 0; start < ranges.size() && static_cast<std::int64_t>(out.size()) < limit;
       start += kRangeChunk) {
    const std::vector<EffectiveRange> chunk(
        ranges.begin() + static_cast<std::ptrdiff_t>(start),
        ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), start + kRangeChunk)));
    Params params;
    const std::string frame = ranged_frame(conn, "f.id AS id", chunk, "", params);
    params.emplace_back(limit - static_cast<std::int64_t>(out.size()));
    conn.for_each("SELECT id FROM (" + frame + ") LIMIT ?", params,
                  [&out](const Row& row) { out.push_back(int_of(row["id"])); });
  }
  return out;
}

}  // namespace lumatrove::db
