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

// Parses "%Y-%m-%dT%H:%M:%SZ" (the "Z" optional); nothing on malformed text.
bool parse_utc_iso(std::string_view text, std::int64_t& epoch_secs);

}  // namespace lumatrove::util
