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
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

inline constexpr std::array<const char*, 3> kDuplicateGroupSortKeys = {"group_id", "member_count",
                                                                       "wasted_space"};
inline constexpr const char* kDuplicateGroupDefaultSort = "wasted_space";
inline constexpr std::array<const char*, 4> kDuplicateWorkspaceSortKeys = {
    "smart", "group_id", "member_count", "wasted_space"};

struct DuplicateListOptions {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  std::optional<std::int64_t> repository_id{};      // groups with a live member on this drive
  std::string sort = kDuplicateGroupDefaultSort;    // an unknown name means "wasted_space"
};

// One live group of the plain listing.
struct DuplicateGroupSummary {
  std::int64_t group_id = 0;
  std::string blake3;
  std::string group_type;
  bool is_partial_hash = false;
  std::int64_t total_size_bytes = 0;  // as stored (0 when unset)
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t live_member_count = 0;
  std::int64_t wasted_bytes = 0;
  std::int64_t live_size_bytes = 0;
  std::int64_t rep_file_id = 0;               // the first live member by path
  std::optional<std::string> rep_filename{};  // nothing when empty
  std::optional<std::string> rep_mime_type{};
  bool confirmed = true;
};

// One live group classified by its representative's media category.
struct ClassifiedDuplicateGroup {
  std::int64_t group_id = 0;
  std::string blake3;
  std::string group_type;
  bool is_partial_hash = false;
  std::int64_t total_size_bytes = 0;  // as stored
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t live_member_count = 0;
  std::int64_t wasted_bytes = 0;
  std::int64_t rep_file_id = 0;
  std::optional<std::string> rep_filename;
  std::optional<std::string> rep_mime_type;
  std::optional<std::string> rep_path;
  std::int64_t rep_size_bytes = 0;
  std::optional<std::int64_t> rep_modified_at;
  std::string media_category;
  bool is_clutter = false;
  bool confirmed = true;
  std::int64_t live_size_bytes = 0;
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

// One page of live groups, in the requested order.
std::vector<DuplicateGroupSummary> list_duplicate_groups(Connection& conn,
                                                         const DuplicateListOptions& options = {});

// The page of list_duplicate_groups and the count_duplicate_groups total, from one statement that
// works out the groups' live statistics once.
struct DuplicateGroupPage {
  std::vector<DuplicateGroupSummary> groups;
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

// One page of the classified listing with the counts around it.
struct DuplicateWorkspacePage {
  std::vector<ClassifiedDuplicateGroup> groups;  // the page, in the requested order
  std::int64_t total = 0;                        // groups kept by the category and clutter filters
  std::int64_t grand_total = 0;                  // every live group
  // Live groups per media category, every category in kMediaCategories order.
  std::vector<std::pair<std::string, std::int64_t>> category_counts;
  std::int64_t clutter_hidden = 0;     // clutter groups left out (0 with a category filter)
  std::int64_t recoverable_total = 0;  // the kept groups' wasted bytes
};
DuplicateWorkspacePage list_duplicate_groups_workspace(
    Connection& conn, const DuplicateWorkspaceOptions& options = {});

// A duplicate group's stored row with its live statistics.
struct DuplicateGroupRecord {
  std::int64_t id = 0;
  std::string blake3;
  std::string group_type;
  bool is_partial_hash = false;
  std::optional<std::int64_t> member_count{};  // as stored
  std::optional<std::int64_t> total_size_bytes{};
  std::optional<std::int64_t> recommended_keep_id{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t live_member_count = 0;
  std::int64_t wasted_bytes = 0;
  bool confirmed = true;
  std::int64_t live_size_bytes = 0;
};

// A file of a duplicate group, with its drive's name.
struct DuplicateGroupFile {
  std::int64_t file_id = 0;
  std::string path;
  std::string filename;
  std::int64_t size_bytes = 0;
  std::optional<std::string> mime_type{};
  std::string status;
  std::optional<std::int64_t> modified_at{};
  std::int64_t repository_id = 0;
  std::optional<std::string> repository_name{};  // display name, else label, else mount path
};

struct DuplicateGroupDetail {
  DuplicateGroupRecord group;
  std::vector<DuplicateGroupFile>
      members;  // every file of the group, removed ones included, by path
};

// The group and its files; nothing for a missing group.
std::optional<DuplicateGroupDetail> get_duplicate_group_detail(Connection& conn,
                                                               std::int64_t group_id);

}  // namespace lumatrove::db
