// Wall-clock (UTC and local) and monotonic time helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumatrove::util {

// Wall-clock epoch seconds with fraction.
double epoch_now();
// Whole epoch seconds.
std::int64_t epoch_seconds_now();
// Monotonic clock in seconds; only differences mean anything.
double monotonic_now();

// strftime of an epoch time in UTC or in the local zone.
std::string format_utc(std::int64_t epoch_secs, std::string_view fmt);
std::string format_local(std::int64_t epoch_secs, std::string_view fmt);

// "%Y-%m-%dT%H:%M:%SZ" of the given time, or of now.
std::string utc_iso(std::int64_t epoch_secs);
std::string utc_iso_now();

// Proleptic Gregorian calendar arithmetic (any year, month 1 to 12).
// Days from 1970-01-01 to the given date (negative before it); the day is not checked.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
bool is_leap_year(std::int64_t year);
// The number of days of the month in that year (28 to 31).
unsigned days_in_month(std::int64_t year, unsigned month);

// Parses "%Y-%m-%dT%H:%M:%SZ" (the "Z" optional); nothing on malformed text.
bool parse_utc_iso(std::string_view text, std::int64_t& epoch_secs);

}  // namespace lumatrove::util
