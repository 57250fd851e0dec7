// The timeline explorer over small catalogs: placement by effective date in UTC, the levels,
// thumbnails, day paging and the date lookup.
#include "lumatrove/timeline/explorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "lumatrove/db/migrations.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/timeline/calendar.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/time.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::timeline {
namespace {

using testing::CatalogFixture;
using testing::FileSpec;

// Seconds since the epoch for a UTC time, worked out without the C library's local time. For
// example utc(2025, 12, 31, 23, 30) is 1767223800, 1800 seconds before 2026 starts. The default of
// noon keeps a file well away from both ends of its day.
std::int64_t utc(std::int64_t y, unsigned m, unsigned d, int hour = 12, int minute = 0) {
  return util::days_from_civil(y, m, d) * 86400 + hour * 3600 + minute * 60;
}

// Sets TZ for the scope and puts the previous zone back.
class LocalZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset makes the C library take up the new zone at once.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // An unset TZ is put back as unset, not as an empty text, since the C library treats the two
  // differently. The final tzset is needed for the restored zone to take effect in later tests.
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

class Explorer : public ::testing::Test {
 protected:
  // The default type is an image because only images can become thumbnails; tests pass another
  // type when a file should count but not be shown.
  std::int64_t file(std::int64_t modified_at, const char* mime = "image/jpeg",
                    std::int64_t size = 100) {
    FileSpec spec;
    spec.modified_at = modified_at;
    spec.mime_type = mime;
    spec.size_bytes = size;
    return fx.add_file(spec);
  }
  // A file without a modified time, placed by its scan's start.
  std::int64_t file_found_by_scan(std::int64_t scan_started_at) {
    // The scan gets its start time first, then the file is tied to it and its modified time
    // cleared, so that the effective date can only come from the scan.
    const std::int64_t scan = fx.add_scan();
    fx.conn().execute("UPDATE scans SET started_at = ? WHERE id = ?", {scan_started_at, scan});
    FileSpec spec;
    spec.scan_id = scan;
    const std::int64_t id = fx.add_file(spec);
    fx.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {id});
    fx.conn().commit();
    return id;
  }
  // A file with neither time: no modified time and no scan row to fall back on.
  std::int64_t undated_file() {
    // Starts from a file without a modified time and then points it at a scan number that has no
    // row, which takes away the second source of a date too.
    const std::int64_t id = file_found_by_scan(0);
    fx.conn().execute("PRAGMA foreign_keys = OFF");
    fx.conn().execute("UPDATE files SET scan_id = 999999 WHERE id = ?", {id});
    fx.conn().commit();
    fx.conn().execute("PRAGMA foreign_keys = ON");
    return id;
  }
  // The row stays in the table and only its status changes, so each query under test has to leave
  // such files out by itself.
  void remove(std::int64_t id) {
    fx.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {id});
    fx.conn().commit();
  }
  // Returns a set so that tests compare which files were found and not their order. A duplicate id
  // would vanish here, so the test of the limit calls resolve_file_ids directly.
  std::set<std::int64_t> resolve(std::optional<std::int64_t> y, std::optional<std::int64_t> m,
                                 std::optional<std::int64_t> d = std::nullopt) {
    const auto ids = resolve_file_ids(fx.conn(), y, m, d);
    return {ids.begin(), ids.end()};
  }

  CatalogFixture fx;
};

TEST_F(Explorer, EmptyCatalogHasNullYearsAndEmptyLevels) {
  const Span span = timeline_span(fx.conn());
  EXPECT_FALSE(span.oldest_year);
  EXPECT_FALSE(span.newest_year);
  EXPECT_EQ(span.total_files, 0);
  EXPECT_TRUE(timeline_years(fx.conn()).empty());
  EXPECT_TRUE(timeline_months(fx.conn(), 2024).empty());
  EXPECT_TRUE(timeline_days(fx.conn(), 2024, 2).empty());
  // A real date without files is a valid answer that still carries its date text. Only dates
  // missing from the calendar are refused.
  const DayFiles day = timeline_day_files(fx.conn(), 2024, 2, 29);
  EXPECT_EQ(day.date, "2024-02-29");
  EXPECT_EQ(day.file_count, 0);
  EXPECT_TRUE(day.groups.empty());
  EXPECT_TRUE(resolve(2024, std::nullopt).empty());
}

