// The relationship views over a small catalog, face store and collections store.
#include "lumatrove/graph/relationships.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/util/json.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::graph {
namespace {

using testing::CatalogFixture;
using testing::FileSpec;

// Noon in the middle of a month: no time zone can move these times into another month or year, so
// the year and season counts hold on any machine.
constexpr std::int64_t kDec2021 = 1639483200;  // 2021-12-14 12:00 UTC
constexpr std::int64_t kJan2022 = 1642161600;  // 2022-01-14 12:00 UTC
constexpr std::int64_t kJul2022 = 1657800000;  // 2022-07-14 12:00 UTC

class Relationships : public ::testing::Test {
 protected:
  // The id "cat-A" marks the member rows this store writes. CollectionGraph later adds a row under
  // another id to show that it is ignored.
  Relationships()
      : faces(people::open_faces_db(catalog.dir() / "faces.db")),
        store(collections::open_collections_db(catalog.dir() / "collections.db", "cat-A")) {}

  // Adds a catalog file, with a metadata row if a place or a record is given. The place is the
  // flat text that names are matched against; the record is JSON from which a label can be taken.
  std::int64_t file(std::optional<std::string> place = {}, std::int64_t mtime = kJul2022,
                    std::optional<std::string> record = {}, const char* status = nullptr) {
    FileSpec spec;
    spec.modified_at = mtime;
    if (status) spec.status = std::string(status);
    const std::int64_t id = catalog.add_file(spec);
    if (place || record) {
      catalog.add_meta(id, {{"gps_location", place ? Json(*place) : Json(nullptr)}});
      if (record) {
        // The update needs the row that add_meta has just made; without it, it would change
        // nothing and raise no error.
        catalog.conn().execute("UPDATE file_metadata SET location_place = ? WHERE file_id = ?",
                               {*record, id});
        catalog.conn().commit();
      }
    }
    return id;
  }
  std::int64_t person(const std::optional<std::string>& name = {}) {
    return people::create_cluster(faces, name);
  }
  // The file id need not exist in the catalog, which FrequentPairs relies on. Without a time, the
  // face adds nothing to first and last seen.
  void face(std::int64_t cluster, std::int64_t file_id, std::optional<std::int64_t> at = {}) {
    people::NewFaceInstance f;
    f.cluster_id = cluster;
    f.file_id = file_id;
    f.appeared_at = at;
    people::add_face_instance(faces, f);
  }
  std::int64_t static_collection(const std::string& name, const std::vector<std::int64_t>& ids) {
    collections::NewCollection spec;
    spec.name = name;
    spec.kind = collections::kKindStatic;
    spec.file_ids = ids;
    return collections::create_collection(store, spec);
  }

  // Declared first because both databases below live in its folder. They are closed before it is
  // destroyed.
  CatalogFixture catalog;
  db::Connection faces;
  collections::CollectionStore store;
};

TEST_F(Relationships, APlaceNameMatchesWholeLeadingWordsInAnyScriptsCase) {
  const auto paris = file("Paris France FR");
  // Extra spaces in the stored text must not matter: it matches "paris", but not "paris france",
  // since its second word differs.
  const auto paris2 = file("  paris   Île-de-France FR ");
  // Shares its first five letters with "paris" but not a whole word, so a plain prefix comparison
  // would wrongly include it.
  file("Parisot France FR");
  file("Paris France FR", kJul2022, {}, "removed");
  // SQLite's own lower() and LIKE fold ASCII letters alone, so matching "århus" to this text needs
  // case folding beyond them.
  const auto aarhus = file("Århus Denmark DK");
  const auto evora = file("Évora Portugal PT");
  const auto ile = file("Île de Ré France FR");
  const auto bare = file("Paris");  // equal to the name

  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"paris", {paris, paris2, bare}},
      {"  PARIS   france ", {paris}},
      {"århus", {aarhus}},
      {"ÅRHUS DENMARK", {aarhus}},
      {"évora", {evora}},
      {"île", {ile}},
      {"pari", {}},
      {"   ", {}},
  };
  for (const auto& [name, ids] : cases) {
    EXPECT_EQ(location_file_ids(catalog.conn(), name), ids) << name;
  }
  // A blank name gives no view at all. A name that matches nothing still gives one, as the
  // "nowhere at all" case in the next test shows.
  EXPECT_FALSE(location_relationships(" \t ", catalog.conn()));
  EXPECT_TRUE(location_years(catalog.conn(), "").empty());
}

