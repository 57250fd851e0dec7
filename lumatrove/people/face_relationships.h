// Face-store reads behind the relationship views: who appears with a person and when, the months
// a person was photographed in, the pairs of people seen together most, and every display name.
//
// Every operation takes an open face-store connection first and only reads; database failures
// throw SqliteError. Whether the store's rows apply to the caller's catalog is the caller's
// question (belongs_to_other_catalog).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::people {

// Distinct files with a face of the cluster.
std::int64_t cluster_file_count(db::Connection& conn, std::int64_t cluster_id);

// Another cluster seen in the files of a person.
struct CoAppearance {
  std::int64_t cluster_id = 0;
  std::string display_name;
  std::int64_t shared_files = 0;
  // The earliest and latest appearance time of the person's own faces in the shared files.
  std::optional<std::int64_t> first_seen{};
  std::optional<std::int64_t> last_seen{};
};
// The other clusters (with a row) having a face in a file of `cluster_id`, by shared files
// descending, then unknown_seq ascending; at most `limit` (none below 0).
std::vector<CoAppearance> people_seen_with(db::Connection& conn, std::int64_t cluster_id,
                                           std::int64_t limit);

struct MonthCount {
  int month = 0;  // 1 to 12
  std::int64_t count = 0;
};
// Distinct files of the cluster per UTC month of appearance (whatever the year), by month
// ascending; faces without a time are left out.
std::vector<MonthCount> cluster_month_counts(db::Connection& conn, std::int64_t cluster_id);

// Two clusters seen in the same files; a_id < b_id.
struct ClusterPair {
  std::int64_t a_id = 0;
  std::int64_t b_id = 0;
  std::int64_t shared_files = 0;
};
// Every pair of clusters with faces in a common file, by shared files descending, then a_id, then
// b_id; at most `limit` (none below 0).
std::vector<ClusterPair> frequent_cluster_pairs(db::Connection& conn, std::int64_t limit);

// The display name of every cluster row, by id.
std::map<std::int64_t, std::string> all_display_names(db::Connection& conn);

}  // namespace lumatrove::people