TEST_F(Explorer, LateOnNewYearsEveStaysInItsUtcYearWhateverTheLocalZone) {
  const LocalZone zone("Asia/Tokyo");  // 08:30 on 1 January 2026 there
  // Read in the local zone this moment belongs to 2026, so a level that used local time would move
  // the file to another year, month, day and hour. Each level is checked in turn for that reason.
  const std::int64_t id = file(utc(2025, 12, 31, 23, 30));
  const auto years = timeline_years(fx.conn());
  ASSERT_EQ(years.size(), 1u);
  EXPECT_EQ(years[0].year, 2025);
  EXPECT_EQ(timeline_span(fx.conn()).newest_year, 2025);
  const auto months = timeline_months(fx.conn(), 2025);
  ASSERT_EQ(months.size(), 1u);
  EXPECT_EQ(months[0].month, 12);
  const auto days = timeline_days(fx.conn(), 2025, 12);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, 31);
  EXPECT_EQ(days[0].weekday, "Wednesday");
  const DayFiles files = timeline_day_files(fx.conn(), 2025, 12, 31);
  ASSERT_EQ(files.groups.size(), 1u);
  EXPECT_EQ(files.groups[0].hour, 23);
  EXPECT_EQ(files.groups[0].files[0].time, "23:30");
  EXPECT_EQ(resolve(2025, std::nullopt), std::set<std::int64_t>{id});
  EXPECT_TRUE(resolve(2026, std::nullopt).empty());
  EXPECT_TRUE(timeline_months(fx.conn(), 2026).empty());
}

TEST_F(Explorer, ScanStartStandsInForAMissingModifiedTimeAndUndatedFilesAreOnlyCounted) {
  const std::int64_t by_scan = file_found_by_scan(utc(2024, 6, 1));
  const std::int64_t modified = file(utc(2021, 3, 4), "text/plain", 40);
  undated_file();
  // Its year is older than the rest, so if removed files were counted the oldest year would become
  // 2019 and the total 4.
  remove(file(utc(2019, 1, 1)));  // removed files count nowhere
  const Span span = timeline_span(fx.conn());
  EXPECT_EQ(span.oldest_year, 2021);
  EXPECT_EQ(span.newest_year, 2024);
  EXPECT_EQ(span.dated_files, 2);
  EXPECT_EQ(span.undated_files, 1);
  // The total is dated plus undated, here 2 + 1. The undated file appears in no year, so the year
  // counts add up to less than the total.
  EXPECT_EQ(span.total_files, 3);
  const auto years = timeline_years(fx.conn());
  ASSERT_EQ(years.size(), 2u);
  EXPECT_EQ(years[0].year, 2024);
  EXPECT_EQ(years[1].year, 2021);
  EXPECT_EQ(years[1].total_size, 40);
  EXPECT_EQ(resolve(2024, 6, 1), std::set<std::int64_t>{by_scan});
  // A month without a year matches that month in each year; only the file of 4 March 2021
  // qualifies here.
  EXPECT_EQ(resolve(std::nullopt, 3), std::set<std::int64_t>{modified});
  EXPECT_TRUE(resolve(2019, std::nullopt).empty());
}

// The overview as one pass over every active file gives it: each placed by its effective date in
// its UTC year, the years that cannot be browsed left out of the list but not of the span.
using OverviewFigures =
    std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::int64_t, std::int64_t,
               std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>>;

// Gathers what the explorer's own functions report into one tuple, so that a single comparison
// covers the span, both counts and the year list. The list keeps the order timeline_years
// returned, which makes the order part of the comparison.
OverviewFigures overview_of(db::Connection& conn) {
  const Span span = timeline_span(conn);
  OverviewFigures out{span.oldest_year, span.newest_year, span.dated_files, span.undated_files, {}};
  EXPECT_EQ(span.total_files, span.dated_files + span.undated_files);
  for (const YearEntry& y : timeline_years(conn)) {
    std::get<4>(out).emplace_back(y.year, y.file_count, y.total_size);
  }
  return out;
}