TEST_F(Relationships, PlaceLabelsComeFromThePlaceRecord) {
  const std::string ny = R"({"locality": "New York", "country": "US"})";
  const auto a = file("New York NY US", kJul2022, ny);
  const auto b = file("New York NY US", kDec2021, ny);
  // The two San towns begin with the same word. Labels cut from the first word of the text would
  // both read "San", so the record has to supply them.
  const auto sf = file("San Francisco CA US", kJul2022, R"({"locality": "San Francisco"})");
  const auto sd = file("San Diego CA US", kJul2022, R"({"locality": "San Diego"})");
  const auto plain = file("Lyon France FR");

  const auto place = location_relationships("new york", catalog.conn());
  ASSERT_TRUE(place);
  EXPECT_EQ(place->location, "new york");
  EXPECT_EQ(place->label, "New York");
  EXPECT_EQ(place->photo_count, 2);
  ASSERT_EQ(place->years.size(), 2u);
  // Years run upwards, although the 2022 file was added before the 2021 one.
  EXPECT_EQ(place->years[0].year, "2021");
  EXPECT_EQ(place->years[1].year, "2022");
  EXPECT_TRUE(place->people.empty());  // no face store given
  // This file has no place record, so the label falls back to the first word of its place text.
  EXPECT_EQ(location_relationships("lyon", catalog.conn())->label, "Lyon");
  // With no file to take a label from, the first word of the name as asked is used.
  EXPECT_EQ(location_relationships("nowhere at all", catalog.conn())->label, "nowhere");

  // Places of a file set: each town apart, each with its own label.
  const std::int64_t c = static_collection("Trips", {a, b, sf, sd, plain});
  const auto locations = collection_locations(store, catalog.conn(), c);
  // Five files, four places: the two New York files share one entry, which leads with a count of
  // 2.
  ASSERT_EQ(locations.size(), 4u);
  EXPECT_EQ(locations[0].location, "New York NY US");
  EXPECT_EQ(locations[0].label, "New York");
  EXPECT_EQ(locations[0].count, 2);
  std::set<std::string> labels;
  // Collected into a set because the other three places tie at one file each, and their order is
  // not what is tested.
  for (const auto& l : locations) labels.insert(l.label);
  EXPECT_EQ(labels, (std::set<std::string>{"New York", "San Francisco", "San Diego", "Lyon"}));
}

TEST_F(Relationships, PersonGraph) {
  const auto ana = person("  Ana ");
  // A cluster without a name is displayed by its id, here the second one created, as "Unknown #2".
  const auto ben = person();
  const auto cleo = person("Cleo");
  std::vector<std::int64_t> files;
  for (int i = 0; i < 5; ++i) files.push_back(file("Paris France FR", kJul2022));
  // Three files in December, two in January: one winter of five.
  for (int i = 0; i < 3; ++i) face(ana, files[i], kDec2021 + i);
  for (int i = 3; i < 5; ++i) face(ana, files[i], kJan2022 + i);
  face(ana, files[0], kDec2021);  // a second face in one photo counts once
  // These faces carry no times, so first and last seen together must come from Ana's faces in the
  // shared photos.
  face(ben, files[0]);
  face(ben, files[1]);
  face(ben, files[4]);
  face(cleo, files[2]);
  const std::int64_t trip = static_collection("Trip", {files[0], files[1]});

  const auto graph = person_relationships(ana, faces, &catalog.conn(), &store);
  ASSERT_TRUE(graph);
  const Row json = graph->to_json();
  EXPECT_EQ(json["name"], "Ana");
  EXPECT_EQ(json["display_name"], "Ana");
  EXPECT_EQ(json["image_count"], 5);
  ASSERT_EQ(graph->people.size(), 2u);
  EXPECT_EQ(graph->people[0].cluster_id, ben);
  EXPECT_EQ(graph->people[0].display_name, "Unknown #2");
  // Ben shares files 0, 1 and 4 with Ana. Her earliest time among them is December + 0 and her
  // latest January + 4.
  EXPECT_EQ(graph->people[0].shared_photos, 3);
  EXPECT_EQ(graph->people[0].first_seen_together, kDec2021);
  EXPECT_EQ(graph->people[0].last_seen_together, kJan2022 + 4);
  EXPECT_EQ(graph->people[0].strength, "Very Strong");
  // Strength is graded against the largest count in the list, not on a fixed scale: Ben's 3 of 3
  // is "Very Strong", and Cleo's 1 of 3 is "Strong".
  EXPECT_EQ(graph->people[1].strength, "Strong");  // 1 of 3
  // December and January fall in different calendar years but fold into one winter, while the
  // years list keeps them apart.
  ASSERT_EQ(graph->seasons.size(), 1u);
  EXPECT_EQ(json["seasons"][0], (Json{{"season", "Winter"}, {"count", 5}, {"strength", "Very Strong"}}));
  ASSERT_EQ(graph->years.size(), 2u);
  ASSERT_EQ(graph->locations.size(), 1u);
  EXPECT_EQ(graph->locations[0].count, 5);
  EXPECT_EQ(graph->locations[0].label, "Paris");
  ASSERT_EQ(graph->collections.size(), 1u);
  EXPECT_EQ(json["collections"][0],
            (Json{{"collection_id", trip}, {"name", "Trip"}, {"shared_photos", 2},
                  {"strength", "Very Strong"}}));
  // Compares the order of the keys as well as their names, so a reordered answer fails here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cluster_id", "name", "display_name", "image_count",
                                            "people", "years", "seasons", "locations",
                                            "collections"}));

  // Without the optional stores, and with a limit.
  const auto bare = person_relationships(ana, faces, nullptr, nullptr, 1);
  EXPECT_TRUE(bare->locations.empty());
  EXPECT_TRUE(bare->collections.empty());
  EXPECT_EQ(bare->people.size(), 1u);
  EXPECT_FALSE(person_relationships(9999, faces));
}

