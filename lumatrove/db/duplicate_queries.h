// Duplicate-group queries: the live view of each group (members still present, space freed by
// keeping one copy, the representative), a paged listing, the classified workspace listing and the
// detail of one group.
//
// Every operation takes an open catalog connection first and only reads. Database failures throw
// SqliteError.
//
// A live member is a file of the group whose status is not "removed"; a live group has at least
// two. Wasted bytes are the live members' sizes less one copy (the smallest), so members that were
// removed, or counted into the stored group total more than once, never inflate them.
//
// A group is confirmed when its members were compared by their whole content. A group keyed by a
// head digest alone (stored before whole contents were compared) is unconfirmed until a scan
// compares its members: it is listed with "confirmed" false and 0 wasted bytes, and none of its
// files is offered for removal. "live_size_bytes" is the live members' summed size, the total
// that "wasted_bytes" never exceeds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

inline constexpr std::array<const char*, 3> DUPLICATE_GROUP_SORT_KEYS = {"group_id", "member_count",
                                                                         "wasted_space"};
inline constexpr const char* DUPLICATE_GROUP_DEFAULT_SORT = "wasted_space";
inline constexpr std::array<const char*, 4> DUPLICATE_WORKSPACE_SORT_KEYS = {
    "smart", "group_id", "member_count", "wasted_space"};

struct DuplicateListOptions {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  std::optional<std::int64_t> repository_id{};      // groups with a live member on this drive
  std::string sort = DUPLICATE_GROUP_DEFAULT_SORT;  // an unknown name means "wasted_space"
};

// One live group classified by its representative's media category.
struct ClassifiedDuplicateGroup {
  std::int64_t group_id = 0;
  Json blake3;
  Json group_type;
  bool is_partial_hash = false;
  std::int64_t total_size_bytes = 0;  // as stored
  Json created_at;
  Json updated_at;
  std::int64_t live_member_count = 0;
  std::int64_t wasted_bytes = 0;
  std::int64_t rep_file_id = 0;
  std::optional<std::string> rep_filename;
  std::optional<std::string> rep_mime_type;
  std::optional<std::string> rep_path;
  std::int64_t rep_size_bytes = 0;
  Json rep_modified_at;
  std::string media_category;
  bool is_clutter = false;
  bool confirmed = true;
  std::int64_t live_size_bytes = 0;

  // {"group_id", ..., "is_clutter", "confirmed", "live_size_bytes"} in field order.
  Row to_row() const;
};

struct DuplicateWorkspaceOptions {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  std::optional<std::int64_t> repository_id{};
  std::string sort = "smart";                   // an unknown name means "smart"
  std::optional<std::string> media_category{};  // an unknown name means no category filter
  bool include_clutter = false;
  // Groups collected earlier by collect_duplicate_groups_classified (the repository filter already
  // applied); read, never reordered or changed, so one list may serve many threads at once.
  const std::vector<ClassifiedDuplicateGroup>* pre_collected = nullptr;
};

// Group summaries {"group_id", "blake3", "group_type", "is_partial_hash", "total_size_bytes",
// "created_at", "updated_at", "live_member_count", "wasted_bytes", "rep_file_id", "rep_filename",
// "rep_mime_type"} of live groups, one page in the requested order.
std::vector<Row> list_duplicate_groups(Connection& conn, const DuplicateListOptions& options = {});

// The page of list_duplicate_groups and the count_duplicate_groups total, from one statement that
// works out the groups' live statistics once.
struct DuplicateGroupPage {
  std::vector<Row> groups;
  std::int64_t total = 0;
};
DuplicateGroupPage list_duplicate_group_page(Connection& conn,
                                             const DuplicateListOptions& options = {});

// The number of live groups (with a live member on the drive, when one is given).
std::int64_t count_duplicate_groups(Connection& conn,
                                    std::optional<std::int64_t> repository_id = std::nullopt);

// Every live group, classified, by group id ascending. Three linear passes merged in memory.
std::vector<ClassifiedDuplicateGroup> collect_duplicate_groups_classified(
    Connection& conn, std::optional<std::int64_t> repository_id = std::nullopt);

// {"groups", "total", "grand_total", "category_counts", "clutter_hidden", "recoverable_total"}.
Row list_duplicate_groups_workspace(Connection& conn,
                                    const DuplicateWorkspaceOptions& options = {});

// {"group": the group row with "live_member_count" and "wasted_bytes", "members": every file of
// the group, removed ones included, by path}; nothing for a missing group.
std::optional<Row> get_duplicate_group_detail(Connection& conn, std::int64_t group_id);

}  // namespace lumatrove::db