// Works the same figures out from the files table alone, without the stored totals, so an error in
// keeping those totals cannot hide in the expected value.
OverviewFigures recount_overview(db::Connection& conn) {
  std::optional<std::int64_t> oldest, newest;
  std::int64_t dated = 0, undated = 0;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> years;
  // The LEFT JOIN keeps files whose scan row is missing. With an inner join they would drop out
  // and the undated count would be too low.
  for (const auto& row : conn.query(
           "SELECT COALESCE(f.modified_at, s.started_at) AS eff, f.size_bytes AS size"
           " FROM files f LEFT JOIN scans s ON s.id = f.scan_id WHERE f.status != 'removed'")) {
    // eff is null when neither the file nor its scan has a time; such a file counts as undated and
    // touches neither the span nor a year.
    if (!row["eff"].is_number_integer()) {
      ++undated;
      continue;
    }
    const std::int64_t eff = row["eff"].get<std::int64_t>();
    ++dated;
    // The span is widened before the year is checked, so a file in year 0 or year 10000 still
    // moves the oldest or newest year although its year is not listed.
    oldest = oldest ? std::min(*oldest, eff) : eff;
    newest = newest ? std::max(*newest, eff) : eff;
    const std::int64_t year = utc_date(eff).year;
    if (year < 1 || year > 9999) continue;
    years[year].first += 1;
    years[year].second += row["size"].get<std::int64_t>();
  }
  OverviewFigures out{std::nullopt, std::nullopt, dated, undated, {}};
  if (oldest) std::get<0>(out) = utc_date(*oldest).year;
  if (newest) std::get<1>(out) = utc_date(*newest).year;
  // The map is in ascending order, so walking it backwards puts the newest year first, as
  // timeline_years does.
  for (auto it = years.rbegin(); it != years.rend(); ++it) {
    std::get<4>(out).emplace_back(it->first, it->second.first, it->second.second);
  }
  return out;
}

