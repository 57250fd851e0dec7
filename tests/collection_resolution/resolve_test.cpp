// Tests of collection resolution against a catalog of about ten files, with fake date and person
// resolvers that record their calls.
#include "lumatrove/collection_resolution/resolve.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lumatrove/server/routes/collections.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::collection_resolution {
namespace {

using collections::Collection;
using collections::NewCollection;
using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using Ids = std::vector<std::int64_t>;

constexpr std::int64_t kJune2020 = 1591000000;
constexpr std::int64_t kMay2021 = 1620000000;

class Resolve : public ::testing::Test {
 protected:
  Resolve() {
    beach_jpg = add("/vol/beach.jpg", "image/jpeg", "beach sunset", 10);
    beach_pdf = add("/vol/beach.pdf", "application/pdf", "beach report", 20);
    city_jpg = add("/vol/city.jpg", "image/jpeg", "city lights", 30);
    dup_a = add("/vol/dup-a.jpg", "image/jpeg", "copy", 40);
    dup_b = add("/vol/dup-b.jpg", "image/jpeg", "copy", 50);
    cat.add_group("b3", {dup_a, dup_b});
    generic = add("/vol/notes.bin", "application/octet-stream", "notes", 60, "generic");
    unsupported = add("/vol/odd.xyz", std::nullopt, "odd", 70, std::nullopt, "unsupported");
    removed = add("/vol/gone.jpg", "image/jpeg", "beach gone", 80, std::nullopt, "removed");
    song = add("/vol/song.mp3", "audio/mpeg", "beach song", 90);
    text = add("/vol/old.txt", "text/plain", "plain words", 5);
  }

  std::int64_t add(const std::string& path, std::optional<std::string> mime,
                   const std::string& words, std::int64_t created,
                   std::optional<std::string> handler = std::nullopt,
                   std::optional<std::string> status = std::nullopt) {
    FileSpec spec;
    spec.path = path;
    spec.mime_type = std::move(mime);
    spec.handler = std::move(handler);
    spec.status = std::move(status);
    spec.created_at = created;
    spec.modified_at = created % 20 == 0 ? kMay2021 : kJune2020;
    const auto id = cat.add_file(spec);
    cat.add_fts(id, words);
    return id;
  }

  Collection dynamic(const std::string& query, Json filters = Json::object()) {
    Collection c;
    c.id = 100;
    c.name = "Live";
    c.query = query;
    c.filters = std::move(filters);
    c.catalog = store.catalog();
    return c;
  }

  Ids resolve(const std::optional<Collection>& c, const Resolvers& r = {}) {
    return resolve_file_ids(store, cat.conn(), c, r).file_ids;
  }

  // Resolvers that record what they were asked and answer fixed ids.
  Resolvers recording(Ids date_ids, Ids person_ids) {
    Resolvers r;
    r.date = [this, date_ids](const search::DateFilter& f) {
      date_calls.push_back(f);
      return date_ids;
    };
    r.person = [this, person_ids](const std::vector<std::string>& names) {
      person_calls.push_back(names);
      return person_ids;
    };
    return r;
  }

  std::int64_t make_static(const std::string& name, Json ids) {
    NewCollection spec;
    spec.name = name;
    spec.kind = "static";
    spec.file_ids = std::move(ids);
    return collections::create_collection(store, spec);
  }

