// A cheap fingerprint of the face store's clusters and faces, for caches of views built on them.
#pragma once

#include <array>
#include <cstdint>

#include "lumatrove/db/connection.h"

namespace lumatrove::people {

// Aggregates of face_clusters and face_instances that change whenever a cluster is made, named,
// merged or removed, or a face is filed, moved or removed. Read only; throws db::SqliteError.
using FaceStoreStamp = std::array<std::int64_t, 7>;
FaceStoreStamp face_store_stamp(db::Connection& conn);

}  // namespace lumatrove::people
