// Strength grading of relationship counts, set overlaps and seasons.
#include "lumatrove/graph/strength.h"

#include <gtest/gtest.h>

namespace lumatrove::graph {
namespace {

using Label = std::optional<std::string>;

TEST(Strength, AbsoluteGradingByCount) {
  // The pairs sit on both sides of the grade edges: 4 is still Weak and 5 is Moderate, 24 is
  // Moderate and 25 is Strong. Zero, a negative count and a missing count get no label at all, not
  // the lowest one.
  const std::vector<std::pair<std::optional<std::int64_t>, Label>> cases = {
      {1, "Weak"},   {4, "Weak"},           {5, "Moderate"}, {24, "Moderate"},
      {25, "Strong"}, {100, "Very Strong"}, {0, std::nullopt}, {-3, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [count, label] : cases) {
    // An optional cannot be streamed, so a missing count is shown as -999 in a failure message.
    EXPECT_EQ(absolute_strength(count), label) << (count ? *count : -999);
  }
}

TEST(Strength, RelativeGradingFollowsTheLargestCount) {
  // Grades go by the share of the largest count, here 30: 20/30 is about 0.67 and Very Strong,
  // 9/30 is 0.3 and Moderate, 2/30 is about 0.07 and Weak.
  const std::vector<std::pair<std::int64_t, Label>> cases = {
      {30, "Very Strong"}, {20, "Very Strong"}, {9, "Moderate"}, {2, "Weak"}, {0, std::nullopt}};
  for (const auto& [count, label] : cases) EXPECT_EQ(relative_strength(count, 30), label) << count;
  // A pair list whose largest count is 10.
  EXPECT_EQ(relative_strength(7, 10), "Very Strong");
  // 4/10 is Strong here, although 4 graded by count alone is Weak.
  EXPECT_EQ(relative_strength(4, 10), "Strong");
  EXPECT_EQ(relative_strength(1, 10), "Moderate");
}

TEST(Strength, ALargestOfZeroFallsBackToAbsolute) {
  // A share of zero cannot be computed, so 30 is graded by count and lands in the band that starts
  // at 25.
  EXPECT_EQ(relative_strength(30, 0), "Strong");
  EXPECT_EQ(relative_strength(3, std::nullopt), "Weak");
  EXPECT_EQ(relationship_strength(30), "Strong");
  // With a largest count given, the grade is relative: 30/40 is 0.75.
  EXPECT_EQ(relationship_strength(30, 40), "Very Strong");
  EXPECT_EQ(strength_rank("Very Strong"), 4);
  EXPECT_EQ(strength_rank("Weak"), 1);
  // The rank lookup is case-sensitive, and an unknown label ranks 0, below Weak.
  EXPECT_EQ(strength_rank("strong"), 0);
}

TEST(Strength, AnnotateRanksStablyAndLabels) {
  struct Item {
    std::string name;
    std::int64_t count;
    Label label;
  };
  const std::vector<Item> input = {{"a", 2, {}}, {"b", 30, {}}, {"c", 2, {}}, {"d", 20, {}}};
  // Counts are read through the first callback and labels stored through the second, so the
  // function needs no knowledge of `Item`.
  const auto out = annotate_strength(
      input, [](const Item& i) { return i.count; },
      [](Item& i, Label label) { i.label = std::move(label); });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "b");
  EXPECT_EQ(out[1].name, "d");
  EXPECT_EQ(out[2].name, "a");  // equal counts keep their order
  EXPECT_EQ(out[3].name, "c");
  EXPECT_EQ(out[0].label, "Very Strong");
  EXPECT_EQ(out[1].label, "Very Strong");
  EXPECT_EQ(out[2].label, "Weak");
  EXPECT_FALSE(input[0].label);  // the input is left alone

  const auto absolute = annotate_strength(
      input, [](const Item& i) { return i.count; },
      [](Item& i, Label label) { i.label = std::move(label); }, /*relative=*/false);
  // Graded by count, 30 is only Strong; the relative run above made it Very Strong as the largest.
  EXPECT_EQ(absolute[0].label, "Strong");
}

TEST(Strength, SetOverlaps) {
  // The union is 10 + 10 - 5 = 15.
  EXPECT_DOUBLE_EQ(jaccard(10, 10, 5), 5.0 / 15.0);
  // The divisor is the smaller set, so a set wholly inside a larger one scores 1.
  EXPECT_DOUBLE_EQ(overlap_coefficient(10, 100, 10), 1.0);
  EXPECT_DOUBLE_EQ(jaccard(0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(overlap_coefficient(0, 5, 0), 0.0);
  // The union is 0 + 3 - 2 = 1, so the raw value 2/1 is cut to 1.
  EXPECT_DOUBLE_EQ(jaccard(-4, 3, 2), 1.0);  // a negative size counts as 0; kept within 1
  EXPECT_DOUBLE_EQ(jaccard(-4, 3, 3), 0.0);  // so the union is empty
  // An overlap larger than both sets gives 9/3 = 3, also cut to 1.
  EXPECT_DOUBLE_EQ(overlap_coefficient(3, 3, 9), 1.0);
}

TEST(Strength, SeasonsOfMonths) {
  // Winter wraps around the year end, so December belongs with January and February; 0, 13 and -1
  // lie just outside the valid months.
  const std::vector<std::pair<int, std::string>> cases = {
      {12, "Winter"}, {1, "Winter"},  {2, "Winter"},  {3, "Spring"}, {5, "Spring"},
      {6, "Summer"},  {8, "Summer"},  {9, "Autumn"},  {11, "Autumn"}, {0, ""},
      {13, ""},       {-1, ""},
  };
  for (const auto& [month, season] : cases) EXPECT_EQ(season_for_month(month), season) << month;
}

}  // namespace
}  // namespace lumatrove::graph
