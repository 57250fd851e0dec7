// Message pieces shared by the engines that run ffmpeg.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "lumatrove/util/process.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::preview::detail {

// A time-out as passed: 60 gives "60", 0.5 gives "0.5".
inline std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

inline std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Error output decoded as UTF-8, white space collapsed, its first `limit` code points.
inline std::string error_detail(std::string_view raw, std::size_t limit) {
  const std::string text = util::decode_utf8_replacing(raw);
  std::string out;
  std::size_t points = 0;
  bool blank = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    const bool starts_point = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_point) {
      if (blank) {
        if (points + 1 >= limit) break;
        out.push_back(' ');
        ++points;
        blank = false;
      }
      if (points == limit) break;
      ++points;
    }
    out.push_back(c);
  }
  return out;
}

// "exit status N" for a program that ended with N (or by a signal).
inline std::string exit_status_text(const util::RunResult& run) {
  return "exit status " +
         (run.exit_code ? std::to_string(*run.exit_code) : "-" + std::to_string(run.term_signal));
}

}  // namespace lumatrove::preview::detail