// The overview reads totals the catalog keeps as files are written, not the files themselves:
// after every kind of write, and after an upgrade that fills them from the files, it must still
// agree with a recount.
TEST_F(Explorer, OverviewAgreesWithARecountThroughEveryKindOfWrite) {
  std::vector<std::int64_t> ids;
  // Spreads 40 files over the years 2000 to 2006, all months and all hours, with sizes 100 to 139.
  // For i = 8 that is 28 September 2001 at 08:00 with 108 bytes. Day 28 exists in each month, so
  // no date is invalid.
  for (int i = 0; i < 40; ++i) {
    ids.push_back(file(utc(2000 + i % 7, static_cast<unsigned>(1 + i % 12), 28, i % 24),
                       "image/jpeg", 100 + i));
  }
  file(utc(1969, 12, 31, 23, 59), "text/plain", 7);                   // before the epoch
  file(utc(2025, 12, 31, 23, 59), "text/plain", 9);                   // the last minute of a year
  // The last second of year 0 and, on the next line, the first second of year 10000: the nearest
  // moments on either side that cannot be browsed.
  file(util::days_from_civil(1, 1, 1) * 86400 - 1, "text/plain", 3);  // before year 1
  file(util::days_from_civil(10000, 1, 1) * 86400, "text/plain", 5);  // after year 9999
  file_found_by_scan(utc(2012, 5, 5));
  file_found_by_scan(utc(1999, 12, 31, 23, 59));
  undated_file();
  remove(ids[0]);
  ASSERT_EQ(overview_of(fx.conn()), recount_overview(fx.conn()));

  // The statements build on each other, so their order matters. The second brings back files the
  // first removed, such as id 11 but not 16. Adding 400 days always changes a file's year, and
  // clearing modified_at moves it to its scan's date. Moving the scans' start re-dates files
  // without writing to their rows. The last one copies only files whose scan exists, since a
  // copied dangling scan_id would break the foreign key.
  for (const char* change :
       {"UPDATE files SET status = 'removed' WHERE id % 5 = 1",
        "UPDATE files SET status = 'extracted' WHERE id % 10 = 1",
        "UPDATE files SET size_bytes = size_bytes * 3 WHERE id % 4 = 2",
        "UPDATE files SET size_bytes = size_bytes + 1, status = 'removed' WHERE id % 9 = 3",
        "UPDATE files SET modified_at = modified_at + 400 * 86400 WHERE id % 6 = 4",
        "UPDATE files SET modified_at = NULL WHERE id % 7 = 5",
        "UPDATE files SET modified_at = 1262304000, size_bytes = 1 WHERE modified_at IS NULL"
        " AND id % 2 = 0",
        "UPDATE scans SET started_at = started_at - 20 * 365 * 86400",
        "DELETE FROM files WHERE id % 8 = 6",
        "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, modified_at,"
        " status) SELECT drive_id, scan_id, path || '.copy', filename, extension, size_bytes + 5,"
        " modified_at, status FROM files WHERE id % 3 = 0 AND scan_id IN (SELECT id FROM scans)"}) {
    SCOPED_TRACE(change);
    fx.conn().execute(change);
    fx.conn().commit();
    // Compared after each statement and not once at the end, so the trace names the write that
    // made the totals drift, and a later write cannot cancel the error out.
    EXPECT_EQ(overview_of(fx.conn()), recount_overview(fx.conn()));
  }

  {
    SCOPED_TRACE("a catalog of schema 30, its month totals without sizes");
    // The present triggers, totals table and index go first, so that the older statements run next
    // start without them and the upgrade has to build them again.
    fx.conn().execute_script(
        "DROP TRIGGER files_live_months_insert; DROP TRIGGER files_live_months_update;"
        " DROP TRIGGER files_live_months_delete; DROP TABLE live_month_totals;"
        " DROP INDEX idx_files_undated;");
    fx.conn().execute_statements(db::MIGRATIONS().at(27));
    // Forgetting the versions above 30 makes apply_schema treat the catalog as an old one and run
    // the later steps again over files that already exist.
    fx.conn().execute("DELETE FROM schema_version WHERE version > 30");
    fx.conn().commit();
    db::apply_schema(fx.conn());
    EXPECT_EQ(db::get_schema_version(fx.conn()), db::newest_schema_version());
    EXPECT_EQ(overview_of(fx.conn()), recount_overview(fx.conn()));
    // A correct fill is not enough: the upgrade must also put back what keeps the totals current.
    // Without that, this size change would leave them behind the recount.
    fx.conn().execute("UPDATE files SET size_bytes = size_bytes + 2 WHERE id % 5 = 0");
    fx.conn().commit();
    EXPECT_EQ(overview_of(fx.conn()), recount_overview(fx.conn()));
  }
}

TEST_F(Explorer, MonthAndDayLevelsCountSumAndOrder) {
  file(utc(2024, 1, 5), "image/jpeg", 10);
  file(utc(2024, 1, 5, 18), "application/pdf", 20);
  file(utc(2024, 1, 31, 23, 59), "image/png", 5);
  file(utc(2024, 11, 2), "image/jpeg", 7);
  const auto months = timeline_months(fx.conn(), 2024);
  ASSERT_EQ(months.size(), 2u);
  // Months come newest first, while days within a month come oldest first, as the checks on
  // days[0] and days[1] show.
  EXPECT_EQ(months[0].month, 11);
  EXPECT_EQ(months[0].label, "November");
  EXPECT_EQ(months[1].month, 1);
  EXPECT_EQ(months[1].file_count, 3);
  // 10 + 20 + 5 bytes for January. The day list below splits this into 30 for the 5th and 5 for
  // the 31st, whose file at 23:59 must not slip into February.
  EXPECT_EQ(months[1].total_size, 35);
  const auto days = timeline_days(fx.conn(), 2024, 1);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].date, "2024-01-05");
  EXPECT_EQ(days[0].weekday, "Friday");
  EXPECT_EQ(days[0].file_count, 2);
  EXPECT_EQ(days[0].total_size, 30);
  EXPECT_EQ(days[1].day, 31);
  // A year or month outside the calendar is an error, unlike a valid one without files, which
  // gives an empty list.
  EXPECT_THROW(timeline_months(fx.conn(), 0), ValueError);
  EXPECT_THROW(timeline_days(fx.conn(), 2024, 13), ValueError);
}

