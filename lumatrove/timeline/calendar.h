// Calendar words and UTC day arithmetic of the timeline, events and relationship views: month and
// weekday names, the half-open epoch ranges of a year, a month and a day, and the UTC date of an
// epoch time.
#pragma once

#include <cstdint>
#include <string>

namespace lumatrove::timeline {

// "January" to "December" for 1 to 12; "" for any other number.
std::string month_name(std::int64_t month);
// "Jan" to "Dec" for 1 to 12; "" for any other number.
std::string month_abbrev(std::int64_t month);
// "Monday" to "Sunday" of a valid date; "" when the date cannot be formed.
std::string weekday_name(std::int64_t year, std::int64_t month, std::int64_t day);

// A UTC calendar date.
struct CivilDate {
  std::int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
};
// The UTC date of an epoch time (any time the proleptic calendar reaches).
CivilDate utc_date(std::int64_t epoch_secs);
// "YYYY-MM-DD" of a UTC date or an epoch time.
std::string iso_date(const CivilDate& date);
std::string iso_date(std::int64_t epoch_secs);

// Epoch seconds [from, to): the half-open range of one UTC year, month or day.
struct EpochRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
// Throw ValueError when the year's range leaves the years 1 to 9999, when the month is outside
// 1 to 12 ("month must be in 1..12"), or when the day is not a day of that month ("day is out of
// range for month").
EpochRange year_range(std::int64_t year);
EpochRange month_range(std::int64_t year, std::int64_t month);
EpochRange day_range(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace lumatrove::timeline
