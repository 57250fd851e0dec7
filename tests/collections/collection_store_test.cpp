// Tests of the collections store: names, vocabularies, snapshots, built-ins, the sidebar and the
// catalog each member row belongs to.
#include "lumatrove/collections/collection_store.h"

#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/queue.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::collections {
namespace {

using lumatrove::testing::TempDir;

// Stamp that age() writes into a row. A row that still shows it has not had its modified time
// moved since.
constexpr const char* kOld = "2000-01-01T00:00:00Z";

// Each test gets its own temporary directory and a store opened for catalog-a. Tests that need a
// second connection or another catalog open the same file again under the name "other".
class CollectionStoreTest : public ::testing::Test {
 protected:
  std::int64_t create(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    NewCollection spec;
    spec.name = name;
    spec.parent = std::move(parent);
    return create_collection(store, spec);
  }
  // Gives the refusal message, or an empty string when the create went through, in which case the
  // new row stays in the store. Only ValueError is caught, so another kind of exception fails the
  // test.
  std::string error_of(const NewCollection& spec) {
    try {
      create_collection(store, spec);
    } catch (const ValueError& e) {
      return e.what();
    }
    return "";
  }
  // Ages the row so a later check can tell whether a call moved its modified time.
  void age(std::int64_t id) {
    // Written with plain SQL because update_collection would set the modified time itself.
    store.conn().execute("UPDATE collections SET modified_at = ? WHERE id = ?", {kOld, id});
    // execute leaves a write transaction open, so without this commit the row would stay
    // uncommitted and the write lock held.
    store.conn().commit();
  }
  // Needs an existing id and a row with a modified time, since both optionals are dereferenced
  // unchecked.
  std::string modified(std::int64_t id) { return *get_collection(store, id)->modified_at; }

