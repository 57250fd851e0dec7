// The person: term in the unified and the full-text search: it restricts the search to the files
// of the named people, and its reason is given only where it restricted.
#include <algorithm>

#include <gtest/gtest.h>

#include "lumatrove/people/face_store.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveServer;

// The reasons of one result's why payload.
std::vector<std::string> reasons_of(const Json& row) {
  std::vector<std::string> out;
  for (const auto& r : row["why"]["reasons"]) out.push_back(r["reason"].get<std::string>());
  return out;
}

bool has_person_reason(const Json& row) {
  const auto reasons = reasons_of(row);
  return std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) {
    return r.starts_with("Tagged with person");
  });
}

class PersonSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    people::delete_faces_db();
    drive = srv.online_drive();
  }
  void TearDown() override { people::delete_faces_db(); }

  std::int64_t doc(const std::string& name, const std::string& text) {
    testing::FileSpec spec;
    spec.drive_id = drive;
    spec.path = "/vol/p/" + name;
    spec.mime_type = "image/jpeg";
    const std::int64_t id = srv.catalog.add_file(spec);
    srv.catalog.add_fts(id, text);
    return id;
  }
  // A person named `name` seen in `files`, in a store bound to this catalog.
  void person(const std::string& name, const std::vector<std::int64_t>& files) {
    auto conn = people::open_faces_db();
    people::bind_store_to_catalog(conn, people::catalog_identity_of(srv.catalog.db_path()));
    const auto cluster = people::create_cluster(conn, name, "m");
    for (const auto id : files) people::add_face_instance(conn, {.cluster_id = cluster, .file_id = id});
  }
  std::vector<std::int64_t> ids(const Json& page) {
    auto out = testing::result_ids(page);
    std::sort(out.begin(), out.end());
    return out;
  }

  ArchiveServer srv;
  std::int64_t drive = 0;
};

TEST_F(PersonSearch, ThePersonTermRestrictsTheUnifiedSearchAndGivesItsReasonThere) {
  const auto a = doc("a.jpg", "quick fox");
  const auto b = doc("b.jpg", "slow fox");
  const auto c = doc("c.jpg", "quick hare");
  person("Alice", {a, b});

  Json page = srv.ok("/unified-search?q=person%3Aalice%20quick");
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{a}));
  ASSERT_EQ(page["results"].size(), 1u);
  EXPECT_TRUE(has_person_reason(page["results"][0]));

  page = srv.ok("/unified-search?q=person%3Aalice");
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{a, b}));
  for (const auto& row : page["results"]) EXPECT_TRUE(has_person_reason(row));

  // Nobody of that name: nothing at all, not an unrestricted search.
  EXPECT_EQ(srv.ok("/unified-search?q=person%3Azoe")["count"], 0);
  EXPECT_EQ(srv.ok("/unified-search?q=person%3Azoe%20quick")["count"], 0);

  // Full-text search: the same restriction.
  EXPECT_EQ(ids(srv.ok("/search?q=person%3Aalice%20fox")), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(ids(srv.ok("/search?q=person%3A%22Unknown%20%2399%22%20fox")), std::vector<std::int64_t>{});
  (void)c;
}

TEST_F(PersonSearch, WithoutAReadableStoreTheTermIsSearchedAsWordsAndClaimsNothing) {
  const auto a = doc("a.jpg", "quick alice");
  const auto b = doc("b.jpg", "quick fox");
  fs::create_directories(people::resolve_faces_db_path());  // a folder where the store should be
  const Json page = srv.ok("/unified-search?q=person%3Aalice%20quick");
  fs::remove_all(people::resolve_faces_db_path());
  ASSERT_GE(page["results"].size(), 1u);
  for (const auto& row : page["results"]) {
    EXPECT_FALSE(has_person_reason(row)) << row["file_id"];
  }
  (void)a;
  (void)b;
}

TEST_F(PersonSearch, FacesOfAnotherCatalogRestrictNothing) {
  const auto a = doc("a.jpg", "quick alice");
  const auto b = doc("b.jpg", "quick fox");
  {
    auto conn = people::open_faces_db();
    people::bind_store_to_catalog(conn, "/elsewhere/catalog.db");
    const auto cluster = people::create_cluster(conn, "Alice", "m");
    people::add_face_instance(conn, {.cluster_id = cluster, .file_id = b});
  }
  // Searched as words: a, which says "alice", is found; b is not restricted to by the faces.
  const Json page = srv.ok("/unified-search?q=person%3Aalice%20quick");
  EXPECT_EQ(page["query"], "person:alice quick");
  bool found_a = false;
  for (const auto& row : page["results"]) {
    EXPECT_FALSE(has_person_reason(row)) << row["file_id"];
    found_a = found_a || row["file_id"] == a;
  }
  EXPECT_TRUE(found_a);
}

}  // namespace
}  // namespace lumatrove::server
