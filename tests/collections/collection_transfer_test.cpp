// Tests of collection definitions: their export form and order, and the import's renaming.
#include "lumatrove/collections/collection_transfer.h"

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::collections {
namespace {

using lumatrove::testing::TempDir;

// Returns the keys in the order the object holds them, so comparing the result checks the layout
// of an export as well as its members.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class CollectionTransfer : public ::testing::Test {
 protected:
  // The query and icon are the same for each collection, which gives the export and import tests
  // known values to find again. Ids matter only when the kind is static.
  std::int64_t create(const std::string& name, const std::string& kind = "dynamic",
                      Json file_ids = nullptr, std::optional<std::string> parent = std::nullopt) {
    NewCollection spec;
    spec.name = name;
    spec.kind = kind;
    spec.file_ids = std::move(file_ids);
    spec.parent = std::move(parent);
    spec.query = "beach year:2020";
    spec.icon = "\U0001F3D6";
    return create_collection(store, spec);
  }

  // Must stay above the store, so that the store is destroyed before the directory it lives in.
  TempDir dir;
  CollectionStore store = open_collections_db(dir / "collections.db", "catalog-a");
};

TEST_F(CollectionTransfer, StaticDefinitionListsMembersAscendingAndNoStoreDetails) {
  const auto id = create("Picks", "static", Json::array({9, 2, 5}), "Folder");
  // Dereferenced unchecked, which is fine for an id just created; an unknown id gives an empty
  // optional, as checked below.
  const Json def = *export_definition(store, id);
  // The full list in order: the id, position, times and member count belong to the store and do
  // not appear.
  EXPECT_EQ(keys(def), (std::vector<std::string>{"schema", "name", "parent", "description", "query",
                                                 "filters", "sort_order", "view_mode", "kind",
                                                 "icon", "pinned", "is_builtin", "file_ids"}));
  EXPECT_EQ(def["schema"], "lumatrove.collection/1");
  EXPECT_EQ(def["parent"], "Folder");
  // The ids were given as 9, 2, 5 and come out ascending.
  EXPECT_EQ(def["file_ids"], Json::array({2, 5, 9}));
  EXPECT_FALSE(export_definition(store, 999));

  const Json dynamic = *export_definition(store, create("Live"));
  EXPECT_FALSE(dynamic.contains("file_ids"));
  EXPECT_EQ(dynamic["query"], "beach year:2020");
}

TEST_F(CollectionTransfer, ExportAllFollowsListOrderAndLeavesBuiltinsOutByDefault) {
  create("b");
  const auto a = create("a");
  // Without the pin, b would come first, since it was created earlier and has the lower position.
  update_collection(store, a, {.pinned = true});
  const Json doc = export_all(store);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"schema", "exported_at", "collections"}));
  EXPECT_EQ(doc["schema"], "lumatrove.collections/1");
  ASSERT_EQ(doc["collections"].size(), 2u);
  EXPECT_EQ(doc["collections"][0]["name"], "a");
  EXPECT_EQ(doc["collections"][1]["name"], "b");
  // Passing true adds Favorites to the two user collections, at the head of the list.
  const Json with = export_all(store, true);
  ASSERT_EQ(with["collections"].size(), 3u);
  EXPECT_EQ(with["collections"][0]["name"], "Favorites");
}

TEST_F(CollectionTransfer, ImportRoundTripsAndSuffixesATakenNameOnce) {
  const auto id = create("Picks", "static", Json::array({3, 1}), "Travel");
  const Json def = *export_definition(store, id);
  Json elsewhere = def;
  // The original lies in Travel, so the target folder has no clash. The import still adds the
  // suffix, because it looks for the name in all folders.
  elsewhere["parent"] = "Other";
  elsewhere["position"] = 99;
  // A definition cannot make a built-in: the flag is ignored and the copy is an ordinary
  // collection.
  elsewhere["is_builtin"] = true;
  const auto copy = import_definition(store, elsewhere);
  const auto got = get_collection(store, copy);
  EXPECT_EQ(got->name, "Picks (imported)");
  EXPECT_EQ(got->parent, "Other");
  EXPECT_FALSE(got->is_builtin);
  EXPECT_EQ(got->kind, "static");
  EXPECT_EQ(got->icon, "\U0001F3D6");
  EXPECT_EQ(member_file_ids(store, copy), (std::vector<std::int64_t>{1, 3}));
  EXPECT_GT(got->position, get_collection(store, id)->position);

  // The suffixed name is taken as well, in the same folder: refused, nothing stored.
  EXPECT_THROW(import_definition(store, elsewhere), ValueError);
  // The built-in's name is taken too.
  const auto fav = import_definition(store, Json{{"name", "favorites"}, {"pinned", 1}});
  // The suffix goes onto the spelling in the definition, not onto the stored "Favorites".
  EXPECT_EQ(get_collection(store, fav)->name, "favorites (imported)");
  // The definition gave the number 1, which is read as true.
  EXPECT_TRUE(get_collection(store, fav)->pinned);
  // Picks, its imported copy and the imported favorites; the refused import added no row.
  EXPECT_EQ(list_collections(store, false).size(), 3u);
}

TEST_F(CollectionTransfer, ImportRefusesWhatIsNoDefinition) {
  struct Case {
    Json definition;
    const char* message;
  };
  // The first two are no JSON objects. The last two are, but a blank name and a missing one both
  // count as no name, whatever else is given.
  const Case cases[] = {
      {Json::array({1}), "Collection definition must be a JSON object."},
      {Json("text"), "Collection definition must be a JSON object."},
      {Json{{"name", "   "}}, "Imported collection has no name."},
      {Json{{"kind", "static"}}, "Imported collection has no name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition.dump());
    try {
      import_definition(store, c.definition);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "imported";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(CollectionTransfer, DynamicImportIgnoresFileIds) {
  // "Dynamic" is accepted in any case and its file ids are dropped without an error. The unknown
  // view mode falls back to grid, just as in a direct create.
  const auto id = import_definition(
      store, Json{{"name", "Live"}, {"kind", "Dynamic"}, {"file_ids", {1, 2}}, {"view_mode", "x"}});
  EXPECT_TRUE(member_file_ids(store, id).empty());
  EXPECT_EQ(get_collection(store, id)->view_mode, "grid");
}

}  // namespace
}  // namespace lumatrove::collections
