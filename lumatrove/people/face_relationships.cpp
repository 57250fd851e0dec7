// Face-store reads of the relationship views.
#include "lumatrove/people/face_relationships.h"

#include <algorithm>

#include "lumatrove/people/face_store.h"
#include "lumatrove/people/row_values.h"

namespace lumatrove::people {

using detail::int_of;
using detail::int_or_none;
using detail::text_or_none;

// Aggregates the face_instances table in SQL to tell which clusters share files and when they were
// seen. The functions are independent reads that share only the connection passed in. Pairs come
// from joining the table with itself on the file id, and counting distinct file ids keeps several
// faces of one cluster in a file from counting more than once.
std::int64_t cluster_file_count(db::Connection& conn, std::int64_t cluster_id) {
  const Json n =
      conn.scalar("SELECT COUNT(DISTINCT file_id) FROM face_instances WHERE cluster_id = ?",
                  {cluster_id});
  return n.is_number_integer() ? n.get<std::int64_t>() : 0;
}

std::vector<CoAppearance> people_seen_with(db::Connection& conn, std::int64_t cluster_id,
                                           std::int64_t limit) {
  std::vector<CoAppearance> out;
  // `p` runs over the person's faces and `o` over other clusters' faces in the same files: two
  // faces of the person and three of another in one file make six rows but one shared file. MIN
  // and MAX skip null times, so both ends are absent when none of those faces of the person is
  // dated. The limit is raised to 0 because SQLite reads a negative LIMIT as no limit.
  conn.for_each(
      "SELECT o.cluster_id AS cluster_id, c.name AS name, c.unknown_seq AS unknown_seq,"
      " COUNT(DISTINCT o.file_id) AS shared, MIN(p.appeared_at) AS first_seen,"
      " MAX(p.appeared_at) AS last_seen"
      " FROM face_instances p JOIN face_instances o ON o.file_id = p.file_id"
      " AND o.cluster_id != p.cluster_id JOIN face_clusters c ON c.id = o.cluster_id"
      " WHERE p.cluster_id = ? GROUP BY o.cluster_id ORDER BY shared DESC, c.unknown_seq ASC"
      " LIMIT ?",
      {cluster_id, std::max<std::int64_t>(limit, 0)}, [&](const Row& row) {
        out.push_back({int_of(row, "cluster_id"),
                       display_name_for(text_or_none(row, "name"), int_of(row, "unknown_seq")),
                       int_of(row, "shared"), int_or_none(row, "first_seen"),
                       int_or_none(row, "last_seen")});
      });
  return out;
}

std::vector<MonthCount> cluster_month_counts(db::Connection& conn, std::int64_t cluster_id) {
  std::vector<MonthCount> out;
  // strftime gives '07' for July and the cast makes it 7, so July 2019 and July 2021 fall into one
  // group.
  conn.for_each(
      "SELECT CAST(strftime('%m', appeared_at, 'unixepoch') AS INTEGER) AS month,"
      " COUNT(DISTINCT file_id) AS n FROM face_instances"
      " WHERE cluster_id = ? AND appeared_at IS NOT NULL GROUP BY month ORDER BY month",
      {cluster_id}, [&](const Row& row) {
        const auto month = int_or_none(row, "month");
        const auto n = int_or_none(row, "n");
        // A time outside the range strftime can handle gives a null month, which is dropped here.
        if (month && n && *month >= 1 && *month <= 12) {
          out.push_back({static_cast<int>(*month), *n});
        }
      });
  return out;
}

std::vector<ClusterPair> frequent_cluster_pairs(db::Connection& conn, std::int64_t limit) {
  std::vector<ClusterPair> out;
  // Asking for the larger id on the `b` side yields each pair once and no cluster paired with
  // itself: clusters 3, 5 and 9 in one file give (3,5), (3,9) and (5,9).
  conn.for_each(
      "SELECT a.cluster_id AS a_id, b.cluster_id AS b_id, COUNT(DISTINCT a.file_id) AS shared"
      " FROM face_instances a JOIN face_instances b ON b.file_id = a.file_id"
      " AND b.cluster_id > a.cluster_id GROUP BY a.cluster_id, b.cluster_id"
      " ORDER BY shared DESC, a_id ASC, b_id ASC LIMIT ?",
      {std::max<std::int64_t>(limit, 0)}, [&](const Row& row) {
        out.push_back({int_of(row, "a_id"), int_of(row, "b_id"), int_of(row, "shared")});
      });
  return out;
}

std::map<std::int64_t, std::string> all_display_names(db::Connection& conn) {
  std::map<std::int64_t, std::string> out;
  conn.for_each("SELECT id, name, unknown_seq FROM face_clusters", {}, [&](const Row& row) {
    out[int_of(row, "id")] = display_name_for(text_or_none(row, "name"), int_of(row, "unknown_seq"));
  });
  return out;
}

}  // namespace lumatrove::people
