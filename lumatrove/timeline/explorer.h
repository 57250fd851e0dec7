// The timeline explorer: the read-only chronological browse of the catalog (years, the months of a
// year, the days of a month, the files of a day) and the date lookup behind the date search terms.
// Every file is placed by its effective date (modified time, else the start of the scan that found
// it), bucketed in UTC; files with neither time are undated and only counted by the span. Every
// function reads on the caller's connection, writes nothing and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/timeline/calendar.h"

namespace lumatrove::timeline {

inline constexpr std::int64_t kDayFilesDefaultLimit = 500;
inline constexpr std::int64_t kResolveDefaultLimit = 200000;
inline constexpr std::size_t kThumbnailsPerBucket = 4;

struct Span {
  std::optional<std::int64_t> oldest_year;  // UTC years of the oldest and newest effective date;
  std::optional<std::int64_t> newest_year;  // nothing when no active file is dated
  std::int64_t dated_files = 0;
  std::int64_t undated_files = 0;
  std::int64_t total_files = 0;  // dated + undated
};

struct YearEntry {
  std::int64_t year = 0;
  std::int64_t file_count = 0;
  std::int64_t total_size = 0;
};

struct MonthEntry {
  int month = 0;  // 1 to 12
  std::string label;
  std::int64_t file_count = 0;
  std::int64_t total_size = 0;
  std::vector<std::int64_t> thumbnails;  // up to 4 image ids, newest first
};

struct DayEntry {
  int day = 0;
  std::string date;     // "YYYY-MM-DD"
  std::string weekday;  // "Monday" to "Sunday"
  std::int64_t file_count = 0;
  std::int64_t total_size = 0;
  std::vector<std::int64_t> thumbnails;  // up to 4 image ids, newest first
};

struct DayFile {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  std::int64_t effective_ts = 0;
  std::string time;  // "HH:MM" UTC
  bool is_image = false;
};

struct HourGroup {
  int hour = 0;
  std::string label;  // "09:00"
  std::vector<DayFile> files;
};

struct DayFiles {
  std::string date;  // "YYYY-MM-DD"
  std::int64_t file_count = 0;  // every file of the day, before paging
  std::int64_t returned = 0;    // files on this page
  std::vector<HourGroup> groups;  // ascending hour
};

// The dated span and the dated/undated counts of the active files. Throws SqliteError.
Span timeline_span(db::Connection& conn);

// Files and bytes per UTC year of the active dated files, newest year first. Throws SqliteError.
std::vector<YearEntry> timeline_years(db::Connection& conn);

// The months of `year` that have files, newest first, each with its 4 newest images. Throws
// ValueError for a year outside 1 to 9999, SqliteError.
std::vector<MonthEntry> timeline_months(db::Connection& conn, std::int64_t year);

// The days of the month that have files, ascending, each with its 4 newest images. Throws
// ValueError for a bad year or a month outside 1 to 12, SqliteError.
std::vector<DayEntry> timeline_days(db::Connection& conn, std::int64_t year, std::int64_t month);

// One page of the day's files in effective-date order, then id, grouped by UTC hour; `limit` is
// raised to 1 and `offset` to 0. Throws ValueError for a bad year or month or a day that is not a
// day of that month (never another day's files), SqliteError.
DayFiles timeline_day_files(db::Connection& conn, std::int64_t year, std::int64_t month,
                            std::int64_t day, std::int64_t limit = kDayFilesDefaultLimit,
                            std::int64_t offset = 0);

// Ids (no order, at most `limit`) of the active files whose effective date lies in the day when
// year, month and day are given, else the month when year and month are, else the year; a month
// without a year selects that month of every year. Nothing at all gives no ids; so does a day that
// is not a day of its month. Throws ValueError for a year outside 1 to 9999 or a month outside 1
// to 12, SqliteError.
std::vector<std::int64_t> resolve_file_ids(db::Connection& conn, std::optional<std::int64_t> year,
                                           std::optional<std::int64_t> month,
                                           std::optional<std::int64_t> day,
                                           std::int64_t limit = kResolveDefaultLimit);

}  // namespace lumatrove::timeline
