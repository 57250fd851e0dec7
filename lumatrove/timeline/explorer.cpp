// The timeline explorer over the catalog's timeline reads.
#include "lumatrove/timeline/explorer.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "lumatrove/db/timeline_queries.h"
#include "lumatrove/util/time.h"

namespace lumatrove::timeline {

namespace {

// Answers each browse level the same way: the requested year, month or day becomes a UTC epoch
// range, the database layer reads that range, and the rows are folded into entries. The month and
// day listings join two reads, per-day totals and a newest-first image walk, on the month or day
// number. The day view groups one page of rows by hour. The id lookup instead collects one or more
// ranges and hands them over in a single read.
constexpr std::int64_t kDaySecs = 86400;

db::EffectiveRange as_db(const EpochRange& range) { return {range.from, range.to}; }

CivilDate date_of_day(std::int64_t day_number) { return utc_date(day_number * kDaySecs); }

// The 4 newest images of each bucket, walking the range's images newest first once.
template <typename BucketOf>
std::map<int, std::vector<std::int64_t>> newest_images(db::Connection& conn,
                                                       const EpochRange& range,
                                                       BucketOf bucket_of) {
  std::map<int, std::vector<std::int64_t>> out;
  for (const db::EffectiveFile& image : db::effective_images_newest_first(conn, as_db(range))) {
    auto& bucket = out[bucket_of(utc_date(image.effective_ts))];
    // The walk is newest first, so the first ids to arrive are the ones to keep. Later images of a
    // full bucket are dropped.
    if (bucket.size() < kThumbnailsPerBucket) bucket.push_back(image.file_id);
  }
  return out;
}

std::string two_digits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

bool is_day_of_month(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The 29th of February 2023 fails because 29 > 28. The month itself is not checked here;
  // resolve_file_ids passes it through day_range or month_range whichever way this answers.
  return day >= 1 && day <= util::days_in_month(year, static_cast<unsigned>(month));
}

}  // namespace

Span timeline_span(db::Connection& conn) {
  const db::EffectiveSpan raw = db::effective_date_span(conn);
  Span span;
  if (raw.oldest) span.oldest_year = utc_date(*raw.oldest).year;
  if (raw.newest) span.newest_year = utc_date(*raw.newest).year;
  span.dated_files = raw.dated_files;
  span.undated_files = raw.undated_files;
  span.total_files = raw.dated_files + raw.undated_files;
  return span;
}

std::vector<YearEntry> timeline_years(db::Connection& conn) {
  const auto totals = db::effective_year_totals(conn);
  std::vector<YearEntry> out;
  for (auto it = totals.rbegin(); it != totals.rend(); ++it) {
    // The years a date range can be formed for.
    if (it->year < 1 || it->year > 9999) continue;
    out.push_back({it->year, it->file_count, it->total_size});
  }
  return out;
}

std::vector<MonthEntry> timeline_months(db::Connection& conn, std::int64_t year) {
  const EpochRange range = year_range(year);
  std::vector<MonthEntry> out;
  for (const db::EffectiveDayTotal& day : db::effective_day_totals(conn, as_db(range))) {
    // The total carries a day number counted from 1970-01-01: day 31 becomes 31 * 86400 seconds,
    // which is 1 February 1970, so month 2.
    const int month = date_of_day(day.day).month;
    // Only the last entry is compared, so the days of a month must arrive next to each other.
    // Totals for 30 January, 31 January and 2 February give two entries, the first summing two
    // days.
    if (out.empty() || out.back().month != month) out.push_back({month, month_name(month), 0, 0, {}});
    out.back().file_count += day.file_count;
    out.back().total_size += day.total_size;
  }
  // The bare month number is a sufficient key because the range covers a single year.
  auto thumbs = newest_images(conn, range, [](const CivilDate& d) { return d.month; });
  // A month without images gets an empty list, since the lookup creates the missing bucket.
  for (MonthEntry& entry : out) entry.thumbnails = std::move(thumbs[entry.month]);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<DayEntry> timeline_days(db::Connection& conn, std::int64_t year, std::int64_t month) {
  const EpochRange range = month_range(year, month);
  std::vector<DayEntry> out;
  for (const db::EffectiveDayTotal& total : db::effective_day_totals(conn, as_db(range))) {
    const CivilDate date = date_of_day(total.day);
    DayEntry entry;
    entry.day = date.day;
    entry.date = iso_date(date);
    entry.weekday = weekday_name(date.year, date.month, date.day);
    entry.file_count = total.file_count;
    entry.total_size = total.total_size;
    out.push_back(std::move(entry));
  }
  auto thumbs = newest_images(conn, range, [](const CivilDate& d) { return d.day; });
  for (DayEntry& entry : out) entry.thumbnails = std::move(thumbs[entry.day]);
  return out;
}

DayFiles timeline_day_files(db::Connection& conn, std::int64_t year, std::int64_t month,
                            std::int64_t day, std::int64_t limit, std::int64_t offset) {
  // Comes first so that a bad date throws before the month and day are narrowed to int below.
  const EpochRange range = day_range(year, month, day);
  DayFiles out;
  out.date = iso_date(CivilDate{year, static_cast<int>(month), static_cast<int>(day)});
  out.file_count = db::count_effective_files(conn, as_db(range));
  // A limit of 0 or -5 reads one row, and a negative offset starts at the first.
  const auto page = db::effective_files_page(conn, as_db(range), std::max<std::int64_t>(1, limit),
                                             std::max<std::int64_t>(0, offset));
  out.returned = static_cast<std::int64_t>(page.size());
  std::map<int, HourGroup> groups;
  for (const db::EffectiveFileRow& row : page) {
    // Seconds since UTC midnight. For 34567 the hour is 9, the remainder 2167 gives minute 36, and
    // the file shows "09:36" under "09:00".
    const std::int64_t secs_of_day = row.effective_ts - range.from;
    const int hour = static_cast<int>(secs_of_day / 3600);
    const int minute = static_cast<int>(secs_of_day % 3600 / 60);
    HourGroup& group = groups[hour];
    // An empty label marks a group the map has just created. The hour cannot serve, as 0 is also
    // the real midnight hour.
    if (group.label.empty()) {
      group.hour = hour;
      group.label = two_digits(hour) + ":00";
    }
    DayFile file;
    file.file_id = row.file_id;
    file.filename = row.filename;
    file.path = row.path;
    file.mime_type = row.mime_type;
    file.size_bytes = row.size_bytes;
    file.effective_ts = row.effective_ts;
    file.time = two_digits(hour) + ":" + two_digits(minute);
    file.is_image = row.mime_type && row.mime_type->rfind("image/", 0) == 0;
    group.files.push_back(std::move(file));
  }
  // Hours with no file on this page get no group, and an hour split by paging appears on both
  // pages.
  for (auto& [hour, group] : groups) out.groups.push_back(std::move(group));
  return out;
}

std::vector<std::int64_t> resolve_file_ids(db::Connection& conn, std::optional<std::int64_t> year,
                                           std::optional<std::int64_t> month,
                                           std::optional<std::int64_t> day, std::int64_t limit) {
  std::vector<db::EffectiveRange> ranges;
  // The day counts only when year and month are both given: year with day selects the whole year,
  // month with day selects that month of every year, and a day alone selects nothing.
  if (year && month && day) {
    // A day the month does not have matches no file rather than a day of the next month.
    if (!is_day_of_month(*year, *month, *day)) {
      (void)month_range(*year, *month);  // a bad year or month is still refused
      return {};
    }
    ranges.push_back(as_db(day_range(*year, *month, *day)));
  } else if (year && month) {
    ranges.push_back(as_db(month_range(*year, *month)));
  } else if (year) {
    ranges.push_back(as_db(year_range(*year)));
  } else if (month) {
    // That month of every year the archive reaches.
    (void)month_range(1970, *month);
    // The month has been checked by now, so a bad one throws even when the catalog has no dated
    // files.
    const auto bounds = db::effective_date_bounds(conn);
    if (!bounds) return {};
    // The upper bound is exclusive, hence the -1: a bound at midnight on 1 January 2024 ends the
    // loop at 2023. The years are clamped because month_range refuses those outside 1 to 9999.
    for (std::int64_t y = std::max<std::int64_t>(1, utc_date(bounds->from).year);
         y <= std::min<std::int64_t>(9999, utc_date(bounds->to - 1).year); ++y) {
      ranges.push_back(as_db(month_range(y, *month)));
    }
  }
  if (ranges.empty() || limit < 1) return {};
  return db::effective_file_ids(conn, ranges, limit);
}

}  // namespace lumatrove::timeline
