// Rounding and the text forms of numbers.
#pragma once

#include <cstdint>
#include <string>

namespace lumatrove::util {

// Rounds to `ndigits` decimals, ties to even on the exact binary value.
double round_half_even(double value, int ndigits = 0);

// Fixed-point text with `ndigits` decimals, rounded half to even.
std::string format_fixed(double value, int ndigits);

// A fraction as a whole percentage: 0.5 -> "50%".
std::string format_percent(double fraction);

// The shortest decimal that reads back as the same double, with at least one digit after the
// point and an exponent only below 1e-4 or from 1e16 on (as Python's repr): 1.0, 0.9, 1e-05.
std::string py_float_repr(double value);

// Integer text with "," between groups of three digits: 1234567 -> "1,234,567".
std::string thousands(std::int64_t value);

// A byte count in binary multiples with one decimal: "512 B", "1.5 KB", "3.0 MB", "5120.0 GB".
std::string format_bytes(std::int64_t n);

}  // namespace lumatrove::util