  // Declared before the store: members are destroyed in reverse order, so the store goes away
  // before its directory does.
  TempDir dir;
  CollectionStore store = open_collections_db(dir / "sub" / "collections.db", "catalog-a");
};

TEST_F(CollectionStoreTest, DefaultPathIsFixedUnderHome) {
  EXPECT_EQ(resolve_collections_db_path("x/y.db"), "x/y.db");
  EXPECT_EQ(resolve_collections_db_path(),
            std::string(std::getenv("HOME")) + "/.lumatrove/collections.db");
}

TEST_F(CollectionStoreTest, NamesAreCleanedAndUniqueWithoutCaseWithinAFolder) {
  // Outer blanks are trimmed and inner runs shrink to one space, with the case kept for display.
  // The normalized form used for comparing also lowercases, and treats a newline as a blank.
  const auto id = create("  Summer   Trip \t");
  EXPECT_EQ(get_collection(store, id)->name, "Summer Trip");
  EXPECT_EQ(normalize_collection_name(" Summer\n TRIP "), "summer trip");
  EXPECT_EQ(normalize_collection_name(std::nullopt), "");

  NewCollection spec;
  spec.name = "summer trip";
  // The message quotes the name as it was asked for, not the stored spelling "Summer Trip".
  EXPECT_EQ(error_of(spec), "A collection named 'summer trip' already exists.");
  // The same name is free in another folder, and the folder name is trimmed as well.
  spec.parent = "  Travel ";
  const auto in_folder = create_collection(store, spec);
  EXPECT_EQ(get_collection(store, in_folder)->parent, "Travel");
  spec.name = "Summer Trip";
  EXPECT_EQ(error_of(spec), "A collection named 'Summer Trip' already exists in 'Travel'.");
  spec.name = "it's";
  create_collection(store, spec);
  // A name holding an apostrophe is put in double quotes instead of single ones.
  EXPECT_EQ(error_of(spec), "A collection named \"it's\" already exists in 'Travel'.");
  spec.name = "   ";
  EXPECT_EQ(error_of(spec), "Collection name is required.");
  // "Summer Trip" at the top level plus "summer trip" and "it's" in Travel make three. The refused
  // creates left no row, and passing false leaves the built-ins out.
  EXPECT_EQ(list_collections(store, false).size(), 3u);
}

TEST_F(CollectionStoreTest, VocabulariesFallBackToTheirDefaults) {
  struct Case {
    const char* kind;
    const char* view;
    const char* sort;
    const char* want_kind;
    const char* want_view;
    const char* want_sort;
  };
  // The first row differs only in blanks and case, so its values are kept. In the second,
  // "gallery" and "random" are unknown and become grid and relevance. In the third, an empty kind
  // becomes dynamic.
  const Case cases[] = {
      {" STATIC", "List ", " NEWEST", "static", "list", "newest"},
      {"Dynamic", "gallery", "random", "dynamic", "grid", "relevance"},
      {"", "MAP", "size", "dynamic", "map", "size"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    NewCollection spec;
    // The cases share one store, so each needs a name of its own or the second create would be
    // refused.
    spec.name = "c" + std::to_string(n++);
    spec.kind = c.kind;
    spec.view_mode = c.view;
    spec.sort_order = c.sort;
    const auto got = get_collection(store, create_collection(store, spec));
    EXPECT_EQ(got->kind, c.want_kind);
    EXPECT_EQ(got->view_mode, c.want_view);
    EXPECT_EQ(got->sort_order, c.want_sort);
  }
  // A kind is no vocabulary with a default: one that is neither is refused, nothing stored.
  NewCollection odd;
  odd.name = "odd";
  odd.kind = "smart";
  EXPECT_THROW(create_collection(store, odd), InvalidCollectionError);
  EXPECT_FALSE(resolve_collection_by_name(store, std::string("odd")));
}

TEST_F(CollectionStoreTest, SnapshotIdsGivenAsTextAreConvertedAndDeduplicated) {
  NewCollection spec;
  spec.name = "Picks";
  spec.kind = "static";
  // "3" becomes 3, "x" and null are dropped, the second 3 is a duplicate and " 5 " is trimmed to
  // 5, which leaves 3, 4 and 5.
  spec.file_ids = Json::array({"3", 4, "x", 3, nullptr, " 5 "});
  const auto id = create_collection(store, spec);
  EXPECT_EQ(member_file_ids(store, id), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(get_collection(store, id)->member_count, 3);

  spec.name = "Live";
  // The spec still carries the ids from above; a dynamic collection stores none of them.
  spec.kind = "dynamic";
  const auto dynamic = create_collection(store, spec);
  EXPECT_TRUE(member_file_ids(store, dynamic).empty());
  // For a dynamic collection the count is absent rather than 0, and the JSON leaves the key out
  // altogether.
  EXPECT_FALSE(get_collection(store, dynamic)->member_count);
  EXPECT_FALSE(get_collection(store, dynamic)->to_json().contains("member_count"));

  // Replaces the whole snapshot and returns the size of the new one: 9 and "9" are one id and "a"
  // is dropped, so 9 and 2 remain and the earlier 3, 4 and 5 are gone.
  EXPECT_EQ(set_static_members(store, id, Json::array({9, "9", "a", 2})), 2);
  EXPECT_EQ(member_file_ids(store, id), (std::vector<std::int64_t>{2, 9}));
  EXPECT_EQ(set_static_members(store, id, nullptr), 0);
  EXPECT_TRUE(member_file_ids(store, id).empty());
}

TEST_F(CollectionStoreTest, MemberEditsCountRealChangesAndOnlyThenTouchTheRow) {
  NewCollection spec;
  spec.name = "Picks";
  spec.kind = "static";
  spec.file_ids = Json::array({1, 2});
  const auto id = create_collection(store, spec);
  age(id);
  // Both ids are members already once "2" is converted, so nothing changes and the modified time
  // must stay put.
  EXPECT_EQ(add_members(store, id, Json::array({1, "2"})), 0);
  EXPECT_EQ(remove_members(store, id, Json::array({7})), 0);
  EXPECT_EQ(modified(id), kOld);
  // Only 3 counts: 2 is a member, "3" repeats it and "no" is not an id.
  EXPECT_EQ(add_members(store, id, Json::array({2, 3, "3", "no"})), 1);
  EXPECT_NE(modified(id), kOld);
  age(id);
  // 1 and 3 are members and 8 is not, so two rows go and only 2 is left.
  EXPECT_EQ(remove_members(store, id, Json::array({"1", 3, 8})), 2);
  EXPECT_NE(modified(id), kOld);
  EXPECT_EQ(member_file_ids(store, id), (std::vector<std::int64_t>{2}));
}

TEST_F(CollectionStoreTest, UpdatesApplyPresentMembersAndRefuseExactNameClashes) {
  const auto id = create("Trip", "Travel");
  const auto other = create("Beach", "Travel");
  age(id);
  // An update with nothing in it still returns true because the row exists, but does not touch the
  // modified time. False means there is no such id.
  EXPECT_TRUE(update_collection(store, id, {}));
  EXPECT_EQ(modified(id), kOld);
  EXPECT_FALSE(update_collection(store, 999, {.name = "x"}));

  // An empty parent moves the collection to the top level, whereas an absent one leaves the folder
  // alone.
  EXPECT_TRUE(update_collection(store, id, {.parent = ""}));
  EXPECT_FALSE(get_collection(store, id)->parent);
  EXPECT_NE(modified(id), kOld);
  // clear_parent wins over a parent given in the same call. Both collections are now at the top
  // level, which the name clash below depends on.
  EXPECT_TRUE(update_collection(store, other, {.parent = "Elsewhere", .clear_parent = true}));
  EXPECT_FALSE(get_collection(store, other)->parent);

  // Exact case clashes with the index; another case does not.
  try {
    update_collection(store, other, {.name = "Trip"});
    ADD_FAILURE() << "rename onto a taken name succeeded";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "A collection with that name already exists here.");
  }
  EXPECT_EQ(get_collection(store, other)->name, "Beach");
  // A rename to another case is accepted here, though create_collection would refuse the same
  // name.
  EXPECT_TRUE(update_collection(store, other, {.name = "trip"}));

  // A blank name is ignored and the old one stays, while an empty icon clears the icon. A position
  // given as the text "7" is converted; text that is no number throws, as the last check shows.
  EXPECT_TRUE(update_collection(store, id,
                                {.name = "  ", .icon = "", .pinned = true, .position = Json("7")}));
  const auto c = get_collection(store, id);
  EXPECT_EQ(c->name, "Trip");
  EXPECT_FALSE(c->icon);
  EXPECT_TRUE(c->pinned);
  EXPECT_EQ(c->position, 7);
  EXPECT_THROW(update_collection(store, id, {.position = Json("first")}), ValueError);
}

TEST_F(CollectionStoreTest, FavoritesKeepsItsNameAndQueryAndCannotBeDeleted) {
  const auto fav = ensure_favorites(store);
  EXPECT_EQ(ensure_favorites(store), fav);
  // The call succeeds although the name and query are ignored; the parent, icon and pin from the
  // same call are applied.
  EXPECT_TRUE(update_collection(
      store, fav,
      {.name = "Stars", .query = "x", .parent = "Folder", .icon = "*", .pinned = false}));
  const auto c = get_collection(store, fav);
  EXPECT_EQ(c->name, "Favorites");
  EXPECT_EQ(c->query, "");
  EXPECT_EQ(c->parent, "Folder");
  EXPECT_EQ(c->icon, "*");
  EXPECT_FALSE(c->pinned);
  EXPECT_FALSE(delete_collection(store, fav));
  EXPECT_TRUE(get_collection(store, fav));

  const auto user = create("Mine");
  // Gives the collection a member row, so that the count at the end can show that deleting the
  // collection removes its rows too.
  add_members(store, user, Json::array({1}));
  EXPECT_TRUE(delete_collection(store, user));
  EXPECT_FALSE(delete_collection(store, user));
  // Asks the table directly, because the count must cover rows left under any catalog.
  EXPECT_EQ(store.conn().scalar("SELECT COUNT(*) FROM collection_members WHERE collection_id = ?",
                                {user}),
            0);
}

TEST_F(CollectionStoreTest, FirstSidebarOfAnEmptyStore) {
  const Json got = sidebar(store).to_json();
  ASSERT_EQ(got["builtins"].size(), 5u);
  const Json& fav = got["builtins"][0];
  EXPECT_EQ(fav["id"], 1);
  EXPECT_EQ(fav["name"], "Favorites");
  EXPECT_EQ(fav["kind"], "static");
  EXPECT_EQ(fav["position"], 0);
  EXPECT_EQ(fav["pinned"], true);
  EXPECT_EQ(fav["is_builtin"], true);
  EXPECT_EQ(fav["icon"], "\u2B50");
  EXPECT_EQ(fav["description"], "Files you have starred.");
  EXPECT_EQ(fav["member_count"], 0);
  EXPECT_FALSE(fav.contains("virtual"));
  const Json want_recent = Json::parse(
      R"({"id": null, "name": "Recent Imports", "parent": null, "description": null,
          "query": "", "filters": {}, "sort_order": "relevance", "view_mode": "grid",
          "kind": "dynamic", "icon": "\ud83d\udce5", "pinned": false, "position": 0,
          "is_builtin": true, "virtual": true, "created_at": null, "modified_at": null})");
  // Compares the serialized text, so the key order and the explicit nulls are checked along with
  // the values.
  EXPECT_EQ(got["builtins"][1].dump(), Json(want_recent).dump());
  std::vector<std::string> names;
  for (const Json& b : got["builtins"]) names.push_back(b["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Favorites", "Recent Imports", "Unsorted",
                                             "Duplicates", "Unsupported Files"}));
  EXPECT_EQ(got["collections"], Json::array());
  EXPECT_EQ(got["folders"], Json::array());
  // Counts user collections only, so the five built-ins do not add to it.
  EXPECT_EQ(got["count"], 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"builtins", "collections", "folders", "count"}));
  // Favorites is the one stored row; the other four built-ins are virtual, which is why their id
  // is null.
  EXPECT_EQ(store.conn().scalar("SELECT COUNT(*) FROM collections"), 1);
}

