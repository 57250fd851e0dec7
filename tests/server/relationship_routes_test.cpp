// The relationship routes through a running server: refusals, limits, the place, person,
// collection, pair and similarity answers, and a face store made for another catalog.
#include <gtest/gtest.h>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/server/services/user_store_service.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;
using testing::HttpReply;

// Fixture for the relationship routes. The helpers fill the three sources the answers are drawn
// from: place metadata in the catalog, people in the face store and collections in their own
// store. The ids returned by photo() tie them together, since faces and static collections refer
// to files by those ids.
class RelationshipRoutes : public ::testing::Test {
 protected:
  // srv is a member, so it is already constructed when this body deletes the stores; each test
  // then creates afresh whatever stores it needs.
  RelationshipRoutes() {
    // The stores live in the sandbox's home, which the tests of one process share.
    people::delete_faces_db();
    // Collections are deleted only here, not in the destructor, so a test's collections remain
    // until the next fixture is built.
    db::delete_sidecar_store(collections::resolve_collections_db_path());
  }
  ~RelationshipRoutes() override { people::delete_faces_db(); }

  std::int64_t photo(const std::string& place) {
    const std::int64_t id = srv.catalog.add_file();
    srv.catalog.add_meta(id, {{"gps_location", place}});
    return id;
  }
  // Binds the face store to the catalog under test. Without a matching binding the person and pair
  // routes answer 500, as the test of another catalog's store shows.
  db::Connection faces() {
    db::Connection conn = people::open_faces_db();
    people::bind_store_to_catalog(conn, people::catalog_identity_of(srv.catalog.db_path()));
    return conn;
  }
  collections::CollectionStore store() {
    return collections::open_collections_db(collections::resolve_collections_db_path(),
                                            catalog_identity(srv.catalog.db_path().string()));
  }
  // Sets only the cluster and the file: two people are related here purely by having faces in the
  // same file.
  static void face(db::Connection& conn, std::int64_t cluster, std::int64_t file_id) {
    people::NewFaceInstance f;
    f.cluster_id = cluster;
    f.file_id = file_id;
    people::add_face_instance(conn, f);
  }
  void expect_error(const std::string& target, long status, const std::string& message) {
    const HttpReply reply = testing::get(srv.port(), target);
    EXPECT_EQ(reply.status, status) << target << " " << reply.body;
    EXPECT_EQ(reply.json()["error"], message) << target;
  }

  ArchiveServer srv;
};

TEST_F(RelationshipRoutes, RefusalsAndMissingSubjects) {
  // A malformed id is a 400 and a well-formed unknown one a 404. "1x" is refused although it
  // starts with a digit, and "%20%20" decodes to two spaces, which count as no name.
  const std::vector<std::tuple<std::string, long, std::string>> cases = {
      {"/relationships/person/abc", 400, "Invalid person id."},
      {"/relationships/person/", 400, "Invalid person id."},
      {"/relationships/collection/1x", 400, "Invalid collection id."},
      {"/relationships/location", 400, "Missing location name."},
      {"/relationships/location?name=%20%20", 400, "Missing location name."},
      {"/relationships/person/999", 404, "Person not found."},
      {"/relationships/collection/999", 404, "Collection not found."},
  };
  for (const auto& [target, status, message] : cases) expect_error(target, status, message);

  // No faces at all: no pairs.
  const Json pairs = srv.ok("/relationships/people");
  EXPECT_EQ(pairs, (Json{{"pairs", Json::array()}, {"count", 0}}));
  // A place without files.
  const Json nowhere = srv.ok("/relationships/location?name=Atlantis");
  // Unlike an unknown person or collection id, an unknown place is no error: the name comes back
  // with a zero count and empty lists.
  EXPECT_EQ(nowhere["location"], "Atlantis");
  EXPECT_EQ(nowhere["photo_count"], 0);
  EXPECT_EQ(nowhere["years"], Json::array());
}

