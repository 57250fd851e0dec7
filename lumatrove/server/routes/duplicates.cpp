// GET /duplicates and GET /duplicates/{id}.
#include "lumatrove/server/routes/duplicates.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "lumatrove/db/catalog_counts.h"
#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/models/media_categories.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Answers the paged list of duplicate groups and the detail of one group. The list has two forms:
// the classic one pages straight from the database, while the workspace one pages over classified
// groups that a process-wide cache keeps until the catalog's stamp changes. Both pass their page
// through the same annotation step, which adds thumbnails and, for the workspace, a card for the
// representative file. The detail route works out the representative itself, from the order of the
// members. Parameters are checked before a reader is taken from the catalog.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.duplicates");
  return logger;
}

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;
// The detail handler cuts this prefix off the path to get the id, so it must match the route
// registered at the end.
constexpr const char* kGroupPrefix = "/duplicates/";

// Truncates a fractional number (12.9 gives 12) and turns null, text or a missing value into 0,
// which the callers treat as no representative because they accept only ids above 0.
std::int64_t as_int(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

bool has_fact(const std::map<std::int64_t, Row>& facts, std::int64_t id) {
  return facts.count(id) > 0;
}

// Joins the sort keys of both listings; the set drops keys they share and puts the rest in order
// for the error message.
std::vector<std::string> sort_keys() {
  std::set<std::string> keys(db::kDuplicateGroupSortKeys.begin(),
                             db::kDuplicateGroupSortKeys.end());
  keys.insert(db::kDuplicateWorkspaceSortKeys.begin(), db::kDuplicateWorkspaceSortKeys.end());
  return {keys.begin(), keys.end()};
}

// For each group id, the first live member by path (other than `exclude`) that has a thumbnail.
std::map<std::int64_t, std::int64_t> borrowable_previews(
    db::Connection& conn, const std::map<std::int64_t, std::int64_t>& reps) {
  std::map<std::int64_t, std::int64_t> found;
  // No group needs a preview, so the query is skipped.
  if (reps.empty()) return found;
  std::vector<std::int64_t> group_ids;
  for (const auto& [group_id, rep] : reps) group_ids.push_back(group_id);
  try {
    for (const db::ThumbnailedMember& member :
         db::list_thumbnailed_group_members(conn, group_ids)) {
      // The first suitable row of a group wins and later ones are skipped, so the order of the
      // query's rows decides which member is lent. The representative is passed over because it is
      // the file that lacks a preview.
      if (found.count(member.group_id) || reps.at(member.group_id) == member.file_id) continue;
      found[member.group_id] = member.file_id;
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "duplicates: borrowed thumbnails", "no member is borrowed");
    // A failure part way through drops the members found so far, so the page goes out with no
    // borrowed thumbnails rather than with some.
    found.clear();
  }
  return found;
}

// Adds the thumbnail members (and, in the workspace, the representative card) to page groups.
void annotate_groups(db::Connection& conn, Json& groups, bool workspace) {
  // Facts for the whole page are fetched in one call, then the groups are walked again to fill
  // them in.
  std::vector<std::int64_t> rep_ids;
  for (const Json& g : groups) {
    if (const std::int64_t rep = as_int(g.value("rep_file_id", Json(nullptr))); rep > 0) {
      rep_ids.push_back(rep);
    }
  }
  // Content classes go only on the workspace's cards.
  const auto [facts, classes] =
      fetch_card_facts(conn, rep_ids, workspace ? card_content_classifier() : ContentClassifier{});
  std::map<std::int64_t, std::int64_t> borrowed;
  if (workspace) {
    std::map<std::int64_t, std::int64_t> needing;
    for (const Json& g : groups) {
      const std::int64_t rep = as_int(g.value("rep_file_id", Json(nullptr)));
      // A partial hash does not prove that the members have the same contents, so another member's
      // thumbnail could show a different picture.
      if (rep <= 0 || truth_value(g.value("is_partial_hash", Json(false)))) continue;
      if (truth_value(fact_or_null(facts, rep, "has_preview"))) continue;
      // The map holds the groups whose representative has no preview, keyed by group id; for group
      // 7 with representative 31 it holds 7 -> 31.
      needing[as_int(g["group_id"])] = rep;
    }
    borrowed = borrowable_previews(conn, needing);
  }
  for (Json& g : groups) {
    const std::int64_t rep = as_int(g.value("rep_file_id", Json(nullptr)));
    const Json mime = g.value("rep_mime_type", Json(nullptr));
    Json thumb = rep > 0 ? unified_thumb(rep, mime) : Json(nullptr);
    bool has_preview = truth_value(fact_or_null(facts, rep, "has_preview"));
    std::optional<std::int64_t> borrowed_from;
    if (workspace && !has_preview) {
      if (const auto it = borrowed.find(as_int(g["group_id"])); it != borrowed.end()) {
        const std::int64_t member = it->second;
        // The URL is built from the member's id but the representative's MIME type. When that
        // gives no URL, the representative's own values stay in place.
        if (const Json url = unified_thumb(member, mime); !url.is_null()) {
          thumb = url;
          has_preview = true;
          borrowed_from = member;
        }
      }
    }
    g["rep_thumbnail_url"] = thumb;
    g["rep_has_preview"] = has_preview;
    // Present only when a preview was borrowed, so a client can tell that the picture comes from
    // another file.
    if (borrowed_from) g["rep_preview_borrowed_from"] = *borrowed_from;
    // Classic groups, and workspace groups without a representative, end here and get no card.
    if (!workspace || rep <= 0) continue;
    Row card = Row::object();
    card["file_id"] = rep;
    card["filename"] = g.value("rep_filename", Json(nullptr));
    card["path"] = g.value("rep_path", Json(nullptr));
    card["mime_type"] = mime;
    card["size_bytes"] = g.value("rep_size_bytes", Json(nullptr));
    card["modified_at"] = g.value("rep_modified_at", Json(nullptr));
    card["thumbnail_url"] = thumb;
    // Carries the borrowed result, whereas preview_status below still describes the representative
    // itself. A card can therefore have a preview while its status tells of the file's own missing
    // one.
    card["has_preview"] = has_preview;
    card["preview_status"] = fact_or_null(facts, rep, "preview_status");
    card["repo_display_name"] = fact_or_null(facts, rep, "repo_display_name");
    card["repo_root_path"] = fact_or_null(facts, rep, "repo_root_path");
    card["repo_location"] = fact_or_null(facts, rep, "repo_location");
    // "MISSING" stands for a file with no row of facts at all; a row whose status is null keeps
    // the null.
    card["repository_status"] =
        has_fact(facts, rep) ? fact_or_null(facts, rep, "repository_status") : Json("MISSING");
    const auto cls = classes.find(rep);
    card["content_class"] = cls != classes.end() ? Json(cls->second) : Json(nullptr);
    card["duplicate_group_id"] = g["group_id"];
    card["is_representative"] = true;
    g["representative"] = std::move(card);
  }
}

}  // namespace

