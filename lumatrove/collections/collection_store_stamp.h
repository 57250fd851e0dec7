// A cheap fingerprint of the collections store, for caches of views built on its collections.
#pragma once

#include <array>
#include <cstdint>

#include "lumatrove/collections/collection_store.h"

namespace lumatrove::collections {

// Aggregates of the collections and of the caller's catalog's member rows that change whenever a
// collection is made, renamed, moved or deleted, or a member is added or removed. Read only;
// throws db::SqliteError.
using CollectionStoreStamp = std::array<std::int64_t, 7>;
CollectionStoreStamp collection_store_stamp(CollectionStore& store);

}  // namespace lumatrove::collections
