// Timeline-event detection: candidate events from image dates, folder names, GPS clusters and
// saved searches, merged when they find the same files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::timeline {

// One detected event, before it is stored.
struct RawEvent {
  std::string title;
  std::optional<std::string> start_date;  // "YYYY-MM-DD" (UTC)
  std::optional<std::string> end_date;
  std::string source;      // TimelineSource values, sorted and joined by "," once merged
  std::string confidence;  // TimelineConfidence value
  std::vector<std::int64_t> file_ids;
  std::optional<std::int64_t> repository_id;  // drive of the first file
};

// The merged events the catalog's files suggest, by start date with undated events last (equal
// dates keep merge order). Reads only; a catalog without saved searches, and a saved query the
// full-text engine rejects, simply give no saved-search events. Throws db::SqliteError for other
// catalog failures. Safe to call from several threads on separate connections.
std::vector<RawEvent> build_timeline_events(db::Connection& conn);

}  // namespace lumatrove::timeline