DuplicateStamp duplicate_workspace_stamp(db::Connection& conn) {
  return db::duplicate_groups_stamp(conn);
}

std::shared_ptr<const ClassifiedGroups> DuplicateWorkspaceCache::classify(
    db::Connection& conn, std::optional<std::int64_t> repository_id) {
  // The query runs before the lock is taken, so a slow classification does not hold up other
  // requests; the lock here protects only the counter.
  auto groups = std::make_shared<const ClassifiedGroups>(
      db::collect_duplicate_groups_classified(conn, repository_id));
  std::lock_guard lock(mu_);
  ++classifications_;
  return groups;
}

std::shared_ptr<const ClassifiedGroups> DuplicateWorkspaceCache::groups(
    db::Connection& conn, const std::string& db_path, std::optional<std::int64_t> repository_id) {
  std::error_code ec;
  if (db_path.empty() || db_path == ":memory:" || !fs::exists(db_path, ec)) {
    return classify(conn, repository_id);
  }
  DuplicateStamp stamp;
  try {
    // The stamp is read before the groups are classified. If the catalog changes in between, the
    // new list is stored under the old stamp and the next request classifies again; the other
    // order could keep an outdated list under a current stamp.
    stamp = duplicate_workspace_stamp(conn);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "duplicates: workspace stamp",
                                "classified afresh, not cached", logging::Level::DEBUG);
    return classify(conn, repository_id);
  }
  const fs::path absolute = fs::absolute(db_path, ec);
  // The absolute form lets a relative and a full spelling of one path share an entry. If it cannot
  // be made, the path is used as given.
  Key key{ec ? db_path : absolute.string(), repository_id};
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end() && it->second.stamp == stamp) {
      return it->second.groups;
    }
  }
  // The lock is free at this point, so two requests that miss together both classify, and the
  // later one to finish replaces the other's entry. Each still returns a complete list of its own.
  auto fresh = classify(conn, repository_id);
  std::lock_guard lock(mu_);
  entries_[key] = Entry{stamp, fresh};
  return fresh;
}

