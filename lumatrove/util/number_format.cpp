// Rounding half to even and Python-compatible number text.
#include "lumatrove/util/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lumatrove::util {

std::string format_fixed(double value, int ndigits) {
  if (ndigits < 0) ndigits = 0;
  // The largest double has 309 digits before the point, so with sign, point and terminator there
  // is room for 200 decimals; snprintf cuts longer text at the buffer's end.
  char buf[512];
  // printf rounds the exact binary value, ties to even, as the rounding rule wants.
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  std::string out(buf);
  if (out.size() > 1 && out[0] == '-') {
    // "-0.00" reads as 0.
    bool all_zero = true;
    // Starts after the sign. Rounding -0.4 to no decimals gives "-0", which becomes "0"; the
    // letters of "-inf" count as non-zero and keep the sign.
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i] != '0' && out[i] != '.') all_zero = false;
    }
    if (all_zero) out.erase(0, 1);
  }
  return out;
}

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // Negative digits round to tens, hundreds and so on: 25 with -1 is 2.5 at scale 10, which
  // nearbyint takes to 2 in the default rounding mode, giving 20.
  if (ndigits < 0) {
    const double scale = std::pow(10.0, -ndigits);
    return std::nearbyint(value / scale) * scale;
  }
  // Going through text rounds the stored value, not the written one: 2.675 lies just below the
  // tie, so two decimals give 2.67.
  return std::strtod(format_fixed(value, ndigits).c_str(), nullptr);
}

std::string format_percent(double fraction) {
  return format_fixed(fraction * 100.0, 0) + "%";
}

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // The shortest round-trip digits in scientific form: "d.ddde+XX".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  // Here 1e16 gives "1e+16" and 0.000015 gives "1.5e-05", the exponent padded to two digits.
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int mag = exponent < 0 ? -exponent : exponent;
    out += exponent < 0 ? "e-" : "e+";
    if (mag < 10) out += "0";
    return out + std::to_string(mag);
  }
  // For 0.00012 the digits are "12" and the exponent -4, so three zeros follow the point.
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // With exponent 3, 1500 has digits "15" and four integer places, so it is padded to "1500.0";
  // 12.5 has two places and splits "125" after the second digit.
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    return sign + digits + std::string(int_digits - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

std::string thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Adding 1 before negating keeps the smallest int64 from overflowing.
  std::uint64_t mag =
      negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(mag);
  std::string out;
  // The leading group takes the remainder: seven digits start with one, six with a full three.
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out += ',';
    out += digits.substr(i, 3);
  }
  return negative ? "-" + out : out;
}

std::string format_bytes(std::int64_t n) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = kKiB * 1024;
  constexpr std::int64_t kGiB = kMiB * 1024;
  const double v = static_cast<double>(n);
  // Negative counts also end here, as plain bytes.
  if (n < kKiB) return std::to_string(n) + " B";
  if (n < kMiB) return format_fixed(v / static_cast<double>(kKiB), 1) + " KB";
  if (n < kGiB) return format_fixed(v / static_cast<double>(kMiB), 1) + " MB";
  return format_fixed(v / static_cast<double>(kGiB), 1) + " GB";
}

}  // namespace lumatrove::util