TEST_F(Relationships, FrequentPairsAreGradedAgainstTheLargest) {
  EXPECT_TRUE(frequent_pairs(faces).empty());
  const auto a = person("A");
  const auto b = person("B");
  const auto c = person("C");
  const auto d = person("D");
  const auto e = person("E");
  int next = 0;
  // Puts two people into n new files, with ids that are never reused so that counts cannot mix
  // between pairs. The second person's face is added first, so the order of the rows does not
  // follow the order of the arguments.
  auto together = [&](std::int64_t x, std::int64_t y, int n) {
    for (int i = 0; i < n; ++i) {
      const std::int64_t f = 1000 + next++;
      face(y, f);
      face(x, f);
    }
  };
  // Against the largest count of 10, these four come to 1.0, 0.7, 0.4 and 0.1, which the grades
  // below follow.
  together(b, a, 10);
  together(c, a, 7);
  together(d, c, 4);
  together(e, d, 1);
  // With foreign keys on, the delete could be refused or take the face rows with it. Switched off,
  // it leaves faces whose cluster no longer exists.
  faces.execute("PRAGMA foreign_keys = OFF");
  faces.execute("DELETE FROM face_clusters WHERE id = ?", {e});
  faces.commit();

  const auto pairs = frequent_pairs(faces);
  ASSERT_EQ(pairs.size(), 4u);
  // The calls named B before A, yet the smaller id is reported first, so a pair has one form
  // whichever way it is met.
  EXPECT_EQ(pairs[0].to_json(), (Json{{"a_id", a}, {"a_name", "A"}, {"b_id", b}, {"b_name", "B"},
                                      {"shared_photos", 10}, {"strength", "Very Strong"}}));
  EXPECT_EQ(pairs[1].strength, "Very Strong");
  EXPECT_EQ(pairs[2].a_id, c);
  EXPECT_EQ(pairs[2].strength, "Strong");
  EXPECT_EQ(pairs[3].strength, "Moderate");
  EXPECT_EQ(pairs[3].b_name, "");  // its cluster is gone
  EXPECT_EQ(frequent_pairs(faces, 2).size(), 2u);
}

