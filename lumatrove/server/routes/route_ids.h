// Reading the numeric ids that routes take from their paths and query parameters.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumatrove::server {

// A decimal integer with an optional sign, blanks around it allowed; nothing for anything else
// (also for a value beyond 64 bits).
inline std::optional<std::int64_t> parse_route_id(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace lumatrove::server
