// The face store's fingerprint.
#include "lumatrove/people/face_store_stamp.h"

#include "lumatrove/util/json.h"

namespace lumatrove::people {

namespace {

// Condenses the face store into seven integers by running one aggregate query over clusters and
// one over faces. An aggregate without GROUP BY returns one row even for an empty table, so both
// results are dereferenced unchecked.
std::int64_t int_of(const Json& v) { return v.is_number_integer() ? v.get<std::int64_t>() : 0; }

}  // namespace

FaceStoreStamp face_store_stamp(db::Connection& conn) {
  const auto clusters = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS top,"
      " COALESCE(SUM((id % 65521) * (length(COALESCE(name, '')) + 1)), 0) AS names"
      " FROM face_clusters");
  // Moving face 3 from cluster 2 to 5 changes its product from 6 to 15.
  const auto faces = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS top,"
      " COALESCE(SUM((id % 65521) * (cluster_id % 65521)), 0) AS clusters,"
      " COALESCE(SUM(file_id), 0) AS files FROM face_instances");
  return {int_of((*clusters)["n"]), int_of((*clusters)["top"]), int_of((*clusters)["names"]),
          int_of((*faces)["n"]),    int_of((*faces)["top"]),    int_of((*faces)["clusters"]),
          int_of((*faces)["files"])};
}

}  // namespace lumatrove::people