std::int64_t DuplicateWorkspaceCache::classifications() const {
  std::lock_guard lock(mu_);
  return classifications_;
}

DuplicateWorkspaceCache& duplicate_workspace_cache() {
  static DuplicateWorkspaceCache cache;
  return cache;
}

Response serve_duplicate_list(CatalogService& srv, const Request& request) {
  std::int64_t limit = kDefaultLimit;
  if (const auto text = request.param("limit")) {
    // A limit that is not a number falls back to 50, and the clamp then moves the rest into range:
    // 0 becomes 1 and 1000 becomes 200.
    limit = parse_int_text(*text).value_or(kDefaultLimit);
  }
  limit = std::clamp<std::int64_t>(limit, 1, kMaxLimit);
  std::int64_t offset = 0;
  // Text that is not a number counts as 0, but a negative number is refused rather than clamped.
  if (const auto text = request.param("offset")) offset = parse_int_text(*text).value_or(0);
  if (offset < 0) {
    return error_response(400,
                          "offset must be a non-negative integer, got " + std::to_string(offset));
  }
  std::optional<std::int64_t> repository_id;
  if (const auto text = request.param("repository_id")) {
    repository_id = parse_int_text(*text);
    // Unlike limit and offset, a bad repository id is an error, since ignoring it would list every
    // repository.
    if (!repository_id) {
      return error_response(
          400, "Invalid repository_id " + util::py_repr(*text) + ": must be an integer.");
    }
    if (*repository_id <= 0) {
      return error_response(
          400, "repository_id must be a positive integer, got " + util::py_repr(*text));
    }
  }
  const std::string sort = request.param("sort").value_or(db::kDuplicateGroupDefaultSort);
  const auto keys = sort_keys();
  if (std::find(keys.begin(), keys.end(), sort) == keys.end()) {
    return error_response(
        400, "Invalid sort " + util::py_repr(sort) + ". Must be one of: " + sorted_choices(keys));
  }
  std::optional<std::string> media;
  const auto media_param = request.param("media");
  if (media_param) {
    const std::string wanted = util::to_lower_ascii(util::trim(*media_param));
    // Blank text and "all", in any case and with spaces around it, leave the filter unset.
    if (!wanted.empty() && wanted != "all") {
      if (!models::is_media_category(wanted)) {
        return error_response(400, "Invalid media " + util::py_repr(wanted) + ". Must be one of: " +
                                       sorted_choices(models::kMediaCategories) + " or 'all'");
      }
      media = wanted;
    }
  }
  const auto technical_param = request.param("show_technical");
  bool show_technical = false;
  if (technical_param) {
    const std::string flag = util::to_lower_ascii(util::trim(*technical_param));
    // Other values, such as "yes", count as false.
    show_technical = flag == "true" || flag == "1";
  }
  // Presence counts here, not the value: media=all filters nothing and show_technical=0 shows
  // nothing more, yet either one selects the workspace form and its extra answer fields.
  const bool workspace = media_param || technical_param || sort == "smart";

  // The listing reads the live statistics of every group.
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  Row answer = Row::object();
  Json groups;
  std::int64_t total = 0;
  db::DuplicateWorkspacePage workspace_page;
  if (workspace) {
    // This shared pointer must live until the listing is done, because the options hold only a raw
    // pointer to the list. It keeps the list alive even if another request replaces the cache
    // entry meanwhile.
    const auto classified = duplicate_workspace_cache().groups(conn, srv.db_path(), repository_id);
    db::DuplicateWorkspaceOptions options;
    options.limit = limit;
    options.offset = offset;
    options.repository_id = repository_id;
    options.sort = sort;
    options.media_category = media;
    options.include_clutter = show_technical;
    options.pre_collected = classified.get();
    workspace_page = db::list_duplicate_groups_workspace(conn, options);
    groups = to_json_list(workspace_page.groups);
    total = workspace_page.total;
  } else {
    db::DuplicateListOptions options;
    options.limit = limit;
    options.offset = offset;
    options.repository_id = repository_id;
    options.sort = sort;
    const db::DuplicateGroupPage page = db::list_duplicate_group_page(conn, options);
    groups = to_json_list(page.groups);
    total = page.total;
  }
  annotate_groups(conn, groups, workspace);
  // Taken before the groups are moved into the answer, which leaves the local value empty.
  const auto count = static_cast<std::int64_t>(groups.size());
  answer["groups"] = std::move(groups);
  answer["count"] = count;
  answer["total"] = total;
  // With offset 100 and 50 groups on the page, a total of 151 gives true and 150 gives false. An
  // offset past the end gives an empty page and false.
  answer["has_more"] = offset + count < total;
  answer["sort"] = sort;
  if (workspace) {
    answer["grand_total"] = workspace_page.grand_total;
    answer["category_counts"] = category_counts_json(workspace_page.category_counts);
    answer["clutter_hidden"] = workspace_page.clutter_hidden;
    answer["recoverable_total"] = workspace_page.recoverable_total;
    answer["media"] = media.value_or("all");
    answer["show_technical"] = show_technical;
  }
  return json_response(200, answer);
}