  CatalogFixture cat;
  collections::CollectionStore store =
      collections::open_collections_db(cat.dir() / "collections.db", "catalog-a");
  std::vector<search::DateFilter> date_calls;
  std::vector<std::vector<std::string>> person_calls;
  std::int64_t beach_jpg, beach_pdf, city_jpg, dup_a, dup_b, generic, unsupported, removed, song,
      text;
};

TEST_F(Resolve, DynamicIntersectsEveryDimensionThatApplies) {
  const auto c = dynamic("beach person:\"Ann Lee\" year:2020 collection:Other",
                         Json{{"include_types", "image, audio"}, {"exclude_types", {"audio"}}});
  const auto r = resolve_file_ids(store, cat.conn(), c,
                                  recording({beach_jpg, city_jpg, song}, {beach_jpg, beach_pdf}));
  EXPECT_EQ(r.file_ids, (Ids{beach_jpg}));
  EXPECT_TRUE(r.failed.empty());
  ASSERT_EQ(date_calls.size(), 1u);
  EXPECT_EQ(date_calls[0].year, 2020);
  ASSERT_EQ(person_calls.size(), 1u);
  EXPECT_EQ(person_calls[0], (std::vector<std::string>{"Ann Lee"}));

  // Free text alone: its full-text hits, the query language read as the index reads it.
  EXPECT_EQ(resolve(dynamic("sunset OR city")), (Ids{beach_jpg, city_jpg}));
  EXPECT_EQ(resolve(dynamic("city")), (Ids{city_jpg}));
  // Types alone: active files only.
  EXPECT_EQ(resolve(dynamic("", Json{{"include_types", {"image"}}})),
            (Ids{beach_jpg, city_jpg, dup_a, dup_b}));
}

TEST_F(Resolve, ADefinitionWithoutRestrictionMatchesNothing) {
  EXPECT_EQ(resolve(std::nullopt), (Ids{}));
  EXPECT_EQ(resolve(dynamic("")), (Ids{}));
  EXPECT_EQ(resolve(dynamic("  collection:Other ")), (Ids{}));
  // A date term without a resolver restricts nothing, and is not searched as words.
  EXPECT_EQ(resolve(dynamic("year:2020")), (Ids{}));
  EXPECT_EQ(resolve(dynamic("year:2020"), recording({song, text}, {})), (Ids{song, text}));
}

// Terms taken out leave blank text: the full-text index is never asked (here it is gone).
TEST_F(Resolve, BlankFreeTextNeverConsultsTheFullTextIndex) {
  cat.conn().execute_script("DROP TABLE fts_index");
  const auto ok =
      resolve_file_ids(store, cat.conn(), dynamic("  year:2021 "), recording({text}, {}));
  EXPECT_EQ(ok.file_ids, (Ids{text}));
  EXPECT_TRUE(ok.failed.empty());
  // With words left, the failing index matches nothing and says so.
  const auto failed =
      resolve_file_ids(store, cat.conn(), dynamic("beach year:2021"), recording({text}, {}));
  EXPECT_EQ(failed.file_ids, (Ids{}));
  EXPECT_EQ(failed.failed, (std::vector<std::string>{"full text"}));
}

TEST_F(Resolve, FailingResolversRestrictNothing) {
  Resolvers r;
  r.date = [](const search::DateFilter&) -> Ids { throw std::runtime_error("timeline gone"); };
  r.person = [](const std::vector<std::string>&) -> Ids { throw std::runtime_error("no faces"); };
  const auto got = resolve_file_ids(store, cat.conn(), dynamic("city year:2020 person:Ann"), r);
  EXPECT_EQ(got.file_ids, (Ids{city_jpg}));
  EXPECT_EQ(got.failed, (std::vector<std::string>{"date", "people"}));
  // The stand-in for an unreadable face store matches nobody.
  r.person = unavailable_person_resolver();
  EXPECT_EQ(resolve(dynamic("city person:Ann"), r), (Ids{}));
  // The server's date resolver, over the catalog.
  r.date = server::collection_resolvers(cat.conn()).date;
  EXPECT_EQ(resolve(dynamic("beach year:2021"), r), (Ids{beach_pdf}));
}

TEST_F(Resolve, WithinIdsApplyWholeOrNotAtAll) {
  const Json images = Json{{"include_types", "image"}};
  Json filters = images;
  filters["within_ids"] = Json::array({beach_jpg, std::to_string(city_jpg), song});
  EXPECT_EQ(resolve(dynamic("", filters)), (Ids{beach_jpg, city_jpg}));
  filters["within_ids"] = Json::array({beach_jpg, "x"});
  EXPECT_EQ(resolve(dynamic("", filters)), (Ids{beach_jpg, city_jpg, dup_a, dup_b}));
  EXPECT_EQ(resolve(dynamic("", Json{{"within_ids", {text, song}}})), (Ids{song, text}));
}

TEST_F(Resolve, VirtualBuiltinsComeFromTheCatalog) {
  auto builtin = [&](const char* name) { return resolve(collections::virtual_builtin(name)); };
  EXPECT_EQ(builtin("Duplicates"), (Ids{dup_a, dup_b}));
  EXPECT_EQ(builtin("Unsupported Files"), (Ids{generic, unsupported}));
  const Ids recent = builtin("Recent Imports");
  EXPECT_EQ(recent.size(), 9u);
  EXPECT_EQ(std::count(recent.begin(), recent.end(), removed), 0);

  const auto fav = collections::ensure_favorites(store);
  collections::add_members(store, fav, Json::array({beach_jpg}));
  make_static("Picks", Json::array({beach_pdf, removed}));
  NewCollection live;
  live.name = "Live";
  const auto dyn = collections::create_collection(store, live);
  // Member rows stored on a dynamic collection do not sort a file.
  collections::set_static_members(store, dyn, Json::array({city_jpg}));
  EXPECT_EQ(builtin("Unsorted"), (Ids{city_jpg, dup_a, dup_b, generic, unsupported, song, text}));

  // A catalog file that is no database.
  const auto junk = cat.dir().write("junk.db", std::string(4096, 'x'));
  db::Connection damaged = db::Connection::open(junk, SQLITE_OPEN_READONLY);
  const auto failed = resolve_file_ids(store, damaged, collections::virtual_builtin("Duplicates"));
  EXPECT_EQ(failed.file_ids, (Ids{}));
  EXPECT_EQ(failed.failed, (std::vector<std::string>{"duplicates"}));
}

TEST_F(Resolve, RecentImportsAreTheNewestByCreationTime) {
  // 500 newer files push every fixture file but none of them out.
  cat.conn().execute_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, created_at) "
      "SELECT drive_id, scan_id, '/vol/new-' || i, 'new-' || i, '', 1, 1000 + i "
      "FROM files, n WHERE files.id = 1");
  const Ids recent = resolve(collections::virtual_builtin("Recent Imports"));
  ASSERT_EQ(recent.size(), static_cast<std::size_t>(kRecentLimit));
  // The oldest of the new files (created 1001) is the one left out.
  const Json oldest = cat.conn().scalar("SELECT id FROM files WHERE created_at = 1001");
  EXPECT_EQ(std::count(recent.begin(), recent.end(), oldest.get<std::int64_t>()), 0);
  EXPECT_EQ(std::count(recent.begin(), recent.end(), song), 0);
}

