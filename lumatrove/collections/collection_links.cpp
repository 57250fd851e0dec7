// Collections-store reads of the relationship views.
#include "lumatrove/collections/collection_links.h"

#include <algorithm>
#include <map>
#include <optional>

#include "lumatrove/util/json.h"

namespace lumatrove::collections {

namespace {

// Answers which collections hold given files and which collections overlap, from member rows of
// the store's own catalog. Both views first count shared files by collection id in SQL, then read
// the names in one pass and join them in memory, so a member row whose collection is gone still
// appears with a blank name. The small readers here turn missing or wrongly typed columns into
// nothing or blank text.
std::optional<std::int64_t> int_or_none(const Row& row, const char* column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string text_of(const Row& row, const char* column) {
  const auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::map<std::int64_t, std::string> collection_names(CollectionStore& store) {
  std::map<std::int64_t, std::string> names;
  store.conn().for_each("SELECT id, name FROM collections", {}, [&](const Row& row) {
    if (const auto id = int_or_none(row, "id")) names[*id] = text_of(row, "name");
  });
  return names;
}

std::string name_or_blank(const std::map<std::int64_t, std::string>& names, std::int64_t id) {
  const auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

}  // namespace

std::vector<CollectionShare> collections_among_files(CollectionStore& store,
                                                     const std::vector<std::int64_t>& file_ids) {
  // Repeats must go before the list is split: an id present in two chunks would be counted once in
  // each.
  std::vector<std::int64_t> ids = file_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::int64_t, std::int64_t> counts;
  // 2000 ids run as three statements over positions 0-899, 900-1799 and 1800-1999.
  for (std::size_t start = 0; start < ids.size(); start += kCollectionLinkChunk) {
    const std::size_t end = std::min(ids.size(), start + kCollectionLinkChunk);
    std::string sql =
        "SELECT collection_id, COUNT(DISTINCT file_id) AS n FROM collection_members"
        " WHERE catalog_id = ? AND file_id IN (";
    db::Params params{store.catalog()};
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(ids[i]);
    }
    sql += ") GROUP BY collection_id";
    store.conn().for_each(sql, params, [&](const Row& row) {
      const auto id = int_or_none(row, "collection_id");
      const auto n = int_or_none(row, "n");
      // A collection can turn up in several chunks. Adding its counts is exact because no file id
      // is in two of them.
      if (id && n) counts[*id] += *n;
    });
  }
  if (counts.empty()) return {};
  const auto names = collection_names(store);
  std::vector<CollectionShare> out;
  out.reserve(counts.size());
  // The map iterates by key, which gives the ascending collection ids.
  for (const auto& [id, n] : counts) out.push_back({id, name_or_blank(names, id), n});
  return out;
}

std::vector<CollectionOverlapCount> overlapping_collections(CollectionStore& store,
                                                            std::int64_t collection_id,
                                                            std::int64_t limit) {
  std::vector<CollectionOverlapCount> out;
  // The self-join pairs a member with the same file in other collections of the same catalog. A
  // negative LIMIT means no limit in SQLite, so the limit is raised to 0 to return no rows
  // instead.
  store.conn().for_each(
      "SELECT o.collection_id AS collection_id, COUNT(DISTINCT o.file_id) AS shared"
      " FROM collection_members m JOIN collection_members o ON o.file_id = m.file_id"
      " AND o.catalog_id = m.catalog_id AND o.collection_id != m.collection_id"
      " WHERE m.collection_id = ? AND m.catalog_id = ?"
      " GROUP BY o.collection_id ORDER BY shared DESC, o.collection_id ASC LIMIT ?",
      {collection_id, store.catalog(), std::max<std::int64_t>(limit, 0)}, [&](const Row& row) {
        const auto id = int_or_none(row, "collection_id");
        // Name and size are placeholders, filled in by the loop below once this read has ended.
        if (id) out.push_back({*id, "", int_or_none(row, "shared").value_or(0), 0});
      });
  if (out.empty()) return out;
  const auto names = collection_names(store);
  for (auto& entry : out) {
    entry.name = name_or_blank(names, entry.collection_id);
    entry.size = distinct_member_count(store, entry.collection_id);
  }
  return out;
}

std::int64_t distinct_member_count(CollectionStore& store, std::int64_t collection_id) {
  const Json n = store.conn().scalar(
      "SELECT COUNT(DISTINCT file_id) FROM collection_members WHERE collection_id = ? AND "
      "catalog_id = ?",
      {collection_id, store.catalog()});
  // A collection without members, or one that does not exist, gives 0.
  return n.is_number_integer() ? n.get<std::int64_t>() : 0;
}

}  // namespace lumatrove::collections
