// Time helpers over <chrono> and the C library's calendar routines.
#include "lumatrove/util/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumatrove::util {

// Reads the wall and steady clocks as plain seconds, and converts between epoch seconds, calendar
// dates and text. The ISO helpers go out through format_utc and format_tm, and parse_utc_iso comes
// back through timegm, so both directions stay in UTC whatever the local zone. The calendar
// functions at the end are pure integer arithmetic and do not use the C library.
double epoch_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t epoch_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {
// strftime needs a zero-terminated format, hence the copy of the view. It returns 0 when the
// result does not fit in the 256 bytes, so such a format gives an empty string, not a cut one.
std::string format_tm(const std::tm& tm, std::string_view fmt) {
  const std::string f(fmt);
  char buf[256];
  const std::size_t n = std::strftime(buf, sizeof buf, f.c_str(), &tm);
  return std::string(buf, n);
}
}  // namespace

std::string format_utc(std::int64_t epoch_secs, std::string_view fmt) {
  const std::time_t t = static_cast<std::time_t>(epoch_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, fmt);
}

std::string format_local(std::int64_t epoch_secs, std::string_view fmt) {
  const std::time_t t = static_cast<std::time_t>(epoch_secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, fmt);
}

std::string utc_iso(std::int64_t epoch_secs) {
  return format_utc(epoch_secs, "%Y-%m-%dT%H:%M:%SZ");
}

std::string utc_iso_now() {
  return utc_iso(epoch_seconds_now());
}

// epoch_secs is written only on success; on false the caller's value is untouched.
bool parse_utc_iso(std::string_view text, std::int64_t& epoch_secs) {
  int y, mo, d, h, mi, s;
  char z = 0;
  const std::string t(text);
  const int n = std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z);
  // Six conversions mean the text ended after the seconds; a seventh is the character that follows
  // them, which must be Z.
  if (n < 6 || (n == 7 && z != 'Z')) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC and carries overflow: second 60 becomes second 0 of the next
  // minute.
  epoch_secs = static_cast<std::int64_t>(timegm(&tm));
  return true;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counted in 400-year eras from a year that starts in March, so leap days fall at year ends.
  y -= m <= 2 ? 1 : 0;
  // Rounds towards minus infinity, so yoe stays within 0 to 399: year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day zero to 1970-01-01. That date has y 1969, era 4,
  // yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The remainder keeps the index inside the table even for a month out of range.
  return kDays[(month - 1) % 12] + (month == 2 && is_leap_year(year) ? 1 : 0);
}

}  // namespace lumatrove::util
