// GET /duplicates and GET /duplicates/{id}: the classic and workspace listings of duplicate
// groups, one group with its members, and the process-wide cache of classified groups.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/duplicate_queries.h"
#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

// The four numbers whose change makes a cached classification stale: duplicate_groups rows, their
// largest updated_at, the sum of their total_size_bytes, and live files that have a group.
using DuplicateStamp = std::array<std::int64_t, 4>;
DuplicateStamp duplicate_workspace_stamp(db::Connection& conn);

using ClassifiedGroups = std::vector<db::ClassifiedDuplicateGroup>;

// Classified groups per (absolute catalog path, repository filter), each kept with the stamp it
// was made under. The lock guards only the map; classification runs outside it, and a stored list
// is never changed, so readers share it freely.
class DuplicateWorkspaceCache {
 public:
  // The groups for the filter: cached when the stamp still matches, else classified afresh and
  // stored. A catalog path that is empty, ":memory:" or absent, or a stamp that cannot be read,
  // classifies without caching.
  std::shared_ptr<const ClassifiedGroups> groups(db::Connection& conn, const std::string& db_path,
                                                 std::optional<std::int64_t> repository_id);
  // How many classifications this cache has run (a seam for tests).
  std::int64_t classifications() const;

 private:
  using Key = std::pair<std::string, std::optional<std::int64_t>>;
  struct Entry {
    DuplicateStamp stamp;
    std::shared_ptr<const ClassifiedGroups> groups;
  };
  std::shared_ptr<const ClassifiedGroups> classify(db::Connection& conn,
                                                   std::optional<std::int64_t> repository_id);

  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::int64_t classifications_ = 0;
};

// The one cache of this process.
DuplicateWorkspaceCache& duplicate_workspace_cache();

Response serve_duplicate_list(CatalogService& srv, const Request& request);
Response serve_duplicate_group_detail(CatalogService& srv, const Request& request);

void add_duplicates_routes(Router& router, CatalogService& srv);

}  // namespace lumatrove::server