TEST_F(Relationships, CollectionGraph) {
  const auto f1 = file("Oslo Norway NO", kDec2021);
  const auto f2 = file("Oslo Norway NO", kJan2022);
  const auto f3 = file("Oslo Norway NO", kJul2022, {}, "removed");
  const auto f4 = file({}, kJul2022);
  const auto f5 = file({}, kJul2022);
  const std::int64_t a = static_collection("A", {f1, f2, f3});
  // The last id belongs to no catalog file. It still counts as a member, as B's Jaccard value
  // below shows.
  const std::int64_t b = static_collection("B", {f1, f4, f5, f5 + 100});
  const std::int64_t c = static_collection("C", {f1, f2});
  // Member rows of another catalog never count.
  store.conn().execute(
      "INSERT INTO collection_members (collection_id, catalog_id, file_id, added_at) VALUES "
      "(?, 'cat-B', ?, '')",
      {b, f2});
  store.conn().commit();
  const auto who = person("Kari");
  face(who, f1);
  face(who, f2);

  const auto graph = collection_relationships(a, store, &catalog.conn(), &faces);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->kind, "static");
  // The removed file is still a member, so it counts here although the years below leave it out.
  EXPECT_EQ(graph->member_count, 3);
  ASSERT_EQ(graph->overlaps.size(), 2u);
  // C shares 2 of its 2 with A's 3; B shares 1 of its 4.
  EXPECT_EQ(graph->overlaps[0].collection_id, c);
  // Jaccard divides the shared files by the union: 2 / (3 + 2 - 2) = 0.6667, rounded to four
  // places.
  EXPECT_DOUBLE_EQ(graph->overlaps[0].jaccard, 0.6667);
  EXPECT_DOUBLE_EQ(graph->overlaps[0].overlap, 1.0);
  EXPECT_EQ(graph->overlaps[1].collection_id, b);
  EXPECT_DOUBLE_EQ(graph->overlaps[1].jaccard, 0.1667);
  // Overlap divides by the smaller set: 1 of A's 3 files is 0.3333. The Jaccard value for B is 1 /
  // (3 + 4 - 1) = 0.1667.
  EXPECT_DOUBLE_EQ(graph->overlaps[1].overlap, 0.3333);
  EXPECT_EQ(graph->overlaps[1].strength, "Strong");
  ASSERT_EQ(graph->people.size(), 1u);
  EXPECT_EQ(graph->people[0].count, 2);
  ASSERT_EQ(graph->locations.size(), 1u);
  EXPECT_EQ(graph->locations[0].count, 3);  // metadata rows alone, whatever the status
  ASSERT_EQ(graph->years.size(), 2u);        // the removed July file is left out
  EXPECT_EQ(graph->years[0].to_json(), (Json{{"year", "2021"}, {"count", 1}}));
  ASSERT_EQ(graph->seasons.size(), 1u);
  // December and January give one winter of 2. The July file would have added a summer had it not
  // been removed.
  EXPECT_EQ(graph->seasons[0].count, 2);

  // No kind is set, and the collection comes out as dynamic. Its members come from a query and are
  // not stored, so the count is null, meaning unknown, and not 0.
  collections::NewCollection dynamic;
  dynamic.name = "Live";
  dynamic.query = "beach";
  const std::int64_t live = collections::create_collection(store, dynamic);
  const Row json = collection_relationships(live, store, &catalog.conn(), &faces)->to_json();
  EXPECT_EQ(json["kind"], "dynamic");
  EXPECT_TRUE(json["member_count"].is_null());
  for (const char* key : {"overlaps", "people", "locations", "years", "seasons"}) {
    // The sections are present as empty arrays, so a reader of the JSON need not test for missing
    // keys.
    EXPECT_EQ(json[key], Json::array()) << key;
  }
  EXPECT_FALSE(collection_relationships(9999, store));
}

TEST_F(Relationships, SetsLargerThanOneChunkAreSummed) {
  const auto who = person("Many");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 2000; ++i) {
    ids.push_back(file(i < 1900 ? "Rome Italy IT" : "Milan Italy IT"));
  }
  for (const auto id : ids) {
    // Writes the rows straight into the table, with a single commit for all 2000.
    faces.execute(
        "INSERT INTO face_instances (cluster_id, file_id, created_at) VALUES (?, ?, '')",
        {who, id});
  }
  faces.commit();
  const std::int64_t all = static_collection("All", ids);

  const auto rome = location_relationships("rome", catalog.conn(), &faces, &store);
  EXPECT_EQ(rome->photo_count, 1900);
  // One entry for the person, not one per chunk: partial counts have to be added up by key before
  // the list is built.
  ASSERT_EQ(rome->people.size(), 1u);
  EXPECT_EQ(rome->people[0].count, 1900);
  ASSERT_EQ(rome->collections.size(), 1u);
  // The collection holds 2000 files, but the 100 from Milan are not shared with this place.
  EXPECT_EQ(rome->collections[0].shared_photos, 1900);
  const auto places = collection_locations(store, catalog.conn(), all);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].count, 1900);
  EXPECT_EQ(places[1].count, 100);
  // 100 of 1900 is about 0.05, low enough for the grade "Weak".
  EXPECT_EQ(places[1].strength, "Weak");
  EXPECT_EQ(collection_years(store, catalog.conn(), all)[0].count, 2000);
}