// At the cap "Unsorted" is the first files by id that no static collection holds, and says so.
TEST_F(Resolve, UnsortedAtItsCapIsADefinedSet) {
  cat.conn().execute_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes) "
      "SELECT drive_id, scan_id, '/vol/bulk-' || i, 'bulk-' || i, '', 1 FROM files, n "
      "WHERE files.id = 1");
  make_static("Picks", Json::array({beach_jpg, beach_pdf, city_jpg}));
  const auto r = resolve_file_ids(store, cat.conn(), collections::virtual_builtin("Unsorted"));
  ASSERT_EQ(r.file_ids.size(), static_cast<std::size_t>(kBuiltinLimit));
  EXPECT_EQ(r.capped, (std::vector<std::string>{"unsorted files"}));
  EXPECT_EQ(r.file_ids.front(), dup_a);
  // Ids 1..50010 hold one removed file and three sorted ones: the set ends at id 50004.
  EXPECT_EQ(r.file_ids.back(), 50004);
  EXPECT_TRUE(resolve_file_ids(store, cat.conn(), collections::virtual_builtin("Duplicates"))
                  .capped.empty());
}

// Past its cap the full text keeps its best-ranked files; at the cap nothing is left out.
TEST_F(Resolve, FullTextPastItsCapKeepsTheBestRanked) {
  cat.conn().execute_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes) "
      "SELECT drive_id, scan_id, '/vol/bulk-' || i, 'bulk-' || i, '', 1 FROM files, n "
      "WHERE files.id = 1; "
      "INSERT INTO fts_index (file_id, filename, extracted_text) "
      "SELECT id, filename, 'bulk words' FROM files WHERE path LIKE '/vol/bulk-%'");
  const Json last_plain = cat.conn().scalar("SELECT MAX(id) FROM files");
  const auto at_cap = resolve_file_ids(store, cat.conn(), dynamic("bulk"));
  EXPECT_EQ(at_cap.file_ids.size(), 49999u);
  EXPECT_TRUE(at_cap.capped.empty());

  // Two more: one without the word in its name, so ranked last and left out, and one with it,
  // kept though its id is the highest.
  add("/vol/extra.bin", std::nullopt, "bulk words", 1);
  const auto best = add("/vol/bulk.bin", std::nullopt, "bulk words", 1);
  const auto past = resolve_file_ids(store, cat.conn(), dynamic("bulk"));
  ASSERT_EQ(past.file_ids.size(), static_cast<std::size_t>(kBuiltinLimit));
  EXPECT_EQ(past.capped, (std::vector<std::string>{"full text"}));
  EXPECT_TRUE(std::binary_search(past.file_ids.begin(), past.file_ids.end(), best));
  EXPECT_TRUE(std::binary_search(past.file_ids.begin(), past.file_ids.end(),
                                 last_plain.get<std::int64_t>()));
  EXPECT_FALSE(std::binary_search(past.file_ids.begin(), past.file_ids.end(), best - 1));
}

