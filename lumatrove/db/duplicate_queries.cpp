// Duplicate-group queries.
#include "lumatrove/db/duplicate_queries.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "lumatrove/models/media_categories.h"

namespace lumatrove::db {

namespace {

// Per live group: live member count, smallest and summed live size. Parameters: the drive id
// twice when `with_repository`.
std::string group_stats_sql(bool with_repository) {
  // Members on every drive are counted, even when a drive is asked for. HAVING then drops a group
  // with fewer than two live members, so a group of three with two removed is no longer a
  // duplicate.
  std::string sql =
      "SELECT duplicate_group_id AS gid, COUNT(*) AS live, COALESCE(MIN(size_bytes), 0) AS "
      "min_size,"
      " COALESCE(SUM(size_bytes), 0) AS sum_size FROM files"
      " WHERE duplicate_group_id IS NOT NULL AND status != 'removed'"
      " GROUP BY duplicate_group_id HAVING COUNT(*) >= 2";
  // Each comparison gives 0 or 1, so MAX is 1 as soon as one live member is on the drive. A group
  // with one file there and two elsewhere is kept with all three in its statistics.
  if (with_repository) sql += " AND MAX(drive_id = ?) = 1";
  return sql;
}

// Matches the marker that group_stats_sql() adds: one value when an id is given, none otherwise.
// The same condition must decide both, or the bind count is wrong.
Params repository_params(const std::optional<std::int64_t>& repository_id) {
  return repository_id ? Params{*repository_id} : Params{};
}

// The texts are pasted into the SQL twice, so the names in them must be columns of both the
// `chosen` step and the final select. Each order ends in the unique group id, which keeps ties in
// the same place from one page to the next.
const std::map<std::string, const char*, std::less<>>& plain_orders() {
  static const std::map<std::string, const char*, std::less<>> orders = {
      {"wasted_space", "wasted_bytes DESC, group_id ASC"},
      {"member_count", "live_member_count DESC, group_id ASC"},
      {"group_id", "group_id ASC"},
  };
  return orders;
}

// The stored flag as a truth value (NULL reads as false).
bool flag(const Statement::Row& row, int column) {
  return row.optional_int64(column).value_or(0) != 0;
}

// Does for values gathered in memory what NULLIF(..., '') does in the page query: an empty text
// becomes nothing.
std::optional<std::string> non_empty_text(std::optional<std::string> value) {
  if (value && value->empty()) value.reset();
  return value;
}

// The field order matters: get_duplicate_group_detail() fills this by position from its live,
// min_size and sum_size columns.
struct LiveStats {
  std::int64_t live = 0;
  std::int64_t min_size = 0;
  std::int64_t sum_size = 0;
};

// The live members' sizes less one copy.
std::int64_t wasted(const LiveStats& s) {
  // The smallest member is the copy taken as kept: sizes 100, 100 and 90 give 290 - 90 = 200. A
  // group without live members gives 0.
  return s.live == 0 ? 0 : std::max<std::int64_t>(0, s.sum_size - s.min_size);
}

enum class WorkspaceSort { smart, group_id, member_count, wasted_space };

// Any name not listed here, "smart" included, gives the smart order.
WorkspaceSort workspace_sort(const std::string& sort) {
  if (sort == "group_id") return WorkspaceSort::group_id;
  if (sort == "member_count") return WorkspaceSort::member_count;
  if (sort == "wasted_space") return WorkspaceSort::wasted_space;
  return WorkspaceSort::smart;
}

// A group kept for the workspace page with its sort keys worked out once.
struct WorkspaceEntry {
  // Points into the collected list, which must stay alive and unmoved until the page has been
  // copied out.
  const ClassifiedDuplicateGroup* group;
  int priority;  // the media priority, for the smart order
};

// The smart order compares wasted bytes first and uses the media priority, lower first, only
// between equal amounts; the wasted_space order skips that step. Each order falls back to the
// group id, so groups with distinct ids never tie and the unstable partial sort still gives
// repeatable pages.
bool workspace_before(WorkspaceSort sort, const WorkspaceEntry& x, const WorkspaceEntry& y) {
  const ClassifiedDuplicateGroup& a = *x.group;
  const ClassifiedDuplicateGroup& b = *y.group;
  if (sort == WorkspaceSort::group_id) return a.group_id < b.group_id;
  if (sort == WorkspaceSort::member_count) {
    if (a.live_member_count != b.live_member_count)
      return a.live_member_count > b.live_member_count;
    return a.group_id < b.group_id;
  }
  if (a.wasted_bytes != b.wasted_bytes) return a.wasted_bytes > b.wasted_bytes;
  if (sort == WorkspaceSort::smart && x.priority != y.priority) return x.priority < y.priority;
  return a.group_id < b.group_id;
}

}  // namespace

std::vector<DuplicateGroupSummary> list_duplicate_groups(Connection& conn,
                                                         const DuplicateListOptions& options) {
  return list_duplicate_group_page(conn, options).groups;
}

DuplicateGroupPage list_duplicate_group_page(Connection& conn,
                                             const DuplicateListOptions& options) {
  const auto& orders = plain_orders();
  auto order = orders.find(options.sort);
  // An unknown sort name falls back to the default, so the caller's text never enters the SQL. The
  // default must stay a key of plain_orders(), since the iterator is dereferenced without another
  // check.
  if (order == orders.end()) order = orders.find(kDuplicateGroupDefaultSort);
  // The statistics are materialised once for the count and the page. The page is put in order
  // from the statistics alone (a group row only has to exist); only its groups read their rows
  // and look up a representative. The count row always comes back, with an empty page as nulls.
  const std::string sql =
      "WITH stats AS MATERIALIZED (" + group_stats_sql(options.repository_id.has_value()) +
      "), chosen AS (SELECT s.gid AS group_id, s.live AS live_member_count,"
      " CASE WHEN g.is_partial_hash = 1 THEN 0 ELSE s.sum_size - s.min_size END AS wasted_bytes,"
      " s.sum_size AS live_size_bytes FROM stats s JOIN duplicate_groups g ON g.id = s.gid"
      " ORDER BY " +
      order->second +
      " LIMIT ? OFFSET ?), page AS (SELECT g.id AS group_id, g.blake3 AS blake3,"
      " g.group_type AS group_type, g.is_partial_hash AS is_partial_hash,"
      " COALESCE(g.total_size_bytes, 0) AS total_size_bytes, g.created_at AS created_at,"
      " g.updated_at AS updated_at, c.live_member_count AS live_member_count,"
      " c.wasted_bytes AS wasted_bytes, c.live_size_bytes AS live_size_bytes"
      " FROM chosen c JOIN duplicate_groups g ON g.id = c.group_id)"
      " SELECT t.total AS total, p.*, r.id AS rep_file_id, NULLIF(r.filename, '') AS rep_filename,"
      " NULLIF(r.mime_type, '') AS rep_mime_type FROM (SELECT COUNT(*) AS total FROM stats) t"
      " LEFT JOIN page p ON 1 LEFT JOIN files r ON r.id ="
      " (SELECT x.id FROM files x WHERE x.duplicate_group_id = p.group_id"
      " AND x.status != 'removed' ORDER BY x.path, x.id LIMIT 1) ORDER BY " +
      order->second;
  Statement statement = conn.prepare(sql);
  // The drive marker sits in the first step of the query, ahead of LIMIT and OFFSET, so it has to
  // be bound first.
  if (options.repository_id) statement.bind(*options.repository_id);
  statement.bind(options.limit).bind(options.offset);
  DuplicateGroupPage out;
  for (const Statement::Row& r : statement.rows()) {
    // The total is repeated on every row, so it is set even when the only row has no group.
    out.total = r.int64(0);
    // A null group id marks the lone count row of an empty page, for example when the offset is
    // past the last group.
    if (r.is_null(1)) continue;
    DuplicateGroupSummary g;
    g.group_id = r.int64(1);
    g.blake3 = r.text(2);
    g.group_type = r.text(3);
    g.is_partial_hash = flag(r, 4);
    g.total_size_bytes = r.int64(5);
    g.created_at = r.int64(6);
    g.updated_at = r.int64(7);
    g.live_member_count = r.int64(8);
    g.wasted_bytes = r.int64(9);
    g.live_size_bytes = r.int64(10);
    g.rep_file_id = r.int64(11);
    g.rep_filename = r.optional_text(12);
    g.rep_mime_type = r.optional_text(13);
    g.confirmed = !g.is_partial_hash;
    out.groups.push_back(std::move(g));
  }
  return out;
}

std::int64_t count_duplicate_groups(Connection& conn, std::optional<std::int64_t> repository_id) {
  // Counts the same subquery as the page's `stats` step, so for the same drive it agrees with the
  // page's total. COUNT gives a row even for no groups, so the value is an integer and never null.
  return conn
      .scalar("SELECT COUNT(*) FROM (" + group_stats_sql(repository_id.has_value()) + ")",
              repository_params(repository_id))
      .get<std::int64_t>();
}

std::vector<ClassifiedDuplicateGroup> collect_duplicate_groups_classified(
    Connection& conn, std::optional<std::int64_t> repository_id) {
  // One linear pass over the live members gathers each group's statistics and representative
  // (the smallest path, compared bytewise as SQLite's BINARY collation does); a second pass over
  // the group table merges them by id. No sort and no join of ranked rows back onto the groups.
  struct Gathered {
    LiveStats stats;
    bool on_drive = false;
    std::int64_t rep_id = 0;
    std::string rep_path;
    std::optional<std::string> rep_filename, rep_mime_type;
    std::int64_t rep_size = 0;
    std::optional<std::int64_t> rep_modified_at;
  };
  // Holds one entry per group id seen on a live file, including groups that the second pass will
  // leave out.
  std::unordered_map<std::int64_t, Gathered> gathered;
  Statement members = conn.prepare(
      "SELECT duplicate_group_id AS gid, id, drive_id, filename, mime_type, path, size_bytes,"
      " modified_at FROM files WHERE duplicate_group_id IS NOT NULL AND status != 'removed'");
  for (const Statement::Row& r : members.rows()) {
    auto& g = gathered[r.int64(0)];
    const std::int64_t size = r.int64(6);
    // Must run before `live` is raised: at 0 there is no earlier size, and comparing with the
    // initial 0 would hold the minimum at 0.
    g.stats.min_size = g.stats.live == 0 ? size : std::min(g.stats.min_size, size);
    g.stats.sum_size += size;
    ++g.stats.live;
    // Only marks the group. Members on other drives still count and may be the representative, as
    // in the SQL statistics.
    if (repository_id && r.int64(2) == *repository_id) g.on_drive = true;
    const std::int64_t id = r.int64(1);
    const std::string_view path = r.text_view(5);
    // `live` was raised just above, so 1 means the first member, which is taken whatever its path.
    // Later ones win with a smaller path, or a smaller id for the same path: "a/2.jpg" replaces
    // "b/1.jpg". The view lasts only until the next step, so the path is copied.
    if (g.stats.live == 1 || path < g.rep_path || (path == g.rep_path && id < g.rep_id)) {
      g.rep_id = id;
      g.rep_path = path;
      g.rep_filename = r.optional_text(3);
      g.rep_mime_type = r.optional_text(4);
      g.rep_size = size;
      g.rep_modified_at = r.optional_int64(7);
    }
  }

  std::vector<ClassifiedDuplicateGroup> out;
  Statement groups = conn.prepare(
      "SELECT id, blake3, group_type, is_partial_hash, total_size_bytes, created_at, updated_at"
      " FROM duplicate_groups ORDER BY id");
  // Reading by id puts the result in ascending group id order, whatever the order of the hash map.
  for (const Statement::Row& r : groups.rows()) {
    const std::int64_t gid = r.int64(0);
    const auto it = gathered.find(gid);
    if (it == gathered.end()) continue;
    const Gathered& m = it->second;
    // Applies the same rule as the HAVING clause of group_stats_sql(): two live members, and one
    // of them on the drive when a drive is given.
    if (m.stats.live < 2 || (repository_id && !m.on_drive)) continue;
    ClassifiedDuplicateGroup g;
    g.group_id = gid;
    g.blake3 = r.text(1);
    g.group_type = r.text(2);
    g.is_partial_hash = flag(r, 3);
    g.total_size_bytes = r.int64(4);
    g.created_at = r.int64(5);
    g.updated_at = r.int64(6);
    g.live_member_count = m.stats.live;
    g.confirmed = !g.is_partial_hash;
    // A match on a partial hash is not confirmed, so it promises no recoverable space; its live
    // size is still reported.
    g.wasted_bytes = g.confirmed ? wasted(m.stats) : 0;
    g.live_size_bytes = m.stats.sum_size;
    g.rep_file_id = m.rep_id;
    g.rep_filename = non_empty_text(m.rep_filename);
    g.rep_mime_type = non_empty_text(m.rep_mime_type);
    g.rep_path = m.rep_path.empty() ? std::nullopt : std::optional<std::string>(m.rep_path);
    g.rep_size_bytes = m.rep_size;
    g.rep_modified_at = m.rep_modified_at;
    // The views point at the strings held by `g`, so they are used before `g` is moved into the
    // result.
    const auto as_view = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    g.media_category = models::categorize_media(as_view(g.rep_mime_type), as_view(g.rep_filename),
                                                as_view(g.rep_path));
    g.is_clutter = models::is_clutter(g.media_category);
    out.push_back(std::move(g));
  }
  return out;
}

DuplicateWorkspacePage list_duplicate_groups_workspace(Connection& conn,
                                                       const DuplicateWorkspaceOptions& options) {
  const auto& keys = kDuplicateWorkspaceSortKeys;
  // An unknown sort name is answered with the smart order and not with an error.
  const std::string sort =
      std::find(keys.begin(), keys.end(), options.sort) != keys.end() ? options.sort : "smart";
  std::optional<std::string> category = options.media_category;
  // An unknown category is dropped, and the request then behaves as if none had been given, with
  // the clutter rule in force.
  if (category && !models::is_media_category(*category)) category.reset();

  std::vector<ClassifiedDuplicateGroup> collected;
  // A list passed in by the caller is used as it is: the connection is not read and
  // `repository_id` has no effect, so that list must already be limited to the wanted drive.
  const std::vector<ClassifiedDuplicateGroup>* groups = options.pre_collected;
  if (!groups) {
    collected = collect_duplicate_groups_classified(conn, options.repository_id);
    groups = &collected;
  }

  const WorkspaceSort order = workspace_sort(sort);
  std::vector<WorkspaceEntry> kept;
  std::map<std::string, std::int64_t, std::less<>> per_category;
  DuplicateWorkspacePage answer;
  for (const auto& g : *groups) {
    // Counted before the filter, so the category counts stay the same whichever category is
    // chosen.
    ++per_category[g.media_category];
    // A chosen category overrides the clutter setting: asking for a clutter category shows its
    // groups even when `include_clutter` is false.
    const bool keep =
        category ? g.media_category == *category : options.include_clutter || !g.is_clutter;
    if (keep) {
      kept.push_back(
          {&g, order == WorkspaceSort::smart ? models::media_priority(g.media_category) : 0});
    } else if (!category) {
      // Counts only groups held back by the clutter rule; those outside a chosen category are not
      // counted as hidden.
      ++answer.clutter_hidden;
    }
  }
  // Lists the categories in their fixed order, with 0 for one that has no group.
  for (const auto& name : models::kMediaCategories) {
    const auto n = per_category.find(name);
    answer.category_counts.emplace_back(name, n == per_category.end() ? 0 : n->second);
  }
  // Sums over all the groups that passed the filter, not just those on the page.
  for (const auto& e : kept) answer.recoverable_total += e.group->wasted_bytes;
  // Only the groups up to the end of the page are put in order.
  answer.total = static_cast<std::int64_t>(kept.size());
  answer.grand_total = static_cast<std::int64_t>(groups->size());
  // With a limit of zero or less the page has no groups, but the totals and counts above are still
  // filled in.
  if (options.limit > 0) {
    // The offset is held within 0 and the total. With 45 groups, offset 40 and limit 20 give 40 to
    // 45, five groups; offset 60 gives 45 to 45, an empty page.
    const std::int64_t begin = std::clamp<std::int64_t>(options.offset, 0, answer.total);
    const std::int64_t end = std::min(answer.total, begin + options.limit);
    const auto before = [&](const WorkspaceEntry& a, const WorkspaceEntry& b) {
      return workspace_before(order, a, b);
    };
    std::partial_sort(kept.begin(), kept.begin() + end, kept.end(), before);
    for (std::int64_t i = begin; i < end; ++i) answer.groups.push_back(*kept[i].group);
  }
  return answer;
}

std::optional<DuplicateGroupDetail> get_duplicate_group_detail(Connection& conn,
                                                               std::int64_t group_id) {
  Statement group = conn.prepare(
      "SELECT id, blake3, group_type, is_partial_hash, member_count, total_size_bytes,"
      " recommended_keep_id, created_at, updated_at FROM duplicate_groups WHERE id = ?");
  group.bind(group_id);
  // Nothing is returned only when the group row is missing. A group with fewer than two live
  // members still has a detail, though the lists leave it out.
  if (!group.step()) return std::nullopt;
  DuplicateGroupDetail detail;
  DuplicateGroupRecord& g = detail.group;
  {
    const Statement::Row r = group.row();
    g.id = r.int64(0);
    g.blake3 = r.text(1);
    g.group_type = r.text(2);
    g.is_partial_hash = flag(r, 3);
    g.member_count = r.optional_int64(4);
    g.total_size_bytes = r.optional_int64(5);
    g.recommended_keep_id = r.optional_int64(6);
    g.created_at = r.int64(7);
    g.updated_at = r.int64(8);
  }
  Statement stats = conn.prepare(
      "SELECT COUNT(*) AS live, COALESCE(MIN(size_bytes), 0) AS min_size,"
      " COALESCE(SUM(size_bytes), 0) AS sum_size FROM files"
      " WHERE duplicate_group_id = ? AND status != 'removed'");
  stats.bind(group_id);
  // An aggregate without GROUP BY always has one row, so the result needs no test; with no live
  // member it reads 0, 0, 0.
  stats.step();
  const LiveStats live{stats.row().int64(0), stats.row().int64(1), stats.row().int64(2)};
  g.confirmed = !g.is_partial_hash;
  g.live_member_count = live.live;
  g.wasted_bytes = g.confirmed ? wasted(live) : 0;
  g.live_size_bytes = live.sum_size;

  // Removed members are listed too, with their status, so there can be more members here than
  // `live_member_count` says. The left join keeps a file whose drive row is missing, with no
  // repository name.
  Statement members = conn.prepare(
      "SELECT f.id AS file_id, f.path AS path, f.filename AS filename, f.size_bytes AS size_bytes,"
      " f.mime_type AS mime_type, f.status AS status, f.modified_at AS modified_at,"
      " f.drive_id AS repository_id,"
      " COALESCE(d.display_name, d.label, d.mount_path) AS repository_name"
      " FROM files f LEFT JOIN drives d ON d.id = f.drive_id"
      " WHERE f.duplicate_group_id = ? ORDER BY f.path, f.id");
  members.bind(group_id);
  for (const Statement::Row& r : members.rows()) {
    detail.members.push_back({.file_id = r.int64(0),
                              .path = r.text(1),
                              .filename = r.text(2),
                              .size_bytes = r.int64(3),
                              .mime_type = r.optional_text(4),
                              .status = r.text(5),
                              .modified_at = r.optional_int64(6),
                              .repository_id = r.int64(7),
                              .repository_name = r.optional_text(8)});
  }
  return detail;
}

}  // namespace lumatrove::db
