// The confidence grading of reconstructed events: day counting, signal counting, the grade table
// and the ranking of labels.
#include "lumatrove/events/strength.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumatrove::events {
namespace {

constexpr double kDay = 86400.0;

TEST(EventStrength, DaysAreInclusiveWholeDaysAndSpansFractions) {
  // Days are the whole days in the span plus one: 86399 seconds give 0 + 1 = 1, 86400 give 1 + 1 =
  // 2, and three days give 4 in either direction.
  EXPECT_EQ(duration_days(0.0, 0.0), 1);
  EXPECT_EQ(duration_days(0.0, kDay - 1), 1);
  EXPECT_EQ(duration_days(0.0, kDay), 2);
  EXPECT_EQ(duration_days(3 * kDay, 0.0), 4);  // reversed
  EXPECT_EQ(duration_days(std::nullopt, 0.0), std::nullopt);
  // NaN is treated like a missing end: no day count instead of a meaningless number.
  EXPECT_EQ(duration_days(0.0, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_DOUBLE_EQ(span_days(kDay * 1.5, 0.0), 1.5);
  // An unknown span becomes infinite, so it can never pass as a short one.
  EXPECT_TRUE(std::isinf(span_days(0.0, std::nullopt)));
}

TEST(EventStrength, GradesFollowSignalsAndSpan) {
  struct Case {
    int signals;
    std::optional<double> span;
    std::optional<std::string> grade;
  };
  // The pairs sit at the limits: one signal is probable up to 2 days, two are strong at 7 but not
  // at 7.5, and three are certain at 2 but strong at 30. From four signals on the span no longer
  // matters. A missing or NaN span is graded as a long one.
  const Case cases[] = {
      {0, 1.0, std::nullopt},      {-1, 1.0, std::nullopt},
      {1, 1.5, "probable"},        {1, 2.0, "probable"},
      {1, 3.0, "weak"},            {1, std::nullopt, "weak"},
      {2, 7.0, "strong"},          {2, 7.5, "probable"},
      {2, std::nan(""), "probable"}, {3, 2.0, "certain"},
      {3, 30.0, "strong"},         {4, std::nullopt, "certain"},
      {5, 100.0, "certain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signals) + " signals over " +
                 (c.span ? std::to_string(*c.span) : "no span"));
    EXPECT_EQ(grade_event(c.signals, c.span), c.grade);
  }
  SignalFlags flags;
  // Time is set by default, so fresh flags already count one signal.
  EXPECT_EQ(count_signals(flags), 1);
  flags.has_gps = flags.has_people = true;
  EXPECT_EQ(count_signals(flags), 3);
  EXPECT_EQ(event_confidence(flags, 1.0), "certain");
  flags.has_time = false;
  flags.has_gps = flags.has_people = false;
  // With no signal left there is no grade at all, however short the span.
  EXPECT_EQ(event_confidence(flags, 1.0), std::nullopt);
}

TEST(EventStrength, RanksMatchLabelsExactly) {
  EXPECT_EQ(rank_of("certain"), 4);
  EXPECT_EQ(rank_of("weak"), 1);
  // An unknown label, here one with a capital, ranks 0, below "weak", just as a missing one does.
  EXPECT_EQ(rank_of("Strong"), 0);
  EXPECT_EQ(rank_of(std::optional<std::string>()), 0);
  const std::optional<std::string> strong = std::string("strong");
  const std::optional<std::string> weak = std::string("weak");
  EXPECT_EQ(stronger(strong, std::string("strong")), strong);
  // A missing grade loses to any known one, whichever side it is on.
  EXPECT_EQ(stronger(std::nullopt, weak), weak);
  EXPECT_EQ(stronger(weak, std::string("certain")), "certain");
}

}  // namespace
}  // namespace lumatrove::events
