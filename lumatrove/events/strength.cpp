// Confidence grading of reconstructed events.
#include "lumatrove/events/strength.h"

#include <cmath>
#include <limits>
#include <utility>

namespace lumatrove::events {

namespace {

// Turns signal flags and a day span into one of the labels in kConfidenceLabels, and compares
// labels by rank. event_confidence passes the number of set flags to grade_event, which picks a
// label by index; rank_of derives the rank from that same index, so reordering the array changes
// both the grades and what stronger returns.
constexpr double kDay = 86400.0;

bool usable(const std::optional<double>& v) { return v && std::isfinite(*v); }

}  // namespace

std::optional<long long> duration_days(std::optional<double> start, std::optional<double> end) {
  if (!usable(start) || !usable(end)) return std::nullopt;
  double a = *start;
  double b = *end;
  if (b < a) std::swap(a, b);
  // Bounds 86400 seconds apart give floor(1) + 1 = 2, and equal bounds give 1, where span_days
  // gives 1.0 and 0.0.
  return static_cast<long long>(std::floor((b - a) / kDay)) + 1;
}

double span_days(std::optional<double> start, std::optional<double> end) {
  if (!usable(start) || !usable(end)) return std::numeric_limits<double>::infinity();
  return std::fabs(*end - *start) / kDay;
}

int count_signals(const SignalFlags& flags) {
  return int(flags.has_time) + int(flags.has_gps) + int(flags.has_people) +
         int(flags.has_collection) + int(flags.has_visual);
}

std::optional<std::string> grade_event(int signal_count, std::optional<double> span) {
  if (signal_count <= 0) return std::nullopt;
  const double s =
      span && !std::isnan(*span) ? *span : std::numeric_limits<double>::infinity();
  const int n = signal_count;
  // Tests run from strongest to weakest: 3 signals over 5 days fail here and become "strong" on
  // the next line.
  if (n >= 4 || (n >= 3 && s <= 2.0)) return std::string(kConfidenceLabels[0]);
  if (n >= 3 || (n >= 2 && s <= 7.0)) return std::string(kConfidenceLabels[1]);
  if (n >= 2 || s <= 2.0) return std::string(kConfidenceLabels[2]);
  return std::string(kConfidenceLabels[3]);
}

std::optional<std::string> event_confidence(const SignalFlags& flags, std::optional<double> span) {
  return grade_event(count_signals(flags), span);
}

int rank_of(std::string_view label) {
  for (std::size_t i = 0; i < kConfidenceLabels.size(); ++i) {
    // Index 0 gives 4 and index 3 gives 1, which leaves 0 free for unknown labels.
    if (kConfidenceLabels[i] == label) return static_cast<int>(kConfidenceLabels.size() - i);
  }
  return 0;
}

int rank_of(const std::optional<std::string>& label) { return label ? rank_of(std::string_view(*label)) : 0; }

std::optional<std::string> stronger(const std::optional<std::string>& a,
                                    const std::optional<std::string>& b) {
  // The strict comparison keeps `a` on a tie, even when neither label is known.
  return rank_of(b) > rank_of(a) ? b : a;
}

}  // namespace lumatrove::events
