// Location repair of preview records: clears stale "offline" records of files that are readable
// again, and the evidence rule that decides whether two catalog rows are the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::preview::location_repair {

// What a location repair established about one record. No current repair produces `relinked`.
enum class RepairOutcome { confirmed_online, still_missing, relinked };
std::string_view to_string(RepairOutcome outcome);

// Which fact justified a relink decision.
enum class Evidence { blake3, inode_size_mtime, none };
std::string_view to_string(Evidence evidence);

struct RelinkVerdict {
  bool matched = false;
  Evidence evidence = Evidence::none;
  std::optional<std::int64_t> candidate_file_id{};
  std::string reason{};
};

// Reads "path" and the id ("file_id", else "id") of a candidate row. A file at the path gets its
// "offline" preview_state row deleted (a database error there is ignored): confirmed_online;
// otherwise still_missing and nothing is written. Never inserts into files; does not commit.
RepairOutcome repair_record(db::Connection& conn, const Row& row);

// The first candidate that is provably the same file as `record_row`: on the same drive, not the
// record itself, with equal full BLAKE3 hashes, or else equal inode, size and modification time.
// A file name is never evidence. Touches neither the catalog nor the disk.
RelinkVerdict find_safe_relink_candidate(const Row& record_row,
                                         const std::vector<Row>& candidate_rows);

}  // namespace lumatrove::preview::location_repair
