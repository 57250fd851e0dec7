// The collection: term of the unified and the full-text search: it narrows the results to the
// named collections' files, lists them alone without free text, and is searched as words (with no
// collection reason) only when the collections store cannot be read.
#include <gtest/gtest.h>

#include <fstream>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/feedback/feedback_store.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;

// The user's stores live in the home folder, which the tests of one process share: each test
// starts without them.
struct FreshUserStores {
  FreshUserStores() {
    db::delete_sidecar_store(collections::resolve_collections_db_path());
    db::delete_sidecar_store(feedback::resolve_feedback_db_path());
  }
};

class CollectionTerms : public ::testing::Test {
 protected:
  FreshUserStores fresh_stores;
  CollectionTerms() : drive(srv.online_drive()) {
    a = file("harbour-one.jpg", "harbour boats");
    b = file("harbour-two.jpg", "harbour night");
    c = file("harbour-three.jpg", "harbour fog");
    const testing::HttpReply made = testing::post(
        srv.port(), "/collections",
        R"({"name": "Trips", "kind": "static", "file_ids": [)" + std::to_string(a) + ", " +
            std::to_string(b) + "]}");
    EXPECT_EQ(made.status, 201) << made.body;
  }
  std::int64_t file(const std::string& name, const std::string& text) {
    testing::FileSpec spec;
    spec.drive_id = drive;
    spec.path = srv.files().string() + "/" + name;
    spec.mime_type = "image/jpeg";
    const std::int64_t id = srv.catalog.add_file(spec);
    srv.catalog.add_fts(id, text);
    return id;
  }
  static std::vector<std::int64_t> sorted_ids(const Json& page) {
    std::vector<std::int64_t> ids = testing::result_ids(page);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static bool has_collection_reason(const Json& result) {
    for (const Json& r : result["why"]["reasons"]) {
      if (r["reason"] == "In collection 'Trips'") return true;
    }
    return false;
  }

  ArchiveServer srv;
  std::int64_t drive;
  std::int64_t a = 0, b = 0, c = 0;
};

TEST_F(CollectionTerms, TheTermNarrowsBothSearchesToTheCollectionsFiles) {
  const Json page = srv.ok("/unified-search?q=harbour%20collection%3ATrips");
  EXPECT_EQ(page["query"], "harbour");
  EXPECT_EQ(sorted_ids(page), (std::vector<std::int64_t>{a, b}));
  for (const Json& r : page["results"]) EXPECT_TRUE(has_collection_reason(r)) << r.dump();

  const Json fulltext = srv.ok("/search?q=harbour%20collection%3Atrips");
  EXPECT_EQ(sorted_ids(fulltext), (std::vector<std::int64_t>{a, b}));
}

TEST_F(CollectionTerms, WithoutFreeTextTheTermListsTheCollectionAndAnUnknownNameNothing) {
  const Json listing = srv.ok("/unified-search?q=collection%3A%22Trips%22");
  EXPECT_EQ(testing::result_ids(listing), (std::vector<std::int64_t>{a, b}));
  EXPECT_TRUE(has_collection_reason(listing["results"][0]));

  EXPECT_EQ(srv.ok("/unified-search?q=harbour%20collection%3ANowhere")["results"].size(), 0u);
  // A virtual built-in is reached by its name.
  EXPECT_EQ(sorted_ids(srv.ok("/unified-search?q=collection%3A%22Recent%20Imports%22")),
            (std::vector<std::int64_t>{a, b, c}));
}

TEST_F(CollectionTerms, AnUnreadableStoreLeavesTheTermAsWordsWithoutItsReason) {
  std::ofstream(collections::resolve_collections_db_path(), std::ios::trunc)
      << std::string(4096, 'x');
  const Json page = srv.ok("/unified-search?q=harbour%20collection%3ATrips");
  EXPECT_EQ(page["query"], "harbour collection:Trips");
  for (const Json& r : page["results"]) EXPECT_FALSE(has_collection_reason(r)) << r.dump();
  EXPECT_EQ(srv.ok("/search?q=harbour%20collection%3ATrips")["results"].size(), 0u);
}

}  // namespace
}  // namespace lumatrove::server
