// The grouper's rules exposed to its tests: titles, confidence and the merge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/timeline/grouper.h"

namespace lumatrove::timeline::detail {

// "high", "medium" or "low" for a span in seconds (nothing: infinite) agreed on by `signals`.
std::string timeline_confidence(std::optional<std::int64_t> span_secs, int signals);

// "_" and "-" as blanks, blanks collapsed and trimmed, then every letter after a non-letter
// upper-cased and every other letter lower-cased ("o'brien" -> "O'Brien").
std::string folder_title(std::string_view name);

// What a folder name says: whether it holds the date pattern or an occasion word, and the title
// of its event.
struct FolderSignal {
  bool date_pattern = false;
  bool keyword = false;
  std::string title;
};
FolderSignal folder_signal(std::string_view name);

// Candidates in detection order merged where they share at least half of the smaller file set
// (compared with each starting candidate's own files). Files sorted and unique, sources sorted.
std::vector<RawEvent> merge_candidates(const std::vector<RawEvent>& candidates);

}  // namespace lumatrove::timeline::detail
