// Orientation values: normalising a stored tag, display sizes and labels. Plain arithmetic over
// recorded values, kept apart from the decoder's side so that the catalog's readers never load
// the image library.
#include <charconv>
#include <cmath>

#include "lumatrove/imaging/orientation.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::imaging {

namespace {

// Reduces recorded orientation values of several JSON types to an optional number from 1 to 8 and
// derives sizes and labels from it. The free display_dimensions and orientation_label normalise
// first, so a bad value means no swap or no label. EffectiveOrientation starts from its own header
// facts and passes its size to the same swap rule.
bool is_nontrivial(std::optional<int> value) {
  return value && *value >= 2 && *value <= 8;
}

}  // namespace

bool EffectiveOrientation::needs_transpose() const {
  return is_nontrivial(effective);
}

std::optional<Size> EffectiveOrientation::display_dimensions() const {
  if (!display_size) return std::nullopt;
  if (is_nontrivial(effective)) {
    // The namespace is spelled out because this member hides the free function. With effective 6,
    // 4000 x 3000 becomes 3000 x 4000.
    return imaging::display_dimensions(display_size->first, display_size->second, *effective);
  }
  return display_size;
}

std::optional<int> normalize_orientation_value(const Json& raw) {
  std::optional<long long> value;
  if (raw.is_number_integer()) {
    value = raw.get<long long>();
  } else if (raw.is_number_float()) {
    const double d = raw.get<double>();
    // Bounded before the cast, since converting a double too large for long long is undefined. 6.0
    // gives 6; 6.5 and NaN give nothing.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9)
      value = static_cast<long long>(d);
  } else if (raw.is_string()) {
    const std::string text = util::trim(raw.get<std::string>());
    long long parsed = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars accepts no plus sign, so "+6" is parsed from the 6. "6.0" stops at the dot, short
    // of end, and gives nothing.
    if (!text.empty() && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, parsed);
    if (ec == std::errc() && ptr == end && begin != end) value = parsed;
  }
  if (!value || *value < 1 || *value > 8) return std::nullopt;
  return static_cast<int>(*value);
}

Size display_dimensions(int width, int height, const Json& orientation) {
  const std::optional<int> value = normalize_orientation_value(orientation);
  if (value && *value >= 5) return {height, width};
  return {width, height};
}

std::optional<std::string> orientation_label(const Json& value) {
  static constexpr std::array<const char*, 8> kLabels = {
      "Normal",
      "Mirrored horizontally",
      "Rotated 180°",
      "Mirrored vertically",
      "Mirrored horizontally, rotated 270° clockwise",
      "Rotated 90° clockwise",
      "Mirrored horizontally, rotated 90° clockwise",
      "Rotated 270° clockwise",
  };
  const std::optional<int> v = normalize_orientation_value(value);
  if (!v) return std::nullopt;
  // The normalised range keeps the index within 0 to 7: value 6 reads element 5.
  return std::string(kLabels[*v - 1]);
}

}  // namespace lumatrove::imaging
