// Relationship strength grading.
#include "lumatrove/graph/strength.h"

#include <algorithm>

namespace lumatrove::graph {

// Cutoffs are tested from the highest down and the first hit wins, so their order matters: 30
// misses 100, reaches 25 and grades as "Strong".
std::optional<std::string> absolute_strength(std::optional<std::int64_t> count) {
  if (!count || *count <= 0) return std::nullopt;
  if (*count >= 100) return std::string(kStrengthLabels[0]);
  if (*count >= 25) return std::string(kStrengthLabels[1]);
  if (*count >= 5) return std::string(kStrengthLabels[2]);
  return std::string(kStrengthLabels[3]);
}

std::optional<std::string> relative_strength(std::optional<std::int64_t> count,
                                             std::optional<std::int64_t> largest) {
  if (!count || *count <= 0) return std::nullopt;
  // Also keeps the division below from meeting a zero or negative divisor.
  if (!largest || *largest <= 0) return absolute_strength(count);
  // Divided as doubles, since integer division would give 0 for any count below the largest; 7 of
  // 20 gives 0.35, "Strong".
  const double ratio = static_cast<double>(*count) / static_cast<double>(*largest);
  if (ratio >= 0.66) return std::string(kStrengthLabels[0]);
  if (ratio >= 0.33) return std::string(kStrengthLabels[1]);
  if (ratio >= 0.10) return std::string(kStrengthLabels[2]);
  return std::string(kStrengthLabels[3]);
}

std::optional<std::string> relationship_strength(std::optional<std::int64_t> count,
                                                 std::optional<std::int64_t> largest) {
  // A largest of 0 still goes to relative_strength, which then falls back to the absolute grading
  // itself.
  return largest ? relative_strength(count, largest) : absolute_strength(count);
}

int strength_rank(std::string_view label) {
  for (std::size_t i = 0; i < kStrengthLabels.size(); ++i) {
    // The rank comes from the position (index 0 gives 4, index 3 gives 1), so reordering
    // kStrengthLabels changes ranks and grades alike.
    if (kStrengthLabels[i] == label) return static_cast<int>(kStrengthLabels.size() - i);
  }
  return 0;
}

namespace {

double bounded_ratio(double numerator, double denominator) {
  if (denominator <= 0) return 0.0;
  // The upper bound matters when shared exceeds what the sizes allow: jaccard(2, 2, 3) divides 3
  // by 1 and is cut to 1.0.
  return std::clamp(numerator / denominator, 0.0, 1.0);
}

}  // namespace

double jaccard(std::int64_t size_a, std::int64_t size_b, std::int64_t shared) {
  const double a = static_cast<double>(std::max<std::int64_t>(size_a, 0));
  const double b = static_cast<double>(std::max<std::int64_t>(size_b, 0));
  const double s = static_cast<double>(std::max<std::int64_t>(shared, 0));
  // Shared members are counted in both a and b, so one copy is taken off: sizes 4 and 6 sharing 2
  // give 2 / 8 = 0.25.
  return bounded_ratio(s, a + b - s);
}

double overlap_coefficient(std::int64_t size_a, std::int64_t size_b, std::int64_t shared) {
  const double a = static_cast<double>(std::max<std::int64_t>(size_a, 0));
  const double b = static_cast<double>(std::max<std::int64_t>(size_b, 0));
  const double s = static_cast<double>(std::max<std::int64_t>(shared, 0));
  // Sizes 4 and 6 sharing 2 give 2 / 4 = 0.5; a set wholly inside a larger one scores 1.0.
  return bounded_ratio(s, std::min(a, b));
}

std::string season_for_month(int month) {
  switch (month) {
    case 12: case 1: case 2: return std::string(kSeasons[0]);
    case 3: case 4: case 5: return std::string(kSeasons[1]);
    case 6: case 7: case 8: return std::string(kSeasons[2]);
    case 9: case 10: case 11: return std::string(kSeasons[3]);
    default: return "";
  }
}

}  // namespace lumatrove::graph
