// Collections-store reads behind the relationship views: the collections holding a set of
// catalog files, and the collections that share member files with one collection.
//
// Only member rows of the store's catalog (CollectionStore::catalog) count. Every operation only
// reads; database failures throw SqliteError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumatrove/collections/collection_store.h"

namespace lumatrove::collections {

// File ids per IN (...) list: below SQLite's parameter limit.
inline constexpr std::size_t kCollectionLinkChunk = 900;

// A collection with how many of some files it holds.
struct CollectionShare {
  std::int64_t collection_id = 0;
  std::string name;  // "" when the collection row is gone
  std::int64_t shared = 0;
};

// Distinct files of `file_ids` (repeats ignored) per collection among the stored member rows, of
// any kind (Favorites included), by collection id ascending. One statement per
// kCollectionLinkChunk ids, counts summed; none for an empty set.
std::vector<CollectionShare> collections_among_files(CollectionStore& store,
                                                     const std::vector<std::int64_t>& file_ids);

// Another collection sharing member files with a collection.
struct CollectionOverlapCount {
  std::int64_t collection_id = 0;
  std::string name;  // "" when the collection row is gone
  std::int64_t shared = 0;
  std::int64_t size = 0;  // its distinct member files
};
// The other collections with a member file of `collection_id`, by shared files descending, then
// collection id ascending; at most `limit` (none below 0).
std::vector<CollectionOverlapCount> overlapping_collections(CollectionStore& store,
                                                            std::int64_t collection_id,
                                                            std::int64_t limit);

// The collection's distinct member files.
std::int64_t distinct_member_count(CollectionStore& store, std::int64_t collection_id);

}  // namespace lumatrove::collections