TEST_F(Resolve, StaticCollectionsGiveTheirOwnCatalogsMembers) {
  const auto picks = make_static("Picks", Json::array({song, text, 999}));
  EXPECT_EQ(resolve(collections::get_collection(store, picks)), (Ids{song, text, 999}));

  // Opened for another catalog, the snapshot names unrelated files: none are applied.
  collections::CollectionStore other =
      collections::open_collections_db(cat.dir() / "collections.db", "catalog-b");
  const auto there = resolve_file_ids(other, cat.conn(), collections::get_collection(other, picks));
  EXPECT_EQ(there.file_ids, (Ids{}));
  EXPECT_TRUE(there.other_catalog);

  NewCollection spec;
  spec.name = "Within";
  spec.filters = Json{{"within_ids", {song}}};
  const auto within = collections::create_collection(store, spec);
  EXPECT_EQ(resolve(collections::get_collection(store, within)), (Ids{song}));
  const auto foreign =
      resolve_file_ids(other, cat.conn(), collections::get_collection(other, within));
  EXPECT_EQ(foreign.file_ids, (Ids{}));
  EXPECT_TRUE(foreign.other_catalog);
}

TEST_F(Resolve, NamesIntersectAndAnUnknownNameMatchesNothing) {
  make_static("Music", Json::array({song, text}));
  make_static("Texts", Json::array({text, beach_pdf}));
  make_static("Photos", Json::array({beach_jpg}));
  auto names = [&](std::vector<std::string> list) {
    return resolve_names_to_ids(store, cat.conn(), list);
  };
  EXPECT_EQ(names({"music", " TEXTS "})->file_ids, (Ids{text}));
  EXPECT_EQ(names({"Music", "Photos"})->file_ids, (Ids{}));
  EXPECT_EQ(names({"Nobody", "Music"})->file_ids, (Ids{}));
  EXPECT_EQ(names({"Music", "Nobody"})->file_ids, (Ids{}));
  EXPECT_FALSE(names({}));
  EXPECT_FALSE(names({" ", ""}));
  EXPECT_EQ(names({"duplicates"})->file_ids, (Ids{dup_a, dup_b}));
  // A stored collection takes the name before the built-in.
  make_static("Duplicates", Json::array({song}));
  EXPECT_EQ(names({"duplicates"})->file_ids, (Ids{song}));
}

}  // namespace
}  // namespace lumatrove::collection_resolution