TEST_F(Explorer, EachBucketShowsItsFourNewestImages) {
  std::vector<std::int64_t> march;
  for (int d = 1; d <= 6; ++d) march.push_back(file(utc(2026, 3, static_cast<unsigned>(d))));
  const std::int64_t tie = file(utc(2026, 3, 6));  // same time as the newest: higher id first
  // The video and the PDF each form a bucket of their own without images, which shows that buckets
  // are made from files of each type while thumbnails are not.
  file(utc(2026, 3, 20), "video/mp4");
  file(utc(2026, 5, 1), "application/pdf");
  const auto months = timeline_months(fx.conn(), 2026);
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].month, 5);
  EXPECT_TRUE(months[0].thumbnails.empty());
  // March holds seven images and only four are shown: the two of 6 March, then the 5th and the
  // 4th. march[5] is the image of the 6th, since the vector counts from 0.
  EXPECT_EQ(months[1].thumbnails, (std::vector<std::int64_t>{tie, march[5], march[4], march[3]}));
  const auto days = timeline_days(fx.conn(), 2026, 3);
  // Days 1 to 6 and the 20th make seven entries, so index 5 is 6 March and index 6 the 20th.
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days[5].thumbnails, (std::vector<std::int64_t>{tie, march[5]}));
  EXPECT_TRUE(days[6].thumbnails.empty());  // the video's day
}

TEST_F(Explorer, DayFilesGroupByHourAndPage) {
  const std::int64_t a = file(utc(2026, 2, 10, 14, 0));
  // Added before the 09:05 file but later in the day, so the check on the order below fails if
  // files come back by id instead of by time.
  const std::int64_t b = file(utc(2026, 2, 10, 9, 40), "text/plain");
  const std::int64_t c = file(utc(2026, 2, 10, 9, 5));
  file(utc(2026, 2, 11, 0, 0));  // the next day starts exactly at the bound
  const DayFiles day = timeline_day_files(fx.conn(), 2026, 2, 10);
  // The count covers the whole day and returned covers the page; they are equal here because the
  // default page holds all three files.
  EXPECT_EQ(day.file_count, 3);
  EXPECT_EQ(day.returned, 3);
  ASSERT_EQ(day.groups.size(), 2u);
  EXPECT_EQ(day.groups[0].label, "09:00");
  ASSERT_EQ(day.groups[0].files.size(), 2u);
  EXPECT_EQ(day.groups[0].files[0].file_id, c);
  EXPECT_EQ(day.groups[0].files[0].time, "09:05");
  EXPECT_TRUE(day.groups[0].files[0].is_image);
  EXPECT_EQ(day.groups[0].files[1].file_id, b);
  EXPECT_FALSE(day.groups[0].files[1].is_image);
  EXPECT_EQ(day.groups[1].label, "14:00");
  EXPECT_EQ(day.groups[1].files[0].file_id, a);
  const DayFiles second = timeline_day_files(fx.conn(), 2026, 2, 10, 0, -2);  // raised to 1, 0
  EXPECT_EQ(second.returned, 1);
  EXPECT_EQ(second.groups[0].files[0].file_id, c);
  // Skipping two of the order c, b, a leaves only a. The first group of a page is that of its
  // first file, here the 14:00 one, and not the day's first hour.
  EXPECT_EQ(timeline_day_files(fx.conn(), 2026, 2, 10, 2, 2).groups[0].files[0].file_id, a);
}

