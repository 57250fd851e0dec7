// Links from a set of catalog files to the face clusters seen in them, read from the face store
// in chunks of file ids (the store is a database apart, so nothing joins across the two).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::people {

// File ids per IN (...) list of one statement: below SQLite's parameter limit.
inline constexpr std::size_t kFaceLinkChunk = 900;

// A face cluster seen among the files, with the distinct files it was seen in.
struct ClusterFiles {
  std::int64_t cluster_id = 0;
  std::optional<std::string> name;  // as stored
  std::int64_t unknown_seq = 0;
  std::string display_name;  // display_name_for(name, unknown_seq)
  std::set<std::int64_t> file_ids;
};

// Every cluster with a face in any of `file_ids` (repeats ignored), by cluster id ascending,
// each with the distinct files of `file_ids` it appears in; faces whose cluster row is gone are
// left out. One statement per kFaceLinkChunk ids; none for an empty set. Read only; throws
// db::SqliteError.
std::vector<ClusterFiles> clusters_among_files(db::Connection& faces,
                                               const std::vector<std::int64_t>& file_ids);

}  // namespace lumatrove::people
