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
  std::string sql =
      "SELECT duplicate_group_id AS gid, COUNT(*) AS live, COALESCE(MIN(size_bytes), 0) AS "
      "min_size,"
      " COALESCE(SUM(size_bytes), 0) AS sum_size FROM files"
      " WHERE duplicate_group_id IS NOT NULL AND status != 'removed'"
      " GROUP BY duplicate_group_id HAVING COUNT(*) >= 2";
  if (with_repository) sql += " AND MAX(drive_id = ?) = 1";
  return sql;
}

Params repository_params(const std::optional<std::int64_t>& repository_id) {
  return repository_id ? Params{*repository_id} : Params{};
}

const std::map<std::string, const char*, std::less<>>& plain_orders() {
  static const std::map<std::string, const char*, std::less<>> orders = {
      {"wasted_space", "wasted_bytes DESC, group_id ASC"},
      {"member_count", "live_member_count DESC, group_id ASC"},
      {"group_id", "group_id ASC"},
  };
  return orders;
}

bool flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_number() && value.get<double>() != 0;
}

std::int64_t number_or_zero(const Json& value) {
  return value.is_number() ? value.get<std::int64_t>() : 0;
}

std::optional<std::string> non_empty_text(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

Json opt(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

struct LiveStats {
  std::int64_t live = 0;
  std::int64_t min_size = 0;
  std::int64_t sum_size = 0;
};

// The live members' sizes less one copy.
std::int64_t wasted(const LiveStats& s) {
  return s.live == 0 ? 0 : std::max<std::int64_t>(0, s.sum_size - s.min_size);
}

enum class WorkspaceSort { smart, group_id, member_count, wasted_space };

WorkspaceSort workspace_sort(const std::string& sort) {
  if (sort == "group_id") return WorkspaceSort::group_id;
  if (sort == "member_count") return WorkspaceSort::member_count;
  if (sort == "wasted_space") return WorkspaceSort::wasted_space;
  return WorkspaceSort::smart;
}

// A group kept for the workspace page with its sort keys worked out once.
struct WorkspaceEntry {
  const ClassifiedDuplicateGroup* group;
  int priority;  // the media priority, for the smart order
};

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

Row ClassifiedDuplicateGroup::to_row() const {
  Row row;
  row["group_id"] = group_id;
  row["blake3"] = blake3;
  row["group_type"] = group_type;
  row["is_partial_hash"] = is_partial_hash;
  row["total_size_bytes"] = total_size_bytes;
  row["created_at"] = created_at;
  row["updated_at"] = updated_at;
  row["live_member_count"] = live_member_count;
  row["wasted_bytes"] = wasted_bytes;
  row["rep_file_id"] = rep_file_id;
  row["rep_filename"] = opt(rep_filename);
  row["rep_mime_type"] = opt(rep_mime_type);
  row["rep_path"] = opt(rep_path);
  row["rep_size_bytes"] = rep_size_bytes;
  row["rep_modified_at"] = rep_modified_at;
  row["media_category"] = media_category;
  row["is_clutter"] = is_clutter;
  row["confirmed"] = confirmed;
  row["live_size_bytes"] = live_size_bytes;
  return row;
}

std::vector<Row> list_duplicate_groups(Connection& conn, const DuplicateListOptions& options) {
  return list_duplicate_group_page(conn, options).groups;
}

DuplicateGroupPage list_duplicate_group_page(Connection& conn,
                                             const DuplicateListOptions& options) {
  const auto& orders = plain_orders();
  auto order = orders.find(options.sort);
  if (order == orders.end()) order = orders.find(DUPLICATE_GROUP_DEFAULT_SORT);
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
  Params params = repository_params(options.repository_id);
  params.emplace_back(options.limit);
  params.emplace_back(options.offset);
  DuplicateGroupPage out;
  for (auto& row : conn.query(sql, params)) {
    out.total = number_or_zero(row["total"]);
    if (row["group_id"].is_null()) continue;
    row.erase("total");
    row["is_partial_hash"] = flag(row["is_partial_hash"]);
    row["confirmed"] = !row["is_partial_hash"].get<bool>();
    row["rep_file_id"] = number_or_zero(row["rep_file_id"]);
    out.groups.push_back(std::move(row));
  }
  return out;
}

std::int64_t count_duplicate_groups(Connection& conn, std::optional<std::int64_t> repository_id) {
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
    Json rep_filename, rep_mime_type, rep_size, rep_modified_at;
  };
  std::unordered_map<std::int64_t, Gathered> gathered;
  conn.for_each(
      "SELECT duplicate_group_id AS gid, id, drive_id, filename, mime_type, path, size_bytes,"
      " modified_at FROM files WHERE duplicate_group_id IS NOT NULL AND status != 'removed'",
      {}, [&](const Row& r) {
        auto& g = gathered[r["gid"].get<std::int64_t>()];
        const std::int64_t size = number_or_zero(r["size_bytes"]);
        g.stats.min_size = g.stats.live == 0 ? size : std::min(g.stats.min_size, size);
        g.stats.sum_size += size;
        ++g.stats.live;
        if (repository_id && number_or_zero(r["drive_id"]) == *repository_id) g.on_drive = true;
        const std::int64_t id = r["id"].get<std::int64_t>();
        const std::string& path =
            r["path"].is_string() ? r["path"].get_ref<const std::string&>() : std::string();
        if (g.stats.live == 1 || path < g.rep_path || (path == g.rep_path && id < g.rep_id)) {
          g.rep_id = id;
          g.rep_path = path;
          g.rep_filename = r["filename"];
          g.rep_mime_type = r["mime_type"];
          g.rep_size = r["size_bytes"];
          g.rep_modified_at = r["modified_at"];
        }
      });

  std::vector<ClassifiedDuplicateGroup> out;
  conn.for_each(
      "SELECT id, blake3, group_type, is_partial_hash, total_size_bytes, created_at, updated_at"
      " FROM duplicate_groups ORDER BY id",
      {}, [&](const Row& r) {
        const std::int64_t gid = r["id"].get<std::int64_t>();
        const auto it = gathered.find(gid);
        if (it == gathered.end()) return;
        const Gathered& m = it->second;
        if (m.stats.live < 2 || (repository_id && !m.on_drive)) return;
        ClassifiedDuplicateGroup g;
        g.group_id = gid;
        g.blake3 = r["blake3"];
        g.group_type = r["group_type"];
        g.is_partial_hash = flag(r["is_partial_hash"]);
        g.total_size_bytes = number_or_zero(r["total_size_bytes"]);
        g.created_at = r["created_at"];
        g.updated_at = r["updated_at"];
        g.live_member_count = m.stats.live;
        g.confirmed = !g.is_partial_hash;
        g.wasted_bytes = g.confirmed ? wasted(m.stats) : 0;
        g.live_size_bytes = m.stats.sum_size;
        g.rep_file_id = m.rep_id;
        g.rep_filename = non_empty_text(m.rep_filename);
        g.rep_mime_type = non_empty_text(m.rep_mime_type);
        g.rep_path = m.rep_path.empty() ? std::nullopt : std::optional<std::string>(m.rep_path);
        g.rep_size_bytes = number_or_zero(m.rep_size);
        g.rep_modified_at = m.rep_modified_at;
        const auto as_view = [](const std::optional<std::string>& v) {
          return v ? std::optional<std::string_view>(*v) : std::nullopt;
        };
        g.media_category = models::categorize_media(as_view(g.rep_mime_type),
                                                    as_view(g.rep_filename), as_view(g.rep_path));
        g.is_clutter = models::is_clutter(g.media_category);
        out.push_back(std::move(g));
      });
  return out;
}

Row list_duplicate_groups_workspace(Connection& conn, const DuplicateWorkspaceOptions& options) {
  const auto& keys = DUPLICATE_WORKSPACE_SORT_KEYS;
  const std::string sort =
      std::find(keys.begin(), keys.end(), options.sort) != keys.end() ? options.sort : "smart";
  std::optional<std::string> category = options.media_category;
  if (category && !models::is_media_category(*category)) category.reset();

  std::vector<ClassifiedDuplicateGroup> collected;
  const std::vector<ClassifiedDuplicateGroup>* groups = options.pre_collected;
  if (!groups) {
    collected = collect_duplicate_groups_classified(conn, options.repository_id);
    groups = &collected;
  }

  Row counts = Row::object();
  for (const auto& name : models::MEDIA_CATEGORIES) counts[name] = 0;
  const WorkspaceSort order = workspace_sort(sort);
  std::vector<WorkspaceEntry> kept;
  std::map<std::string, std::int64_t, std::less<>> per_category;
  std::int64_t clutter_hidden = 0;
  for (const auto& g : *groups) {
    ++per_category[g.media_category];
    const bool keep =
        category ? g.media_category == *category : options.include_clutter || !g.is_clutter;
    if (keep) {
      kept.push_back(
          {&g, order == WorkspaceSort::smart ? models::media_priority(g.media_category) : 0});
    } else if (!category) {
      ++clutter_hidden;
    }
  }
  for (const auto& [name, n] : per_category) {
    if (counts.contains(name)) counts[name] = n;
  }
  std::int64_t recoverable = 0;
  for (const auto& e : kept) recoverable += e.group->wasted_bytes;
  // Only the groups up to the end of the page are put in order.
  Json page = Json::array();
  const auto total = static_cast<std::int64_t>(kept.size());
  if (options.limit > 0) {
    const std::int64_t begin = std::clamp<std::int64_t>(options.offset, 0, total);
    const std::int64_t end = std::min(total, begin + options.limit);
    const auto before = [&](const WorkspaceEntry& a, const WorkspaceEntry& b) {
      return workspace_before(order, a, b);
    };
    std::partial_sort(kept.begin(), kept.begin() + end, kept.end(), before);
    for (std::int64_t i = begin; i < end; ++i) page.push_back(kept[i].group->to_row());
  }

  Row answer;
  answer["groups"] = std::move(page);
  answer["total"] = total;
  answer["grand_total"] = static_cast<std::int64_t>(groups->size());
  answer["category_counts"] = std::move(counts);
  answer["clutter_hidden"] = clutter_hidden;
  answer["recoverable_total"] = recoverable;
  return answer;
}

std::optional<Row> get_duplicate_group_detail(Connection& conn, std::int64_t group_id) {
  auto group = conn.query_one("SELECT * FROM duplicate_groups WHERE id = ?", {group_id});
  if (!group) return std::nullopt;
  const auto s = conn.query_one(
      "SELECT COUNT(*) AS live, COALESCE(MIN(size_bytes), 0) AS min_size,"
      " COALESCE(SUM(size_bytes), 0) AS sum_size FROM files"
      " WHERE duplicate_group_id = ? AND status != 'removed'",
      {group_id});
  const LiveStats live{(*s)["live"].get<std::int64_t>(), number_or_zero((*s)["min_size"]),
                       number_or_zero((*s)["sum_size"])};
  const bool confirmed = !flag((*group)["is_partial_hash"]);
  (*group)["is_partial_hash"] = !confirmed;
  (*group)["live_member_count"] = live.live;
  (*group)["wasted_bytes"] = confirmed ? wasted(live) : 0;
  (*group)["confirmed"] = confirmed;
  (*group)["live_size_bytes"] = live.sum_size;
  Row detail;
  detail["group"] = std::move(*group);
  detail["members"] = conn.query(
      "SELECT f.id AS file_id, f.path AS path, f.filename AS filename, f.size_bytes AS size_bytes,"
      " f.mime_type AS mime_type, f.status AS status, f.modified_at AS modified_at,"
      " f.drive_id AS repository_id,"
      " COALESCE(d.display_name, d.label, d.mount_path) AS repository_name"
      " FROM files f LEFT JOIN drives d ON d.id = f.drive_id"
      " WHERE f.duplicate_group_id = ? ORDER BY f.path, f.id",
      {group_id});
  return detail;
}

}  // namespace lumatrove::db
