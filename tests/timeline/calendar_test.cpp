// Month and weekday names, UTC dates and the half-open ranges of the calendar module.
#include "lumatrove/timeline/calendar.h"

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"

namespace lumatrove::timeline {
namespace {

TEST(Calendar, NamesOfNumbersInAndOutOfRange) {
  struct Case {
    std::int64_t month;
    const char* name;
    const char* abbrev;
  };
  // Numbers outside 1 to 12, negative ones included, give an empty text and do not throw.
  for (const Case& c : {Case{1, "January", "Jan"}, Case{12, "December", "Dec"}, Case{0, "", ""},
                        Case{13, "", ""}, Case{-1, "", ""}}) {
    EXPECT_EQ(month_name(c.month), c.name) << c.month;
    EXPECT_EQ(month_abbrev(c.month), c.abbrev) << c.month;
  }
  EXPECT_EQ(weekday_name(2026, 3, 15), "Sunday");
  EXPECT_EQ(weekday_name(1969, 12, 31), "Wednesday");
  EXPECT_EQ(weekday_name(2024, 2, 29), "Thursday");
  // 2026 is not a leap year, so this date does not exist and gets an empty name, where 2024 above
  // has a weekday.
  EXPECT_EQ(weekday_name(2026, 2, 29), "");
  EXPECT_EQ(weekday_name(2026, 13, 1), "");
}

TEST(Calendar, UtcDatesOnBothSidesOfTheEpoch) {
  EXPECT_EQ(iso_date(0), "1970-01-01");
  // One second before the epoch must round down to the previous day. Division that truncates
  // towards zero would give 1970-01-01.
  EXPECT_EQ(iso_date(-1), "1969-12-31");
  EXPECT_EQ(iso_date(1767225599), "2025-12-31");
  EXPECT_EQ(iso_date(1767225600), "2026-01-01");
  const CivilDate leap = utc_date(951782400);  // 2000-02-29 00:00 UTC
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day, 29);
}

TEST(Calendar, RangesAreHalfOpenAndRefuseDatesTheCalendarLacks) {
  const EpochRange year = year_range(2026);
  EXPECT_EQ(year.from, 1767225600);
  EXPECT_EQ(year.to, 1798761600);
  const EpochRange december = month_range(2025, 12);
  // The end of December is the start of January of the next year, so neighbouring ranges meet
  // without a gap or an overlap.
  EXPECT_EQ(december.to, year.from);
  const EpochRange leap_day = day_range(2024, 2, 29);
  EXPECT_EQ(leap_day.to - leap_day.from, 86400);
  EXPECT_EQ(iso_date(leap_day.from), "2024-02-29");
  // The end of this range is the first second of year 10000, a year that is itself refused, so the
  // limit must apply to the year asked for and not to the bound.
  EXPECT_NO_THROW(year_range(9999));
  struct Bad {
    std::int64_t year, month, day;
  };
  for (const Bad& b : {Bad{0, 1, 1}, Bad{10000, 1, 1}, Bad{2026, 0, 1}, Bad{2026, 13, 1},
                       Bad{2026, 2, 29}, Bad{2026, 4, 31}, Bad{2026, 1, 0}, Bad{2026, 1, -3},
                       Bad{2026, 1, 40}}) {
    // Days are refused, not carried over: 31 April must not turn into 1 May, nor day 0 into the
    // last day of the month before.
    EXPECT_THROW(day_range(b.year, b.month, b.day), ValueError)
        << b.year << "-" << b.month << "-" << b.day;
  }
  EXPECT_THROW(month_range(2026, 13), ValueError);
  EXPECT_THROW(year_range(0), ValueError);
}

}  // namespace
}  // namespace lumatrove::timeline
