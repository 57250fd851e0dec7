// The collections store's fingerprint.
#include "lumatrove/collections/collection_store_stamp.h"

#include "lumatrove/util/json.h"

namespace lumatrove::collections {

namespace {

std::int64_t int_of(const Json& v) { return v.is_number_integer() ? v.get<std::int64_t>() : 0; }

}  // namespace

CollectionStoreStamp collection_store_stamp(CollectionStore& store) {
  db::Connection& conn = store.conn();
  // COALESCE turns the NULL that MAX and SUM give on an empty table into 0. The + 1 lets a row
  // with an empty name still add its id.
  const auto rows = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS top,"
      " COALESCE(SUM((id % 65521) * (length(name) + 1)), 0) AS names,"
      " COALESCE(SUM((id % 65521) * (kind = 'static')), 0) AS kinds FROM collections");
  // Moving file 5 from collection 1 to 2 leaves n and files unchanged, but pairs goes from 5 to
  // 10. The remainders keep each product below 2^32.
  const auto members = conn.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(file_id), 0) AS files,"
      " COALESCE(SUM((collection_id % 65521) * (file_id % 65521)), 0) AS pairs"
      " FROM collection_members WHERE catalog_id = ?",
      {store.catalog()});
  // An aggregate without GROUP BY yields one row even over no rows, so both results are
  // dereferenced directly.
  return {int_of((*rows)["n"]),    int_of((*rows)["top"]),     int_of((*rows)["names"]),
          int_of((*rows)["kinds"]), int_of((*members)["n"]), int_of((*members)["files"]),
          int_of((*members)["pairs"])};
}

}  // namespace lumatrove::collections