TEST_F(Relationships, SimilarityView) {
  auto& conn = catalog.conn();
  // Id, member count and size in bytes. Group 3 has a single member and so is no duplicate: four
  // groups go in and three come out.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> groups = {
      {1, 2, 200}, {2, 5, 500}, {3, 1, 10}, {4, 5, 50}};
  for (const auto& [id, members, size] : groups) {
    conn.execute(
        "INSERT INTO duplicate_groups (id, blake3, group_type, member_count, total_size_bytes,"
        " created_at, updated_at) VALUES (?, ?, 'exact', ?, ?, 0, 0)",
        {id, "h" + std::to_string(id), members, size});
  }
  for (const auto& [id, count] : std::vector<std::pair<int, int>>{{1, 3}, {2, 30}, {3, 30}}) {
    conn.execute(
        "INSERT INTO timeline_events (id, title, start_date, file_count, confidence, created_at,"
        " updated_at) VALUES (?, ?, '2022-07-01', ?, 'high', '', '')",
        {id, "Event " + std::to_string(id), count});
  }
  conn.commit();

  const Row json = similarity_relationships(conn).to_json();
  ASSERT_EQ(json["near_duplicate_clusters"].size(), 3u);
  EXPECT_EQ(json["near_duplicate_clusters"][0]["group_id"], 2);
  // Groups 2 and 4 tie at five members; group 2, with the larger size and the lower id, comes
  // first.
  EXPECT_EQ(json["near_duplicate_clusters"][1]["group_id"], 4);
  // Graded against the largest group: 2 of 5 members is 0.4, "Strong".
  EXPECT_EQ(json["near_duplicate_clusters"][2],
            (Json{{"group_id", 1}, {"group_type", "exact"}, {"member_count", 2},
                  {"total_size_bytes", 200}, {"strength", "Strong"}}));
  ASSERT_EQ(json["event_clusters"].size(), 3u);
  EXPECT_EQ(json["event_clusters"][0],
            (Json{{"event_id", 2}, {"title", "Event 2"}, {"start_date", "2022-07-01"},
                  {"end_date", nullptr}, {"file_count", 30}, {"confidence", "high"},
                  {"strength", "Very Strong"}}));
  // Event 1 has 3 files against the largest event's 30, a ratio of 0.1.
  EXPECT_EQ(json["event_clusters"][2]["strength"], "Moderate");
  EXPECT_EQ(json["visually_similar_clusters"], Json::array());
  // The empty list above means that this view is not available, not that nothing similar was
  // found; the flag and the note tell the caller so.
  EXPECT_EQ(json["visually_similar_available"], false);
  EXPECT_EQ(json["note"], kVisuallySimilarNote);
  EXPECT_EQ(similarity_relationships(conn, 1).to_json()["event_clusters"].size(), 1u);
}

TEST(RelationshipSeasons, MonthsFoldIntoSeasonsInTheOrderMet) {
  // Pairs of month and count. March and April give 2 + 2 = 4, July gives 4, December and January
  // give 1 + 1 = 2. Month 13 is skipped; wrapped round to January it would have put winter first
  // with 11.
  const auto seasons = seasons_of_months({{3, 2}, {7, 4}, {12, 1}, {1, 1}, {13, 9}, {4, 2}});
  ASSERT_EQ(seasons.size(), 3u);
  EXPECT_EQ(seasons[0].season, "Spring");  // 4, met before Summer's 4
  EXPECT_EQ(seasons[1].season, "Summer");
  EXPECT_EQ(seasons[2].season, "Winter");
  EXPECT_EQ(seasons[2].count, 2);
  // 2 against the largest count of 4 is 0.5.
  EXPECT_EQ(seasons[2].strength, "Strong");
}

}  // namespace
}  // namespace lumatrove::graph