TEST_F(RelationshipRoutes, PlaceAndPersonGraphs) {
  const auto a = photo("Paris France FR");
  const auto b = photo("Paris France FR");
  // "Parisot" begins with "Paris" but must not match it, which is why the place below counts 2
  // photos and not 3.
  photo("Parisot France FR");
  auto conn = faces();
  const auto ana = people::create_cluster(conn, std::string("Ana"));
  // Created without a name, as the second cluster of a fresh store, so the answers call it
  // "Unknown #2".
  const auto ben = people::create_cluster(conn);
  // Ana is in both photos and Ben only in b. That gives Ana a count of 2 and the pair one shared
  // photo.
  face(conn, ana, a);
  face(conn, ana, b);
  face(conn, ben, b);
  auto st = store();
  collections::NewCollection spec;
  spec.name = "Trip";
  spec.kind = collections::kKindStatic;
  spec.file_ids = Json::array({a});
  const auto trip = collections::create_collection(st, spec);

  // The spaces around the name are trimmed before matching, and the trimmed form is what comes
  // back.
  const Json place = srv.ok("/relationships/location?name=%20Paris%20");
  EXPECT_EQ(place["location"], "Paris");
  EXPECT_EQ(place["label"], "Paris");
  EXPECT_EQ(place["photo_count"], 2);
  ASSERT_EQ(place["people"].size(), 2u);
  EXPECT_EQ(place["people"][0], (Json{{"cluster_id", ana}, {"display_name", "Ana"}, {"count", 2},
                                      {"strength", "Very Strong"}}));
  ASSERT_EQ(place["collections"].size(), 1u);
  EXPECT_EQ(place["collections"][0]["collection_id"], trip);

  const Json person = srv.ok("/relationships/person/" + std::to_string(ana));
  EXPECT_EQ(person["image_count"], 2);
  // The person asked about is left out of her own list, so only Ben remains.
  ASSERT_EQ(person["people"].size(), 1u);
  EXPECT_EQ(person["people"][0]["display_name"], "Unknown #2");
  EXPECT_EQ(person["locations"][0]["count"], 2);
  EXPECT_EQ(person["collections"][0]["name"], "Trip");

  const Json pairs = srv.ok("/relationships/people");
  // A pair is listed once, not once in each direction. Its single shared photo still rates "Very
  // Strong", so that label needs no large count.
  EXPECT_EQ(pairs["count"], 1);
  EXPECT_EQ(pairs["pairs"][0], (Json{{"a_id", ana}, {"a_name", "Ana"}, {"b_id", ben},
                                     {"b_name", "Unknown #2"}, {"shared_photos", 1},
                                     {"strength", "Very Strong"}}));

  const Json collection = srv.ok("/relationships/collection/" + std::to_string(trip));
  EXPECT_EQ(collection["member_count"], 1);
  EXPECT_EQ(collection["people"].size(), 1u);  // only Ana is in its one file
  // Defined by a query instead of a file list. Two photos lie in Paris, yet the route gives no
  // relations for it.
  collections::NewCollection live;
  live.name = "Live";
  live.query = "paris";
  const Json dynamic = srv.ok("/relationships/collection/" +
                              std::to_string(collections::create_collection(st, live)));
  // Null rather than 0 keeps an uncounted membership apart from an empty collection.
  EXPECT_TRUE(dynamic["member_count"].is_null());
  for (const char* key : {"overlaps", "people", "locations", "years", "seasons"}) {
    EXPECT_EQ(dynamic[key], Json::array()) << key;
  }
}

TEST_F(RelationshipRoutes, AFaceStoreOfAnotherCatalogIsNeverApplied) {
  const auto a = photo("Oslo Norway NO");
  db::Connection conn = people::open_faces_db();
  people::bind_store_to_catalog(conn, "/elsewhere/other-catalog.db");
  const auto who = people::create_cluster(conn, std::string("Kari"));
  // The face carries a file id that does exist in this catalog, so it would show up if the store
  // were applied.
  face(conn, who, a);
  // A second person in the same photo gives the pair route something it could wrongly return.
  face(conn, people::create_cluster(conn), a);

  expect_error("/relationships/person/" + std::to_string(who), 500,
               "People database unavailable.");
  expect_error("/relationships/people", 500, "People database unavailable.");
  // The place comes from the catalog's metadata, so this route still answers and only its people
  // are empty. Lower-case "oslo" matches "Oslo".
  const Json place = srv.ok("/relationships/location?name=oslo");
  EXPECT_EQ(place["photo_count"], 1);
  EXPECT_EQ(place["people"], Json::array());
}

TEST_F(RelationshipRoutes, LimitsAndTheSimilarityView) {
  auto& catalog = srv.catalog.conn();
  // One group more than the cap of 500, so that "?limit=501" returning 500 shows the clamp and not
  // the end of the rows.
  for (int i = 1; i <= 501; ++i) {
    catalog.execute(
        "INSERT INTO duplicate_groups (blake3, group_type, member_count, total_size_bytes,"
        " created_at, updated_at) VALUES (?, 'exact', ?, 0, 0, 0)",
        {"h" + std::to_string(i), 2 + i % 7});
  }
  catalog.commit();
  // Whole numbers are clamped to 1 through 500; text, fractions and an empty value fall back to
  // the default of 50.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 50}, {"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=501", 500},
      {"?limit=7", 7}, {"?limit=abc", 50}, {"?limit=2.5", 50}, {"?limit=", 50},
  };
  for (const auto& [query, size] : cases) {
    const Json similar = srv.ok("/relationships/similar" + query);
    EXPECT_EQ(similar["near_duplicate_clusters"].size(), size) << query;
  }
  const Json similar = srv.ok("/relationships/similar?limit=3");
  std::vector<std::string> keys;
  for (const auto& [key, value] : similar.items()) keys.push_back(key);
  // The order of the keys is checked too: sorted by name, "event_clusters" would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"near_duplicate_clusters", "event_clusters",
                                            "visually_similar_clusters",
                                            "visually_similar_available", "note"}));
  // Sizes run from 2 to 8 (i = 6 gives 2 + 6 = 8). The first row inserted has 3 and the last 6, so
  // an 8 in front means the largest groups lead.
  EXPECT_EQ(similar["near_duplicate_clusters"][0]["member_count"], 8);
  EXPECT_EQ(similar["visually_similar_available"], false);
  EXPECT_EQ(similar["note"],
            "Visually-similar clustering becomes available once an embedding similarity pass has "
            "run; near-duplicate and event clusters use metadata already present.");
}

}  // namespace
}  // namespace lumatrove::server