Response serve_duplicate_group_detail(CatalogService& srv, const Request& request) {
  // For /duplicates/42 this leaves "42". The route pattern ensures that the path is at least as
  // long as the prefix.
  const std::string text = request.path.substr(std::string_view(kGroupPrefix).size());
  const auto group_id = parse_int_text(text);
  if (!group_id) {
    return error_response(400, "Invalid group id " + util::py_repr(text) + ": must be an integer.");
  }
  if (*group_id <= 0) {
    return error_response(400,
                          "Group id must be a positive integer, got " + std::to_string(*group_id));
  }
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  const auto found = db::get_duplicate_group_detail(conn, *group_id);
  if (!found) {
    return error_response(404, "No duplicate group with id=" + std::to_string(*group_id));
  }
  Json detail = to_json(*found);
  // A reference into the detail, so the fields added in the loop below appear in the answer.
  Json& members = detail["members"];
  std::vector<std::int64_t> ids;
  for (const db::DuplicateGroupFile& m : found->members) ids.push_back(m.file_id);
  const auto [facts, classes] = fetch_card_facts(conn, ids, card_content_classifier());
  // No copy of an unconfirmed group (same size and head, whole contents not yet compared) is
  // offered for removal.
  const bool confirmed = found->group.confirmed;
  bool rep_taken = false;
  // The JSON members and the typed members are read by the same index, so both lists must keep the
  // same order and length.
  for (std::size_t i = 0; i < members.size(); ++i) {
    Json& m = members[i];
    const std::int64_t id = found->members[i].file_id;
    const bool live = found->members[i].status != "removed";
    // The first member that is not removed becomes the representative. For removed, live, live,
    // the second is the representative and only the third can be offered for removal; if all are
    // removed, there is none.
    const bool representative = !rep_taken && live;
    rep_taken = rep_taken || representative;
    m["thumbnail_url"] = unified_thumb(id, m.value("mime_type", Json(nullptr)));
    m["has_preview"] = truth_value(fact_or_null(facts, id, "has_preview"));
    m["preview_status"] = fact_or_null(facts, id, "preview_status");
    const Json display = fact_or_null(facts, id, "repo_display_name");
    // Without a display name among the facts, the repository name already in the member's row is
    // used.
    m["repo_display_name"] =
        display.is_null() ? m.value("repository_name", Json(nullptr)) : display;
    m["repo_root_path"] = fact_or_null(facts, id, "repo_root_path");
    m["repo_location"] = fact_or_null(facts, id, "repo_location");
    m["repository_status"] =
        has_fact(facts, id) ? fact_or_null(facts, id, "repository_status") : Json("MISSING");
    const auto cls = classes.find(id);
    m["content_class"] = cls != classes.end() ? Json(cls->second) : Json(nullptr);
    m["is_representative"] = representative;
    // Holding back the representative means that at least one live copy is never offered.
    m["removal_offered"] = confirmed && live && !representative;
    m["duplicate_group_id"] = *group_id;
  }
  return json_response(200, detail);
}

// The handlers keep a reference to the service, so it must outlive the router.
void add_duplicates_routes(Router& router, CatalogService& srv) {
  router.add("GET", "/duplicates",
             [&srv](const Request& request) { return serve_duplicate_list(srv, request); });
  router.add("GET", "/duplicates/{id}",
             [&srv](const Request& request) { return serve_duplicate_group_detail(srv, request); });
}

}  // namespace lumatrove::server
