// Face clusters of a set of files.
#include "lumatrove/people/face_links.h"

#include <algorithm>

#include "lumatrove/people/face_store.h"
#include "lumatrove/people/row_values.h"

namespace lumatrove::people {

// Turns a list of file ids into one record per face cluster, with its names and the files it was
// seen in. The ids are sorted and freed of repeats, then queried in chunks, and each row is folded
// into a map keyed by cluster id. That map merges a cluster found in several chunks and gives the
// result its ascending order.
std::vector<ClusterFiles> clusters_among_files(db::Connection& faces,
                                               const std::vector<std::int64_t>& file_ids) {
  std::vector<std::int64_t> ids = file_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::int64_t, ClusterFiles> by_cluster;
  for (std::size_t start = 0; start < ids.size(); start += kFaceLinkChunk) {
    // For 2000 ids the chunks are 0 to 900, 900 to 1800 and 1800 to 2000.
    const std::size_t end = std::min(ids.size(), start + kFaceLinkChunk);
    std::string sql =
        "SELECT DISTINCT fi.cluster_id AS cluster_id, fi.file_id AS file_id, fc.name AS name,"
        " fc.unknown_seq AS unknown_seq FROM face_instances fi"
        " JOIN face_clusters fc ON fc.id = fi.cluster_id WHERE fi.file_id IN (";
    db::Params params;
    params.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // Placeholders and parameters grow in step, one per id.
      sql += i == start ? "?" : ",?";
      params.emplace_back(ids[i]);
    }
    sql += ")";
    faces.for_each(sql, params, [&](const Row& row) {
      const std::int64_t cluster_id = detail::int_of(row, "cluster_id");
      auto [it, inserted] = by_cluster.try_emplace(cluster_id);
      ClusterFiles& entry = it->second;
      // Later rows of the same cluster add only their file id.
      if (inserted) {
        entry.cluster_id = cluster_id;
        entry.name = detail::text_or_none(row, "name");
        entry.unknown_seq = detail::int_of(row, "unknown_seq");
        entry.display_name = display_name_for(entry.name, entry.unknown_seq);
      }
      entry.file_ids.insert(detail::int_of(row, "file_id"));
    });
  }
  std::vector<ClusterFiles> out;
  out.reserve(by_cluster.size());
  for (auto& [id, entry] : by_cluster) out.push_back(std::move(entry));
  return out;
}

}  // namespace lumatrove::people
