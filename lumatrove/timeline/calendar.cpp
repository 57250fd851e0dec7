// Calendar words and UTC ranges.
#include "lumatrove/timeline/calendar.h"

#include <array>
#include <cstdio>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/time.h"

namespace lumatrove::timeline {

namespace {

// Converts between UTC dates and epoch seconds and supplies the matching English names. Days are a
// fixed 86400 seconds, without leap seconds. utc_date goes from seconds to a date, while the range
// functions go the other way through util::days_from_civil. Bad input gives empty text from the
// name functions but a ValueError from the range functions.
constexpr std::array<const char*, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 12> kAbbrevs = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Monday; the offset in weekday_name depends on this order.
constexpr std::array<const char*, 7> kWeekdays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};
constexpr std::int64_t kDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so -1 / 86400 gives 0; the step down makes it -1, the day
  // before the epoch.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void check_year(std::int64_t year) {
  if (year < 1 || year > 9999) {
    throw ValueError("year " + std::to_string(year) + " is out of range");
  }
}

void check_month(std::int64_t month) {
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
}

}  // namespace

std::string month_name(std::int64_t month) {
  return month >= 1 && month <= 12 ? kMonths[static_cast<std::size_t>(month - 1)] : "";
}

std::string month_abbrev(std::int64_t month) {
  return month >= 1 && month <= 12 ? kAbbrevs[static_cast<std::size_t>(month - 1)] : "";
}

std::string weekday_name(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The month is checked before days_in_month is called, so that call and the casts see only 1 to
  // 12.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > util::days_in_month(year, static_cast<unsigned>(month))) {
    return "";
  }
  const std::int64_t days =
      util::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 1970-01-01 was a Thursday (index 3 from Monday).
  const std::int64_t index = ((days % 7) + 7 + 3) % 7;
  // Adding 7 keeps the index from going negative: day -1 gives (-1 + 7 + 3) % 7 = 2, Wednesday,
  // for 1969-12-31.
  return kWeekdays[static_cast<std::size_t>(index)];
}

CivilDate utc_date(std::int64_t epoch_secs) {
  // Days to civil (Howard Hinnant's algorithm).
  std::int64_t z = floor_div(epoch_secs, kDay) + 719468;
  // An era is 400 years or 146097 days, counted from 1 March of year 0, so the leap day comes last
  // in each counted year. Flooring keeps doe within 0 to 146096 for earlier dates too.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 951782400, z is 730484, era 4, doe 146096, yoe 399, doy 365
  // and mp 11, which gives 2000-02-29.
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year counted from March, so they belong to the next calendar
  // year.
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

std::string iso_date(const CivilDate& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(date.year),
                date.month, date.day);
  return buf;
}

std::string iso_date(std::int64_t epoch_secs) { return iso_date(utc_date(epoch_secs)); }

EpochRange year_range(std::int64_t year) {
  check_year(year);
  // The end for 9999 is the start of year 10000, which is why only the given year is checked.
  return {util::days_from_civil(year, 1, 1) * kDay, util::days_from_civil(year + 1, 1, 1) * kDay};
}

EpochRange month_range(std::int64_t year, std::int64_t month) {
  check_year(year);
  check_month(month);
  const auto m = static_cast<unsigned>(month);
  const std::int64_t from = util::days_from_civil(year, m, 1) * kDay;
  // December has no following month in its year, so it ends where the next year starts.
  const std::int64_t to = month == 12 ? util::days_from_civil(year + 1, 1, 1) * kDay
                                      : util::days_from_civil(year, m + 1, 1) * kDay;
  return {from, to};
}

EpochRange day_range(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Validates year and month before days_in_month uses them.
  const EpochRange month_span = month_range(year, month);
  if (day < 1 || day > util::days_in_month(year, static_cast<unsigned>(month))) {
    throw ValueError("day is out of range for month");
  }
  const std::int64_t from = month_span.from + (day - 1) * kDay;
  return {from, from + kDay};
}

}  // namespace lumatrove::timeline