// A user collection named like the built-in must never break the sidebar.
TEST_F(CollectionStoreTest, FavoritesNameClashNeverBreaksTheSidebar) {
  NewCollection spec;
  spec.name = "favorites";
  // The name is taken although this test has not called ensure_favorites, so the built-in's row
  // counts from the first create on.
  EXPECT_EQ(error_of(spec), "A collection named 'favorites' already exists.");
  const auto user = create("Starred");
  // A rename clashes only on the exact spelling, so it can produce the look-alike that a create
  // refuses.
  ASSERT_TRUE(update_collection(store, user, {.name = "FAVORITES"}));
  Sidebar bar = sidebar(store);
  // With two rows whose names differ only in case, the sidebar must pick the one marked as
  // built-in, not the user's.
  EXPECT_EQ(bar.builtins[0].id, ensure_favorites(store));
  EXPECT_TRUE(bar.builtins[0].is_builtin);
  EXPECT_EQ(bar.collections.at(0).name, "FAVORITES");

  // A store without the built-in row (written by something else) gets it whatever the user
  // collections are called.
  store.conn().execute("DELETE FROM collections WHERE is_builtin = 1");
  store.conn().commit();
  const auto fav = ensure_favorites(store);
  EXPECT_TRUE(get_collection(store, fav)->is_builtin);
  EXPECT_EQ(sidebar(store).builtins[0].id, fav);
}

