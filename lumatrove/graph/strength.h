// The strength label of a relationship count, absolute or relative to the largest count of its
// list, with the set overlaps and seasons the relationship views share. Pure; no database.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::graph {

// Strongest first; ranks 4 to 1, and no label ranks 0.
inline constexpr std::array<std::string_view, 4> kStrengthLabels = {"Very Strong", "Strong",
                                                                    "Moderate", "Weak"};
// Northern-hemisphere meteorological seasons, in this order.
inline constexpr std::array<std::string_view, 4> kSeasons = {"Winter", "Spring", "Summer",
                                                            "Autumn"};

// At least 100 "Very Strong", 25 "Strong", 5 "Moderate", else "Weak"; nothing for a count that
// is missing or not above 0.
std::optional<std::string> absolute_strength(std::optional<std::int64_t> count);
// count / largest: at least 0.66 "Very Strong", 0.33 "Strong", 0.10 "Moderate", else "Weak";
// nothing for a count not above 0; the absolute grading when `largest` is missing or not above 0.
std::optional<std::string> relative_strength(std::optional<std::int64_t> count,
                                             std::optional<std::int64_t> largest);
// relative_strength when a largest count is given, else absolute_strength.
std::optional<std::string> relationship_strength(std::optional<std::int64_t> count,
                                                 std::optional<std::int64_t> largest = {});
// The rank of a label (exact match), 0 for anything else.
int strength_rank(std::string_view label);

// |A ∩ B| / |A ∪ B| with the union taken as a + b - shared; negative sizes count as 0, a
// denominator not above 0 gives 0.0, and the result stays within 0.0 to 1.0.
double jaccard(std::int64_t size_a, std::int64_t size_b, std::int64_t shared);
// shared / min(a, b), under the same rules.
double overlap_coefficient(std::int64_t size_a, std::int64_t size_b, std::int64_t shared);

// The season of a month 1 to 12; "" for any other number.
std::string season_for_month(int month);

// A new list of `entries`, stably sorted by `count_of(entry)`, largest first unless `descending`
// is false; equal counts keep their order.
template <class T, class CountOf>
std::vector<T> rank_by(std::vector<T> entries, CountOf count_of, bool descending = true) {
  std::stable_sort(entries.begin(), entries.end(), [&](const T& a, const T& b) {
    return descending ? count_of(a) > count_of(b) : count_of(a) < count_of(b);
  });
  return entries;
}

// Ranks `entries` by `count_of` (largest first) and sets each one's label through
// `set_label(entry, label)`: relative to the first entry's count when `relative`, else absolute.
template <class T, class CountOf, class SetLabel>
std::vector<T> annotate_strength(std::vector<T> entries, CountOf count_of, SetLabel set_label,
                                 bool relative = true) {
  entries = rank_by(std::move(entries), count_of);
  const std::optional<std::int64_t> largest =
      entries.empty() ? std::optional<std::int64_t>() : std::optional<std::int64_t>(count_of(entries.front()));
  for (T& entry : entries) {
    set_label(entry, relative ? relative_strength(count_of(entry), largest)
                              : absolute_strength(count_of(entry)));
  }
  return entries;
}

}  // namespace lumatrove::graph
