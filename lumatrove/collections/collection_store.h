// The collections store: the user's smart folders (dynamic queries and static snapshots of
// catalog file ids) in a small SQLite file of their own, beside the catalog and never in it.
//
// The store belongs to the user, not to one catalog, so it outlives a catalog switch. Every row
// that holds catalog file ids (a member row, a collection's filters) records the catalog it was
// made under, and operations on file ids see only the rows of the caller's catalog; what is kept
// for another catalog is counted so the caller can say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"

namespace lumatrove::collections {

inline constexpr const char* kKindDynamic = "dynamic";
inline constexpr const char* kKindStatic = "static";
inline constexpr const char* kFavoritesName = "Favorites";

// A collection the store refuses because it cannot be right: a kind outside "dynamic" and
// "static", or a folder chain that leads back to the collection itself.
class InvalidCollectionError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "InvalidCollectionError"; }
};

// The built-ins in sidebar order; only Favorites is stored.
struct Builtin {
  const char* name;
  const char* icon;
  bool stored;
};
inline constexpr Builtin kBuiltins[] = {
    {"Favorites", "\u2B50", true},          {"Recent Imports", "\U0001F4E5", false},
    {"Unsorted", "\U0001F4C2", false},      {"Duplicates", "\U0001F46F", false},
    {"Unsupported Files", "\u2753", false},
};

// An open store and the identity of the catalog whose file ids its caller works with (any text
// that tells catalogs apart, such as the catalog file's canonical path). Move-only; one thread at
// a time.
class CollectionStore {
 public:
  CollectionStore(db::Connection conn, std::string catalog)
      : conn_(std::move(conn)), catalog_(std::move(catalog)) {}
  db::Connection& conn() { return conn_; }
  const std::string& catalog() const { return catalog_; }

 private:
  db::Connection conn_;
  std::string catalog_;
};

// A stored collection or a virtual built-in.
struct Collection {
  std::optional<std::int64_t> id;  // nothing for a virtual built-in
  std::string name;
  std::optional<std::string> parent;
  std::optional<std::string> description;
  std::string query;
  Json filters = Json::object();
  std::string sort_order = "relevance";
  std::string view_mode = "grid";
  std::string kind = kKindDynamic;
  std::optional<std::string> icon;
  bool pinned = false;
  std::int64_t position = 0;
  bool is_builtin = false;
  bool is_virtual = false;
  std::optional<std::string> created_at;
  std::optional<std::string> modified_at;
  // Static collections: member rows of the caller's catalog, and those kept for other catalogs.
  std::optional<std::int64_t> member_count;
  std::int64_t other_catalog_member_count = 0;
  // The catalog the collection was made under (or its filters last written under).
  std::string catalog;

  // {"id", "name", "parent", "description", "query", "filters", "sort_order", "view_mode",
  // "kind", "icon", "pinned", "position", "is_builtin", ("virtual",) "created_at",
  // "modified_at"(, "member_count")}, then "other_catalog_members" only when there are any.
  Json to_json() const;
};

// A new collection. Text vocabularies are normalised; values outside them become the default.
struct NewCollection {
  std::string name;
  std::optional<std::string> query;  // absent: ""
  std::optional<std::string> description;
  std::optional<std::string> parent;  // blank: top level
  Json filters = nullptr;             // an object; anything else is stored as {}
  std::string kind = kKindDynamic;
  std::string view_mode = "grid";
  std::string sort_order = "relevance";
  std::optional<std::string> icon;
  bool pinned = false;
  std::optional<Json> position;  // absent: one more than the largest stored position
  bool is_builtin = false;
  Json file_ids = nullptr;  // static only: the snapshot (see set_static_members)
};

// An update; an absent member changes nothing. The kind cannot change.
struct CollectionEdit {
  std::optional<std::string> name{};   // ignored for a built-in, and when blank
  std::optional<std::string> query{};  // ignored for a built-in
  std::optional<std::string> description{};
  std::optional<std::string> parent{};  // blank: top level
  std::optional<Json> filters{};
  std::optional<std::string> view_mode{};
  std::optional<std::string> sort_order{};
  std::optional<std::string> icon{};  // empty: none
  std::optional<bool> pinned{};
  std::optional<Json> position{};
  bool clear_parent = false;  // move to top level whatever `parent` says
};

// `path` unchanged when given, else ~/.lumatrove/collections.db (fixed: it follows no data-folder
// setting). Never throws.
std::string resolve_collections_db_path(const std::optional<std::string>& path = std::nullopt);

// Opens (creating the folder, the file and its tables when missing) the store at `path` with a
// busy time-out, makes sure the built-in Favorites row exists, and restricts the file to its owner
// (a refusal is ignored). Commits. Throws SqliteError when the file cannot be opened or is not a
// database.
CollectionStore open_collections_db(const std::filesystem::path& path, std::string catalog);