TEST_F(CollectionStoreTest, SidebarGroupsFoldersByNameWithoutCase) {
  create("Loose");
  create("Two", "beta");
  create("One", "Alpha");
  create("Three", "beta");
  const auto pinned = create("Pinned");
  set_pinned(store, pinned, true);
  const Sidebar bar = sidebar(store);
  // Collections inside folders count as well: Loose and Pinned at the top level plus three in
  // folders.
  EXPECT_EQ(bar.count, 5);
  ASSERT_EQ(bar.collections.size(), 2u);
  // Pinned was created last but comes before Loose, because pinned collections lead the list.
  EXPECT_EQ(bar.collections[0].name, "Pinned");
  ASSERT_EQ(bar.folders.size(), 2u);
  EXPECT_EQ(bar.folders[0].name, "Alpha");
  EXPECT_EQ(bar.folders[1].name, "beta");
  ASSERT_EQ(bar.folders[1].collections.size(), 2u);
  // Inside a folder the order is by position, here the order of creation; by name, Three would
  // come before Two.
  EXPECT_EQ(bar.folders[1].collections[0].name, "Two");
}

TEST_F(CollectionStoreTest, PositionsContinueAcrossFoldersAndOrderTheList) {
  const auto a = create("b-first", "Folder");
  const auto b = create("A-second");
  // Numbering is shared by all folders: the first user collection gets 1, after Favorites at 0,
  // and the next gets 2 although it lies outside the folder.
  EXPECT_EQ(get_collection(store, a)->position, 1);
  EXPECT_EQ(get_collection(store, b)->position, 2);
  // Puts both collections at position 1, so the name decides: A-second goes first although it was
  // created later.
  update_collection(store, b, {.position = 1});
  std::vector<std::string> names;
  for (const auto& c : list_collections(store, false)) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A-second", "b-first"}));
  EXPECT_EQ(list_collections(store).front().name, "Favorites");
}

TEST_F(CollectionStoreTest, NameResolutionIgnoresFoldersAndCase) {
  const auto in_folder = create("Trip", "Travel");
  create("trip");
  // Both rows match when folders and case are ignored. The result is the one created first, which
  // also has the lower position.
  EXPECT_EQ(resolve_collection_by_name(store, "  TRIP ")->id, in_folder);
  EXPECT_EQ(resolve_collection_by_name(store, "favorites")->name, "Favorites");
  EXPECT_FALSE(resolve_collection_by_name(store, " "));
  EXPECT_FALSE(resolve_collection_by_name(store, "nothing"));
  EXPECT_TRUE(virtual_builtin("unsorted")->is_virtual);
  // Favorites is a stored row, so it is found by the lookup above and not among the virtual
  // built-ins.
  EXPECT_FALSE(virtual_builtin("favorites"));
}

