// Catalog reads behind the relationship views: the files at a place, the places, years and
// months of a set of files, the largest duplicate groups and the largest stored timeline events.
//
// Every operation takes an open catalog connection first and only reads; database failures throw
// SqliteError. Sets of file ids travel in chunks of kRelationshipChunk parameters and the counts
// of the chunks are summed (the chunks never overlap, so the sums are exact); an empty set gives
// an empty answer without a query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// Ids (or place texts) per IN (...) list: below SQLite's parameter limit.
inline constexpr std::size_t kRelationshipChunk = 900;
// The most files taken for one place.
inline constexpr std::size_t kPlaceFileLimit = 200000;

// The form place texts are compared in: Unicode case folding (so "Århus" and "århus" agree, which
// SQLite's ASCII-only lower() would not give), blank runs collapsed to one space, trimmed. Pure.
std::string place_match_form(std::string_view text);
// True when the place text (in match form) equals the name (in match form) or begins with it
// followed by a space: "paris" matches "paris france fr", never "parisot". False for an empty
// name. Pure.
bool place_matches(std::string_view place_form, std::string_view name_form);

// The active files (status not "removed") whose place text matches `name`, at most `max`.
struct PlaceFiles {
  std::vector<std::int64_t> file_ids;  // ascending
  // The label most of those files give (place_label: a place record's locality outvotes a first
  // word; ties to the lowest file id's), else the first word of the trimmed name.
  std::string label;
};
// Nothing is read for a name that is blank after trimming (empty ids, label ""). Read only.
PlaceFiles files_at_place(Connection& conn, std::string_view name,
                          std::size_t max = kPlaceFileLimit);

// Files per place text among a set of files.
struct PlaceCount {
  std::string location;  // the place text, trimmed
  std::string label;     // place_label of its files (a place record's locality first)
  std::int64_t count = 0;
};
// Distinct files per trimmed place text among `file_ids` (repeats ignored), from the metadata
// rows alone (whatever the files' status); empty or missing place texts are left out. By place
// text ascending. Read only.
std::vector<PlaceCount> place_counts_of_files(Connection& conn,
                                              const std::vector<std::int64_t>& file_ids);

struct YearFileCount {
  std::string year;  // four digits
  std::int64_t count = 0;
};
// Distinct active files of `file_ids` per UTC year of their effective date (modification time,
// else their scan's start), ascending; undated files are left out. Read only.
std::vector<YearFileCount> effective_year_counts(Connection& conn,
                                                 const std::vector<std::int64_t>& file_ids);

struct MonthFileCount {
  int month = 0;  // 1 to 12
  std::int64_t count = 0;
};
// The same per UTC month (whatever the year), by month ascending. Read only.
std::vector<MonthFileCount> effective_month_counts(Connection& conn,
                                                   const std::vector<std::int64_t>& file_ids);

struct DuplicateGroupSize {
  std::int64_t group_id = 0;
  std::string group_type;
  std::int64_t member_count = 0;
  std::int64_t total_size_bytes = 0;
};
// The stored duplicate groups of at least 2 members, by member count descending, then id; at
// most `limit` (none below 0). Read only.
std::vector<DuplicateGroupSize> largest_duplicate_groups(Connection& conn, std::int64_t limit);

struct StoredEventSize {
  std::int64_t event_id = 0;
  std::string title;
  std::optional<std::string> start_date;  // "YYYY-MM-DD"
  std::optional<std::string> end_date;
  std::int64_t file_count = 0;
  std::string confidence;
};
// The stored timeline events by file count descending, then id; at most `limit` (none below 0).
// Read only.
std::vector<StoredEventSize> largest_timeline_events(Connection& conn, std::int64_t limit);

}  // namespace lumatrove::db