// The name with white space runs collapsed and trimmed, lower-cased: the form names are
// compared in. Pure.
std::string normalize_collection_name(const std::optional<std::string>& name);
// The name with white space runs collapsed to one blank and trimmed. Pure.
std::string clean_collection_name(const std::optional<std::string>& name);
// The vocabularies: trimmed, lower-cased, the default when outside the set. Pure.
std::string normalize_kind(std::string_view kind);
std::string normalize_view_mode(std::string_view mode);
std::string normalize_sort_order(std::string_view order);

// Creates the collection and commits; returns its id. Throws ValueError "Collection name is
// required." for a blank name, "A collection named 'X' already exists[ in 'F']." when the folder
// holds the name in any letter case (nothing is stored), ValueError for a position that is not a
// whole number, InvalidCollectionError for a kind other than "dynamic" or "static" (blank counts as
// "dynamic"; letter case and surrounding blanks are ignored) and for a folder chain that loops
// (below), SqliteError.
//
// Folders are names: a collection in folder "B" sits inside every collection named "B" (names
// compared as normalize_collection_name compares them), and so inside their folders in turn. No
// collection may end up inside itself that way ("A" in "B" while a "B" is in "A"). A folder that
// holds a collection of its own name is no such chain: it stands beside the top-level one.
std::int64_t create_collection(CollectionStore& store, const NewCollection& spec);

// Applies the edit (the modified time moves only when something is written) and commits. False
// for an unknown id. Throws ValueError "A collection with that name already exists here." when
// the folder holds the exact name, ValueError for a position that is not a whole number,
// InvalidCollectionError when the new name or folder makes the folder chain loop, SqliteError.
bool update_collection(CollectionStore& store, std::int64_t id, const CollectionEdit& edit);
// update_collection with the pinned flag alone.
bool set_pinned(CollectionStore& store, std::int64_t id, bool pinned);
// Deletes a user collection with every member row (of every catalog) and commits. False for an
// unknown id and for a built-in. Throws SqliteError.
bool delete_collection(CollectionStore& store, std::int64_t id);

// Member rows of the caller's catalog. Ids are taken from a JSON array (integers or digit
// texts; anything that is not a whole number is skipped; null is no ids). No check of the
// collection's existence or kind. Each commits and throws SqliteError.
// Replaces the snapshot with the given ids (repeats once); returns how many are stored.
std::int64_t set_static_members(CollectionStore& store, std::int64_t id, const Json& file_ids);
// Adds the ids; returns how many were new.
std::int64_t add_members(CollectionStore& store, std::int64_t id, const Json& file_ids);
// Removes the ids; returns how many went.
std::int64_t remove_members(CollectionStore& store, std::int64_t id, const Json& file_ids);
// The member ids, ascending (empty for an unknown id). Read only.
std::vector<std::int64_t> member_file_ids(CollectionStore& store, std::int64_t id);
// Every static collection's member ids together, ascending, each once. Read only.
std::vector<std::int64_t> all_static_member_ids(CollectionStore& store);

// The id of the built-in Favorites row, making it when missing (whatever user collections are
// named). Commits when it makes it. Throws SqliteError.
std::int64_t ensure_favorites(CollectionStore& store);

// The stored row as its columns, or nothing. Read only; throws SqliteError.
std::optional<Row> get_collection_row(CollectionStore& store, std::int64_t id);
// The collection, or nothing. Read only; throws SqliteError.
std::optional<Collection> get_collection(CollectionStore& store, std::int64_t id);
// The first stored collection (by id, in any folder, built-ins too) whose name matches `name`
// without regard to case and white space; nothing for a blank name. Read only.
std::optional<Collection> resolve_collection_by_name(CollectionStore& store,
                                                     const std::optional<std::string>& name);
// The virtual built-in whose matching form equals that of `name`, or nothing. Pure.
std::optional<Collection> virtual_builtin(std::string_view name);
// Stored collections, pinned first, then by position, then by lower-cased name, then by id.
// Read only; throws SqliteError.
std::vector<Collection> list_collections(CollectionStore& store, bool include_builtins = true);

// The sidebar: Favorites and the virtual built-ins, top-level user collections, folders by
// name without case, and the number of user collections.
struct Folder {
  std::string name;
  std::vector<Collection> collections;
};
struct Sidebar {
  std::vector<Collection> builtins;
  std::vector<Collection> collections;
  std::vector<Folder> folders;
  std::int64_t count = 0;
  // {"builtins", "collections", "folders": [{"name", "collections"}], "count"}.
  Json to_json() const;
};
// Makes sure Favorites exists (found by its id, never by name) and builds the sidebar. Throws
// SqliteError.
Sidebar sidebar(CollectionStore& store);

}  // namespace lumatrove::collections
