// How strongly the signals of a reconstructed event agree: its confidence grade, from the number
// of signals that hold and the days it spans. Pure; no database.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrove::events {

// Strongest first; their ranks are 4, 3, 2 and 1, and no grade ranks 0.
inline constexpr std::array<std::string_view, 4> kConfidenceLabels = {"certain", "strong",
                                                                      "probable", "weak"};

// Inclusive whole days from `start` to `end` (epoch seconds; a reversed range is swapped):
// floor((end - start) / 86400) + 1. Nothing when a bound is missing or not finite.
std::optional<long long> duration_days(std::optional<double> start, std::optional<double> end);
// Elapsed days as a fraction (reversed range swapped); infinite when a bound is missing or not
// finite.
double span_days(std::optional<double> start, std::optional<double> end);

// The signals of one event; time holds for every reconstructed event.
struct SignalFlags {
  bool has_time = true;
  bool has_gps = false;
  bool has_people = false;
  bool has_collection = false;
  bool has_visual = false;
};
// How many of the five flags hold, 0 to 5.
int count_signals(const SignalFlags& flags);

// The grade of `signal_count` signals over `span` days (absent or NaN: infinite): nothing for no
// signal; "certain" for 4 or more, or 3 within 2 days; "strong" for 3, or 2 within 7 days;
// "probable" for 2, or anything within 2 days; else "weak".
std::optional<std::string> grade_event(int signal_count, std::optional<double> span);
// grade_event of count_signals(flags).
std::optional<std::string> event_confidence(const SignalFlags& flags, std::optional<double> span);

// The rank of a label (matched exactly, case-sensitive), 0 for anything else.
int rank_of(std::string_view label);
int rank_of(const std::optional<std::string>& label);
inline int rank_of(const char* label) { return rank_of(std::string_view(label)); }
inline int rank_of(const std::string& label) { return rank_of(std::string_view(label)); }
// The higher-ranked of two labels; the first on a tie.
std::optional<std::string> stronger(const std::optional<std::string>& a,
                                    const std::optional<std::string>& b);

}  // namespace lumatrove::events
