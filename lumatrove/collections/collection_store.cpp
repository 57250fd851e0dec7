// The collections store.
#include "lumatrove/collections/collection_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <system_error>

#include <sqlite3.h>

#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/int_value.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::collections {

namespace {

// Keeps collections, their folders and their member files in one SQLite database. Opening a store
// applies this schema and makes Favorites, so later calls can count on both. Writers clean and
// check their input, run their statements on the store's connection and commit once at the end;
// full collection reads pass rows through from_row, which also counts static members. Member rows
// carry the catalog they were recorded under, and file id reads filter by the store's own, so
// several catalogs can share a database.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    parent TEXT,
    description TEXT,
    query TEXT NOT NULL DEFAULT '',
    filters_json TEXT NOT NULL DEFAULT '{}',
    sort_order TEXT NOT NULL DEFAULT 'relevance',
    view_mode TEXT NOT NULL DEFAULT 'grid',
    kind TEXT NOT NULL DEFAULT 'dynamic',
    icon TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    modified_at TEXT NOT NULL,
    catalog_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS collection_members (
    collection_id INTEGER NOT NULL REFERENCES collections(id),
    catalog_id TEXT NOT NULL DEFAULT '',
    file_id INTEGER NOT NULL,
    added_at TEXT NOT NULL,
    PRIMARY KEY (collection_id, catalog_id, file_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_collections_name_parent
    ON collections(name, COALESCE(parent, ''));
CREATE INDEX IF NOT EXISTS idx_collections_parent ON collections(parent);
CREATE INDEX IF NOT EXISTS idx_collections_pinned ON collections(pinned);
CREATE INDEX IF NOT EXISTS idx_members_collection ON collection_members(collection_id);
CREATE INDEX IF NOT EXISTS idx_members_file ON collection_members(file_id);
)sql";

// The column list for queries whose rows go to from_row. It looks columns up by name, so a field
// added there must be added here too.
constexpr const char* kColumns =
    "id, name, parent, description, query, filters_json, sort_order, view_mode, kind, icon, "
    "pinned, position, is_builtin, created_at, modified_at, catalog_id";

// The first entry of each list is the fallback for unknown values and matches the column default
// in the schema; reordering changes the fallback.
constexpr std::string_view kViewModes[] = {"grid", "list", "timeline", "map"};
constexpr std::string_view kSortOrders[] = {"relevance", "newest", "oldest", "name", "size"};

// Matches without regard to case or outer blanks: " LIST " gives "list", while "tiles" gives the
// first value, "grid". The list must not be empty.
std::string vocabulary(std::string_view raw, std::span<const std::string_view> values) {
  const std::string v = util::to_lower(util::trim(raw));
  for (const std::string_view allowed : values) {
    if (v == allowed) return v;
  }
  return std::string(values.front());
}

std::optional<std::string> text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Reads null or a non-integer as 0, which suits flags, positions and counts from stored rows.
std::int64_t int_of(const Json& v) {
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// Serves both SQL parameters and JSON output, where a missing value has to be a null and not an
// empty string.
Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Filters as stored: sorted keys, ASCII escapes; anything but a non-empty object is "{}".
std::string filters_text(const Json& filters) {
  if (!filters.is_object() || filters.empty()) return "{}";
  try {
    util::DumpOptions options;
    // Sorted keys give equal filters the same stored text, whatever order their keys arrived in.
    options.sort_keys = true;
    return util::dumps(filters, options);
  } catch (const std::exception&) {
    return "{}";
  }
}

Json parse_filters(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::object();
  try {
    Json parsed = util::parse_json(*text);
    if (parsed.is_object()) return parsed;
  } catch (const ValueError&) {
    // Unreadable filters read as none.
  }
  return Json::object();
}

// Stricter than int_of because it checks a caller's value: a bad position is refused instead of
// becoming 0.
std::int64_t position_of(const Json& value) {
  const auto n = util::integer_value(value);
  if (!n) throw ValueError("Collection position must be an integer, got " + value.dump() + ".");
  return *n;
}

// Folder name: cleaned, nothing for top level.
std::optional<std::string> folder_of(const std::optional<std::string>& parent) {
  std::string cleaned = clean_collection_name(parent);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Refuses a collection named `name` in `folder` when following the folder to the collections of
// that name, their folders, and so on, comes back to `name`. The stored row of `self` (an update)
// is left out: its place is what is being decided. A collection in a folder of its own name is
// no step of a chain.
void refuse_folder_loop(db::Connection& conn, const std::string& name,
                        const std::optional<std::string>& folder,
                        std::optional<std::int64_t> self) {
  // A top-level collection has no folder to follow and cannot close a loop.
  if (!folder) return;
  const std::string target = normalize_collection_name(name);
  // A folder may hold a collection of its own name beside the top-level one of that name; only a
  // chain through other names comes back round.
  if (normalize_collection_name(folder) == target) return;
  // A multimap, because the same name may exist in several folders and every one of those places
  // has to be followed.
  std::multimap<std::string, std::string> folders_of;  // name -> folders of collections so named
  for (const Row& row : conn.query("SELECT id, name, parent FROM collections "
                                   "WHERE parent IS NOT NULL AND parent != ''")) {
    if (self && int_of(row["id"]) == *self) continue;
    folders_of.emplace(normalize_collection_name(text_of(row["name"])),
                       normalize_collection_name(text_of(row["parent"])));
  }
  std::set<std::string> seen;
  // Say "Trips" is in "2024" and "2024" is in "Archive". Putting "Archive" into "Trips" starts at
  // trips, goes on to 2024 and then archive, which is the target, so it is refused.
  std::vector<std::string> todo{normalize_collection_name(folder)};
  while (!todo.empty()) {
    const std::string at = std::move(todo.back());
    todo.pop_back();
    if (at == target) {
      throw InvalidCollectionError("A collection cannot be inside itself: folder " +
                                   util::py_repr(*folder) + " leads back to " +
                                   util::py_repr(name) + ".");
    }
    // A name is expanded once, so the walk ends even if the stored rows already contain a loop
    // that does not pass through the target.
    if (!seen.insert(at).second) continue;
    const auto [from, to] = folders_of.equal_range(at);
    for (auto it = from; it != to; ++it) {
      if (it->second != at) todo.push_back(it->second);
    }
  }
}

// The kind as stored; blank is the default.
std::string checked_kind(std::string_view kind) {
  const std::string k = util::to_lower(util::trim(kind));
  if (k.empty()) return kKindDynamic;
  // An unknown kind is an error here, while normalize_kind turns it into dynamic.
  if (k != kKindDynamic && k != kKindStatic) {
    throw InvalidCollectionError("Collection kind must be 'dynamic' or 'static', got " +
                                 util::py_repr(std::string(kind)) + ".");
  }
  return k;
}

std::string name_taken_message(const std::string& name, const std::optional<std::string>& folder) {
  std::string message = "A collection named " + util::py_repr(name) + " already exists";
  if (folder) message += " in " + util::py_repr(*folder);
  return message + ".";
}

bool unique_violation(const db::SqliteError& e) {
  // These are extended SQLite result codes. They single out a duplicate key from other constraint
  // failures, such as a missing NOT NULL value.
  return e.code() == SQLITE_CONSTRAINT_UNIQUE || e.code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// The distinct whole numbers of a JSON array, in first-seen order.
std::vector<std::int64_t> id_list(const Json& values) {
  std::vector<std::int64_t> out;
  if (!values.is_array()) return out;
  std::set<std::int64_t> seen;
  for (const Json& v : values) {
    const auto n = util::integer_value(v);
    // insert reports whether the id is new, so [5, 2, 5, null] gives 5, 2: the repeat and the
    // non-number are skipped without an error.
    if (n && seen.insert(*n).second) out.push_back(*n);
  }
  return out;
}

// Does not commit; the caller's commit makes the new time and the member changes permanent
// together.
void touch(CollectionStore& store, std::int64_t id, const std::string& now) {
  store.conn().execute("UPDATE collections SET modified_at = ? WHERE id = ?", {now, id});
}

// Builds a Collection from a row holding the kColumns fields, with defaults for nulls. Static
// collections cost one more query each, so listing many of them runs many statements.
Collection from_row(CollectionStore& store, const Row& row) {
  Collection c;
  c.id = int_of(row["id"]);
  c.name = text_of(row["name"]).value_or("");
  c.parent = text_of(row["parent"]);
  c.description = text_of(row["description"]);
  c.query = text_of(row["query"]).value_or("");
  c.filters = parse_filters(text_of(row["filters_json"]));
  c.sort_order = text_of(row["sort_order"]).value_or("relevance");
  c.view_mode = text_of(row["view_mode"]).value_or("grid");
  c.kind = text_of(row["kind"]).value_or(kKindDynamic);
  c.icon = text_of(row["icon"]);
  c.pinned = int_of(row["pinned"]) != 0;
  c.position = int_of(row["position"]);
  c.is_builtin = int_of(row["is_builtin"]) != 0;
  c.created_at = text_of(row["created_at"]);
  c.modified_at = text_of(row["modified_at"]);
  c.catalog = text_of(row["catalog_id"]).value_or("");
  // Dynamic collections keep member_count unset, and to_json then leaves the key out instead of
  // reporting 0.
  if (c.kind == kKindStatic) {
    // The comparison yields 1 or 0 per row, so SUM counts the rows of this catalog. SUM over no
    // rows is null, hence the COALESCE. With 5 rows, 3 of them from this catalog, own is 3 and the
    // other count becomes 2.
    const auto counts = store.conn().query_one(
        "SELECT COALESCE(SUM(catalog_id = ?), 0) AS own, COUNT(*) AS total "
        "FROM collection_members WHERE collection_id = ?",
        {store.catalog(), *c.id});
    const std::int64_t own = counts ? int_of((*counts)["own"]) : 0;
    c.member_count = own;
    c.other_catalog_member_count = (counts ? int_of((*counts)["total"]) : 0) - own;
  }
  return c;
}

std::vector<Collection> rows_to_collections(CollectionStore& store, const std::vector<Row>& rows) {
  std::vector<Collection> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(from_row(store, row));
  return out;
}

// Looks for the built-in flag as well as the name, so a user's top-level collection called the
// same is not taken for it.
std::optional<std::int64_t> favorites_id(db::Connection& conn) {
  const Json id = conn.scalar(
      "SELECT id FROM collections WHERE is_builtin = 1 AND name = ? AND parent IS NULL "
      "ORDER BY id LIMIT 1",
      {kFavoritesName});
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// Missing texts appear as null, but "virtual", "member_count" and "other_catalog_members" are left
// out when they do not apply, so readers must treat those keys as optional.
Json Collection::to_json() const {
  Json out = Json::object();
  out["id"] = id ? Json(*id) : Json(nullptr);
  out["name"] = name;
  out["parent"] = opt(parent);
  out["description"] = opt(description);
  out["query"] = query;
  out["filters"] = filters;
  out["sort_order"] = sort_order;
  out["view_mode"] = view_mode;
  out["kind"] = kind;
  out["icon"] = opt(icon);
  out["pinned"] = pinned;
  out["position"] = position;
  out["is_builtin"] = is_builtin;
  if (is_virtual) out["virtual"] = true;
  out["created_at"] = opt(created_at);
  out["modified_at"] = opt(modified_at);
  if (member_count) out["member_count"] = *member_count;
  if (other_catalog_member_count > 0) out["other_catalog_members"] = other_catalog_member_count;
  return out;
}

// Writes the groups in the order the sidebar already has; no sorting happens here. The count is
// the stored number, which covers user collections and not the built-ins.
Json Sidebar::to_json() const {
  auto list = [](const std::vector<Collection>& items) {
    Json out = Json::array();
    for (const Collection& c : items) out.push_back(c.to_json());
    return out;
  };
  Json folder_list = Json::array();
  for (const Folder& f : folders) {
    Json entry = Json::object();
    entry["name"] = f.name;
    entry["collections"] = list(f.collections);
    folder_list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["builtins"] = list(builtins);
  out["collections"] = list(collections);
  out["folders"] = std::move(folder_list);
  out["count"] = count;
  return out;
}

std::string resolve_collections_db_path(const std::optional<std::string>& path) {
  // A given path is used as it is, even when empty; the default in the home folder applies only
  // when there is none.
  if (path) return *path;
  return (user_home() / ".lumatrove" / "collections.db").string();
}

CollectionStore open_collections_db(const std::filesystem::path& path, std::string catalog) {
  db::Connection conn = db::open_sidecar_store(path, kSchema);
  CollectionStore store(std::move(conn), std::move(catalog));
  // Made on the first open, before any user collection can take its name.
  ensure_favorites(store);
  return store;
}

// Trims the ends and turns inner runs of whitespace into one space: "  My   Trip " becomes "My
// Trip". A missing or blank name gives "", which callers read as no name.
std::string clean_collection_name(const std::optional<std::string>& name) {
  if (!name) return "";
  return util::join(util::split_whitespace(*name), " ");
}

// The key for comparing names: "My  Trip" and "my trip" give the same text. Stored names keep
// their letter case.
std::string normalize_collection_name(const std::optional<std::string>& name) {
  return util::to_lower(clean_collection_name(name));
}

// Accepts any text without throwing: whatever is not "static" counts as dynamic.
std::string normalize_kind(std::string_view kind) {
  return util::to_lower(util::trim(kind)) == kKindStatic ? kKindStatic : kKindDynamic;
}

std::string normalize_view_mode(std::string_view mode) {
  return vocabulary(mode, kViewModes);
}

std::string normalize_sort_order(std::string_view order) {
  return vocabulary(order, kSortOrders);
}

// Checks name, kind and folder before the insert, so a refusal at that stage leaves nothing to
// roll back. The row and its members share one commit. Returns the new id.
std::int64_t create_collection(CollectionStore& store, const NewCollection& spec) {
  db::Connection& conn = store.conn();
  const std::string name = clean_collection_name(spec.name);
  if (name.empty()) throw ValueError("Collection name is required.");
  const std::optional<std::string> folder = folder_of(spec.parent);
  const std::string kind = checked_kind(spec.kind);
  refuse_folder_loop(conn, name, folder, std::nullopt);
  const std::string now = util::utc_iso_now();

  // The unique index compares names exactly, so this check is what refuses "trips" beside "Trips".
  // Null and empty parents both mean top level, as in the index.
  const std::vector<Row> siblings =
      folder ? conn.query("SELECT name FROM collections WHERE parent = ?", {*folder})
             : conn.query("SELECT name FROM collections WHERE parent IS NULL OR parent = ''");
  const std::string wanted = util::to_lower(name);
  for (const Row& row : siblings) {
    if (util::to_lower(text_of(row["name"]).value_or("")) == wanted) {
      throw ValueError(name_taken_message(name, folder));
    }
  }
  std::int64_t position = 0;
  if (spec.position) {
    position = position_of(*spec.position);
  } else {
    // Places the collection after the highest position in use, counted over all folders: with
    // positions 0, 1 and 4 stored, the new one gets 5.
    position = int_of(conn.scalar("SELECT COALESCE(MAX(position), 0) + 1 FROM collections"));
  }
  try {
    conn.execute(
        "INSERT INTO collections (name, parent, description, query, filters_json, sort_order, "
        "view_mode, kind, icon, pinned, position, is_builtin, created_at, modified_at, "
        "catalog_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {name, opt(folder), opt(spec.description), spec.query.value_or(""),
         filters_text(spec.filters), normalize_sort_order(spec.sort_order),
         normalize_view_mode(spec.view_mode), kind, opt(spec.icon), spec.pinned ? 1 : 0, position,
         spec.is_builtin ? 1 : 0, now, now, store.catalog()});
  } catch (const db::SqliteError& e) {
    conn.rollback();
    // The index still catches a same-named row that another connection added after the sibling
    // check, and the caller gets the same message for it.
    if (unique_violation(e)) throw ValueError(name_taken_message(name, folder));
    throw;
  }
  // Must be read before the members go in, because their inserts change the connection's last row
  // id.
  const std::int64_t id = conn.last_insert_rowid();
  // File ids given for a dynamic collection are ignored.
  if (kind == kKindStatic && spec.file_ids.is_array() && !spec.file_ids.empty()) {
    for (const std::int64_t file_id : id_list(spec.file_ids)) {
      conn.execute(
          "INSERT OR IGNORE INTO collection_members (collection_id, catalog_id, file_id, "
          "added_at) VALUES (?, ?, ?, ?)",
          {id, store.catalog(), file_id, now});
    }
  }
  conn.commit();
  return id;
}

// Writes only the fields set in the edit, in one UPDATE. False means there is no such collection.
// Built-ins keep their name and query, but their other fields can be changed.
bool update_collection(CollectionStore& store, std::int64_t id, const CollectionEdit& edit) {
  db::Connection& conn = store.conn();
  const auto row =
      conn.query_one("SELECT id, name, parent, is_builtin FROM collections WHERE id = ?", {id});
  if (!row) return false;
  const bool builtin = int_of((*row)["is_builtin"]) != 0;
  std::string new_name = text_of((*row)["name"]).value_or("");
  std::optional<std::string> new_folder = folder_of(text_of((*row)["parent"]));
  bool placed = false;  // the name or the folder changes

  std::vector<std::string> sets;
  db::Params params;
  // Adds column and value together, so the placeholders and the parameters stay in the same order.
  // Column names are fixed text from this function; values are bound.
  auto assign = [&](const char* column, Json value) {
    sets.push_back(std::string(column) + " = ?");
    params.push_back(std::move(value));
  };
  if (edit.name && !builtin) {
    std::string name = clean_collection_name(edit.name);
    // A name that is blank after cleaning is ignored and the old one stays; this is no error.
    if (!name.empty()) {
      new_name = name;
      placed = true;
      assign("name", std::move(name));
    }
  }
  if (edit.query && !builtin) assign("query", *edit.query);
  if (edit.description) assign("description", *edit.description);
  // Clearing wins when a new parent is given as well. It does not set placed, since a move to the
  // top level cannot form a loop.
  if (edit.clear_parent) {
    new_folder = std::nullopt;
    assign("parent", nullptr);
  } else if (edit.parent) {
    new_folder = folder_of(edit.parent);
    placed = true;
    assign("parent", opt(new_folder));
  }
  // Runs after both name and folder are settled, because a rename and a move in the same edit have
  // to be judged as the final pair.
  if (placed) refuse_folder_loop(conn, new_name, new_folder, id);
  if (edit.filters) {
    assign("filters_json", filters_text(*edit.filters));
    // Ids in the filters now speak of the caller's catalog.
    assign("catalog_id", store.catalog());
  }
  if (edit.view_mode) assign("view_mode", normalize_view_mode(*edit.view_mode));
  if (edit.sort_order) assign("sort_order", normalize_sort_order(*edit.sort_order));
  // An empty icon text removes the icon by storing null.
  if (edit.icon) assign("icon", edit.icon->empty() ? Json(nullptr) : Json(*edit.icon));
  if (edit.pinned) assign("pinned", *edit.pinned ? 1 : 0);
  if (edit.position) assign("position", position_of(*edit.position));
  // An empty edit of an existing collection succeeds and leaves modified_at as it was.
  if (sets.empty()) return true;

  assign("modified_at", util::utc_iso_now());
  // The id belongs to the WHERE placeholder at the end of the statement, so it has to be the last
  // parameter.
  params.push_back(id);
  try {
    conn.execute("UPDATE collections SET " + util::join(sets, ", ") + " WHERE id = ?", params);
  } catch (const db::SqliteError& e) {
    conn.rollback();
    if (unique_violation(e)) throw ValueError("A collection with that name already exists here.");
    throw;
  }
  conn.commit();
  return true;
}

// Goes through update_collection, so pinning also renews modified_at and works for built-ins.
bool set_pinned(CollectionStore& store, std::int64_t id, bool pinned) {
  CollectionEdit edit;
  edit.pinned = pinned;
  return update_collection(store, id, edit);
}

bool delete_collection(CollectionStore& store, std::int64_t id) {
  db::Connection& conn = store.conn();
  const auto row = conn.query_one("SELECT is_builtin FROM collections WHERE id = ?", {id});
  // A missing collection and a built-in get the same answer, and neither is changed.
  if (!row || int_of((*row)["is_builtin"]) != 0) return false;
  // Members refer to the collection row, so they go first. This removes the rows of every catalog,
  // not just the store's own.
  conn.execute("DELETE FROM collection_members WHERE collection_id = ?", {id});
  const std::int64_t deleted = conn.execute("DELETE FROM collections WHERE id = ?", {id});
  conn.commit();
  return deleted > 0;
}

// Replaces the members recorded under this catalog; those of other catalogs stay. An empty list,
// or a value that is no array, clears them. Returns the number of rows inserted.
std::int64_t set_static_members(CollectionStore& store, std::int64_t id, const Json& file_ids) {
  db::Connection& conn = store.conn();
  const std::string now = util::utc_iso_now();
  conn.execute("DELETE FROM collection_members WHERE collection_id = ? AND catalog_id = ?",
               {id, store.catalog()});
  std::int64_t count = 0;
  for (const std::int64_t file_id : id_list(file_ids)) {
    count += conn.execute(
        "INSERT OR IGNORE INTO collection_members (collection_id, catalog_id, file_id, added_at) "
        "VALUES (?, ?, ?, ?)",
        {id, store.catalog(), file_id, now});
  }
  // Runs even when the new list equals the old one: a replacement counts as a change.
  touch(store, id, now);
  conn.commit();
  return count;
}

// Returns how many files were new. With 1 and 2 stored, adding [2, 3] inserts 3, ignores 2 and
// returns 1.
std::int64_t add_members(CollectionStore& store, std::int64_t id, const Json& file_ids) {
  db::Connection& conn = store.conn();
  const std::string now = util::utc_iso_now();
  std::int64_t added = 0;
  for (const std::int64_t file_id : id_list(file_ids)) {
    added += conn.execute(
        "INSERT OR IGNORE INTO collection_members (collection_id, catalog_id, file_id, added_at) "
        "VALUES (?, ?, ?, ?)",
        {id, store.catalog(), file_id, now});
  }
  // When every file was a member already, the modification time stays as it was.
  if (added > 0) touch(store, id, now);
  conn.commit();
  return added;
}

// Returns the number of rows deleted, so ids that were not members do not count. Rows recorded
// under other catalogs are not touched.
std::int64_t remove_members(CollectionStore& store, std::int64_t id, const Json& file_ids) {
  db::Connection& conn = store.conn();
  std::int64_t removed = 0;
  for (const std::int64_t file_id : id_list(file_ids)) {
    removed += conn.execute(
        "DELETE FROM collection_members WHERE collection_id = ? AND catalog_id = ? AND "
        "file_id = ?",
        {id, store.catalog(), file_id});
  }
  if (removed > 0) touch(store, id, util::utc_iso_now());
  conn.commit();
  return removed;
}

// Gives ascending ids without repeats, which the collection resolution relies on when it
// intersects them.
std::vector<std::int64_t> member_file_ids(CollectionStore& store, std::int64_t id) {
  std::vector<std::int64_t> out;
  store.conn().for_each_cursor(
      "SELECT file_id FROM collection_members WHERE collection_id = ? AND catalog_id = ? "
      "ORDER BY file_id",
      {id, store.catalog()}, [&](const db::RowCursor& row) { out.push_back(row.integer(0).value_or(0)); });
  return out;
}

std::vector<std::int64_t> all_static_member_ids(CollectionStore& store) {
  std::vector<std::int64_t> out;
  // DISTINCT merges files held by several collections. Favorites is stored as static too, so a
  // starred file is among these ids and does not count as unsorted.
  store.conn().for_each_cursor(
      "SELECT DISTINCT m.file_id AS file_id FROM collection_members m "
      "JOIN collections c ON c.id = m.collection_id "
      "WHERE c.kind = 'static' AND m.catalog_id = ? ORDER BY m.file_id",
      {store.catalog()}, [&](const db::RowCursor& row) { out.push_back(row.integer(0).value_or(0)); });
  return out;
}

// Returns the id of Favorites, making it when absent. Repeated calls are harmless, since an
// existing one is found first and nothing is written.
std::int64_t ensure_favorites(CollectionStore& store) {
  db::Connection& conn = store.conn();
  if (const auto id = favorites_id(conn)) return *id;
  // Inserted directly: a user collection named like it in another letter case must not keep
  // the built-in from existing. The built-in is made when a store is first opened, so only a
  // store written by something else can lack it.
  const std::string now = util::utc_iso_now();
  try {
    // Stored as static, pinned, at position 0 and flagged built-in. The icon is taken from the
    // first entry of kBuiltins, so that entry has to stay the one for Favorites.
    conn.execute(
        "INSERT INTO collections (name, parent, description, query, filters_json, sort_order, "
        "view_mode, kind, icon, pinned, position, is_builtin, created_at, modified_at, "
        "catalog_id) VALUES (?, NULL, ?, '', '{}', 'relevance', 'grid', 'static', ?, 1, 0, 1, ?, "
        "?, ?)",
        {kFavoritesName, "Files you have starred.", kBuiltins[0].icon, now, now, store.catalog()});
    const std::int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  } catch (const db::SqliteError& e) {
    conn.rollback();
    // Another opener made it first.
    if (unique_violation(e)) {
      // The second lookup separates two causes of the conflict: if the built-in is there now, its
      // id is the answer; otherwise an ordinary top-level collection holds the exact name.
      if (const auto id = favorites_id(conn)) return *id;
      throw ValueError(name_taken_message(kFavoritesName, std::nullopt));
    }
    throw;
  }
}

std::optional<Row> get_collection_row(CollectionStore& store, std::int64_t id) {
  return store.conn().query_one(
      std::string("SELECT ") + kColumns + " FROM collections WHERE id = ?", {id});
}

std::optional<Collection> get_collection(CollectionStore& store, std::int64_t id) {
  const auto row = get_collection_row(store, id);
  if (!row) return std::nullopt;
  return from_row(store, *row);
}

// Compares normalized names from every folder, ignoring letter case and extra spaces. When several
// match, the lowest id wins. A blank name finds nothing.
std::optional<Collection> resolve_collection_by_name(CollectionStore& store,
                                                     const std::optional<std::string>& name) {
  const std::string wanted = normalize_collection_name(name);
  if (wanted.empty()) return std::nullopt;
  std::optional<Collection> found;
  std::optional<Row> match;
  store.conn().for_each(std::string("SELECT ") + kColumns + " FROM collections ORDER BY id", {},
                        [&](const Row& row) {
                          if (!match && normalize_collection_name(text_of(row["name"])) == wanted) {
                            match = row;
                          }
                        });
  // Converted after the scan has ended, as from_row may run a query of its own for the member
  // counts.
  if (match) found = from_row(store, *match);
  return found;
}

std::optional<Collection> virtual_builtin(std::string_view name) {
  const std::string wanted = normalize_collection_name(std::string(name));
  for (const Builtin& b : kBuiltins) {
    // Stored built-ins are passed over, because they have a real row with an id; the ones returned
    // here have none.
    if (b.stored || normalize_collection_name(std::string(b.name)) != wanted) continue;
    Collection c;
    c.name = b.name;
    c.icon = b.icon;
    c.is_builtin = true;
    c.is_virtual = true;
    return c;
  }
  return std::nullopt;
}

std::vector<Collection> list_collections(CollectionStore& store, bool include_builtins) {
  std::vector<Collection> out = rows_to_collections(
      store, store.conn().query(std::string("SELECT ") + kColumns +
                                (include_builtins ? " FROM collections"
                                                  : " FROM collections WHERE is_builtin = 0") +
                                " ORDER BY id"));
  // Pinned collections come first, then lower positions, then names without regard to case. The
  // sort is stable over rows read by id, so full ties keep id order.
  std::stable_sort(out.begin(), out.end(), [](const Collection& a, const Collection& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.position != b.position) return a.position < b.position;
    return util::to_lower(a.name) < util::to_lower(b.name);
  });
  return out;
}

// Groups everything for display: Favorites first, then the virtual built-ins, the top-level user
// collections, and the folders. It may write, because a missing Favorites is made on the way.
Sidebar sidebar(CollectionStore& store) {
  const std::int64_t favorites = ensure_favorites(store);
  Sidebar out;
  if (auto fav = get_collection(store, favorites)) out.builtins.push_back(std::move(*fav));
  for (const Builtin& b : kBuiltins) {
    if (!b.stored) out.builtins.push_back(*virtual_builtin(b.name));
  }
  std::map<std::string, std::size_t> folder_at;
  // Built-ins are left out here, since they were added above and would otherwise appear twice and
  // raise the count.
  for (Collection& c : list_collections(store, false)) {
    ++out.count;
    if (!c.parent || c.parent->empty()) {
      out.collections.push_back(std::move(c));
      continue;
    }
    // Maps a folder to its index, not its address, because the vector may move as it grows. The
    // size before the push is the index the new folder will get: the third distinct folder is
    // given 2.
    auto [it, fresh] = folder_at.emplace(*c.parent, out.folders.size());
    if (fresh) out.folders.push_back(Folder{*c.parent, {}});
    out.folders[it->second].collections.push_back(std::move(c));
  }
  // Sorted only after filling, since moving folders earlier would make the stored indexes point to
  // the wrong ones. Collections inside a folder keep their listing order.
  std::stable_sort(out.folders.begin(), out.folders.end(), [](const Folder& a, const Folder& b) {
    return util::to_lower(a.name) < util::to_lower(b.name);
  });
  return out;
}

}  // namespace lumatrove::collections