TEST_F(CollectionStoreTest, FiltersAreStoredSortedAndReadBackAsObjects) {
  NewCollection spec;
  spec.name = "Filtered";
  spec.filters = Json{{"within_ids", {1, 2}}, {"include_types", "image"}, {"zz", "\u00e9"}};
  const auto id = create_collection(store, spec);
  // The stored text has sorted keys, a space after each comma and colon, and non-ASCII characters
  // written as escapes. The raw string literal holds the escape itself, not the letter.
  EXPECT_EQ(get_collection_row(store, id)->at("filters_json"),
            R"({"include_types": "image", "within_ids": [1, 2], "zz": "\u00e9"})");
  EXPECT_EQ(get_collection(store, id)->filters["zz"], "\u00e9");
  // Filters that are no JSON object are stored as an empty object.
  update_collection(store, id, {.filters = Json::array({1})});
  EXPECT_EQ(get_collection_row(store, id)->at("filters_json"), "{}");
  // Plants text that does not parse; reading it must give empty filters instead of throwing.
  store.conn().execute("UPDATE collections SET filters_json = 'nope' WHERE id = ?", {id});
  store.conn().commit();
  EXPECT_EQ(get_collection(store, id)->filters, Json::object());
}

// The store outlives a catalog switch: one catalog's member rows never become another's files.
TEST_F(CollectionStoreTest, MemberRowsBelongToTheCatalogTheyWereMadeUnder) {
  const auto fav = ensure_favorites(store);
  add_members(store, fav, Json::array({1, 2}));
  CollectionStore other = open_collections_db(dir / "sub" / "collections.db", "catalog-b");
  // Collection rows are shared by all catalogs, so the id is the same; only the member rows are
  // tied to one.
  EXPECT_EQ(ensure_favorites(other), fav);
  EXPECT_TRUE(member_file_ids(other, fav).empty());
  auto seen = get_collection(other, fav);
  EXPECT_EQ(seen->member_count, 0);
  EXPECT_EQ(seen->other_catalog_member_count, 2);
  EXPECT_EQ(seen->to_json()["other_catalog_members"], 2);

  // Id 2 is already a member under catalog-a, but here it is a new row, so both ids count as
  // added.
  EXPECT_EQ(add_members(other, fav, Json::array({2, 5})), 2);
  // Replaces only the rows of catalog-b: 2 and 5 make way for 7, while catalog-a keeps 1 and 2.
  EXPECT_EQ(set_static_members(other, fav, Json::array({7})), 1);
  EXPECT_EQ(member_file_ids(other, fav), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(member_file_ids(store, fav), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(get_collection(store, fav)->other_catalog_member_count, 1);
  EXPECT_EQ(all_static_member_ids(other), (std::vector<std::int64_t>{7}));
}

// Another connection holding the write lock makes a writer wait, never fail "database is locked".
TEST_F(CollectionStoreTest, WritersWaitForEachOther) {
  CollectionStore other = open_collections_db(dir / "sub" / "collections.db", "catalog-a");
  // Changes no value, but still takes the write lock and holds it until the commit in the thread
  // below.
  other.conn().execute("UPDATE collections SET icon = icon");
  ASSERT_TRUE(other.conn().in_transaction());
  util::Signal waiting;
  // Runs when the store's connection finds the database locked, and so tells the thread that the
  // writer is really waiting.
  store.conn().set_busy_hook([&] { waiting.set(); });
  // The create below blocks this thread, so the lock has to be released from another one. The
  // jthread is declared after the signal and the other store, so it is joined before either is
  // destroyed.
  std::jthread release([&] {
    // The time limit lets the commit go ahead even if the hook never runs, so the test fails at
    // the last check instead of hanging.
    waiting.wait_for(std::chrono::seconds(30));  // the writer waits for the lock now
    other.conn().commit();
  });
  EXPECT_NO_THROW(create("Waited"));
  // Proves that the create met the lock; without this the test would also pass if the two writers
  // never overlapped.
  EXPECT_TRUE(waiting.is_set());
}

TEST_F(CollectionStoreTest, StoreFileIsOwnerOnly) {
  const auto perms = std::filesystem::status(dir / "sub" / "collections.db").permissions();
  // The mask keeps only the read, write and execute bits, which must be exactly 0600: nothing for
  // the group or others.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace lumatrove::collections