TEST_F(Explorer, SevenHundredFilesOfADayComeInPagesOfFiveHundred) {
  const std::int64_t scan = fx.add_scan();
  const std::int64_t drive = fx.default_drive();
  std::vector<db::Params> rows;
  // One file a minute from midnight: the last, number 699, is at 11:39, so all of them stay within
  // the day. Distinct times make the order certain, with f500 at 08:20.
  for (int i = 0; i < 700; ++i) {
    rows.push_back({drive, scan, "/d/f" + std::to_string(i), "f" + std::to_string(i),
                    utc(2025, 7, 4, 0) + i * 60});
  }
  fx.conn().execute_many(
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, modified_at)"
      " VALUES (?, ?, ?, ?, '', 1, ?)",
      rows);
  fx.conn().commit();
  const DayFiles first = timeline_day_files(fx.conn(), 2025, 7, 4);
  EXPECT_EQ(first.file_count, 700);
  // Without a limit given a page stops at 500 files, while file_count still reports the whole day
  // so that a caller knows there is more.
  EXPECT_EQ(first.returned, 500);
  const DayFiles next = timeline_day_files(fx.conn(), 2025, 7, 4, 500, 500);
  EXPECT_EQ(next.file_count, 700);
  EXPECT_EQ(next.returned, 200);
  EXPECT_EQ(next.groups.front().files.front().filename, "f500");
}

TEST_F(Explorer, DaysTheMonthLacksSelectNothingAndAreRefusedByTheDayLevel) {
  file(utc(2026, 3, 3));  // the day 31 February would spill into
  file(utc(2026, 2, 28));
  // The two functions treat a missing day differently: the day level throws, while the lookup
  // finds nothing. Neither may carry 31 February over to 3 March, where a file is waiting to
  // expose it.
  for (const std::int64_t day : {0, -3, 29, 31, 40}) {
    EXPECT_THROW(timeline_day_files(fx.conn(), 2026, 2, day), ValueError) << day;
    EXPECT_TRUE(resolve(2026, 2, day).empty()) << day;
  }
  EXPECT_THROW(timeline_day_files(fx.conn(), 2026, 13, 1), ValueError);
  // The lookup's leniency covers only the day. A month or year outside the calendar throws there
  // too.
  EXPECT_THROW(resolve(2026, 13), ValueError);
  EXPECT_THROW(resolve(10000, std::nullopt), ValueError);
  EXPECT_EQ(resolve(2026, 2, 28).size(), 1u);
}

TEST_F(Explorer, DateLookupUsesTheMostSpecificPartAndHalfOpenBounds) {
  const std::int64_t march_start = file(utc(2026, 3, 1, 0, 0));
  // The last second of March, one before the April file. Together they show that the end of a
  // range is left out and the second before it is included.
  const std::int64_t march_end = file(util::days_from_civil(2026, 4, 1) * 86400 - 1);
  const std::int64_t april = file(utc(2026, 4, 1, 0, 0));
  const std::int64_t old_march = file(utc(1998, 3, 15));
  const std::int64_t other = file(utc(2026, 1, 1));
  using Ids = std::set<std::int64_t>;
  EXPECT_EQ(resolve(std::nullopt, 3), (Ids{march_start, march_end, old_march}));
  EXPECT_EQ(resolve(2026, 3), (Ids{march_start, march_end}));
  // Only the file in the last second matches, although march_start shares its year and month: the
  // day narrows the search further.
  EXPECT_EQ(resolve(2026, 3, 31), (Ids{march_end}));
  EXPECT_EQ(resolve(2026, std::nullopt), (Ids{march_start, march_end, april, other}));
  // With no part given the lookup returns nothing, and not the whole catalog.
  EXPECT_TRUE(resolve(std::nullopt, std::nullopt).empty());
  // Four files match 2026, so a result of two shows that the last argument caps the list.
  EXPECT_EQ(resolve_file_ids(fx.conn(), 2026, std::nullopt, std::nullopt, 2).size(), 2u);
}

}  // namespace
}  // namespace lumatrove::timeline
