// The catalog reads behind the timeline: active files placed by their effective date (the file's
// modified_at, else the started_at of the scan that found it), counted per UTC day, listed in a
// range, or picked as image thumbnails. Ranges are half-open epoch-second comparisons, so no row's
// date is ever formatted; callers turn the day numbers into calendar buckets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Epoch seconds [from, to).
struct EffectiveRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// Smallest and largest effective date (nothing when no active file has one) and how many active
// files have one and how many have neither time.
struct EffectiveSpan {
  std::optional<std::int64_t> oldest;
  std::optional<std::int64_t> newest;
  std::int64_t dated_files = 0;
  std::int64_t undated_files = 0;
};

// Active dated files of one UTC day: `day` counts days since 1970-01-01 (negative before it).
struct EffectiveDayTotal {
  std::int64_t day = 0;
  std::int64_t file_count = 0;
  std::int64_t total_size = 0;
};

// Active dated files of one UTC year.
struct EffectiveYearTotal {
  std::int64_t year = 0;
  std::int64_t file_count = 0;
  std::int64_t total_size = 0;
};

// An active dated file and its effective date.
struct EffectiveFile {
  std::int64_t file_id = 0;
  std::int64_t effective_ts = 0;
};

// One active file of a range, as the day listing shows it.
struct EffectiveFileRow {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;  // 0 when unknown
  std::int64_t effective_ts = 0;
};

// Epoch seconds that enclose every active file's effective date, read from the modified-time index
// and the scans without a pass over the files (so possibly wider than the dates themselves);
// nothing on a catalog with neither. Read only; throws SqliteError.
std::optional<EffectiveRange> effective_date_bounds(Connection& conn);

// Files and bytes of the active dated files per UTC year of their effective date, ascending;
// years without files are absent, years before 1 included, dates past year 9999 left out. Read
// from the per-month totals and the files without a modified time, not from every file. Read
// only; throws SqliteError.
std::vector<EffectiveYearTotal> effective_year_totals(Connection& conn);

// The span over all active files, without a pass over them. Read only; throws SqliteError.
EffectiveSpan effective_date_span(Connection& conn);

// Files and bytes per UTC day of the active files in `range`; days without files are absent;
// ascending by day. Read only; throws SqliteError.
std::vector<EffectiveDayTotal> effective_day_totals(Connection& conn, const EffectiveRange& range);

// The active files in `range` whose MIME type matches "image/%", newest effective date first,
// then highest id. Read only; throws SqliteError.
std::vector<EffectiveFile> effective_images_newest_first(Connection& conn,
                                                         const EffectiveRange& range);

// How many active files lie in `range`. Read only; throws SqliteError.
std::int64_t count_effective_files(Connection& conn, const EffectiveRange& range);

// The active files in `range` by effective date, then id, skipping `offset` and taking at most
// `limit`. Read only; throws SqliteError.
std::vector<EffectiveFileRow> effective_files_page(Connection& conn, const EffectiveRange& range,
                                                   std::int64_t limit, std::int64_t offset);

// Ids of active files whose effective date lies in any of `ranges`, at most `limit`, in no
// particular order; no ranges give no ids. Read only; throws SqliteError.
std::vector<std::int64_t> effective_file_ids(Connection& conn,
                                             const std::vector<EffectiveRange>& ranges,
                                             std::int64_t limit);

}  // namespace lumatrove::db
