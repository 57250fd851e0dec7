// The event: term of the unified and the full-text search: it narrows the results to the files
// of the events whose title matches each name, lists them alone without free text, and gives the
// event reason to the results it let through.
#include <gtest/gtest.h>

#include <algorithm>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/people/face_store.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;

constexpr std::int64_t kJune2026 = 1780272000;  // 2026-06-01T00:00:00Z
// Exactly 365 days before kJune2026, so the two groups of files form two separate events.
constexpr std::int64_t kJune2025 = 1748736000;

struct FreshStores {
  // Clears the stores that earlier tests in this process may have left, since a named collection
  // can change an event's title and a person its signals.
  FreshStores() {
    db::delete_sidecar_store(collections::resolve_collections_db_path());
    people::delete_faces_db();
  }
};

class EventTerms : public ::testing::Test {
 protected:
  // drive is filled from srv, so srv has to stay declared above it. The files with a place become
  // "Paris 2026"; the others, having none, are titled by their month.
  EventTerms() : drive(srv.online_drive()) {
    for (int i = 0; i < 3; ++i) paris.push_back(file(kJune2026 + i * 3600, "Paris FR"));
    for (int i = 0; i < 3; ++i) june.push_back(file(kJune2025 + i * 3600, std::nullopt));
  }
  std::int64_t file(std::int64_t when, const std::optional<std::string>& place) {
    testing::FileSpec spec;
    spec.drive_id = drive;
    spec.path = srv.files().string() + "/harbour-" + std::to_string(++made) + ".jpg";
    spec.mime_type = "image/jpeg";
    spec.modified_at = when;
    const std::int64_t id = srv.catalog.add_file(spec);
    if (place) srv.catalog.add_meta(id, {{"gps_location", *place}});
    // All six files carry the same text, so "harbour" alone matches both events and only the
    // event: term can tell them apart.
    srv.catalog.add_fts(id, "harbour boats");
    return id;
  }
  // Search results come in rank order, so they are sorted before comparing. paris and june are
  // already ascending, as ids grow with each insert.
  static std::vector<std::int64_t> sorted_ids(const Json& page) {
    std::vector<std::int64_t> ids = testing::result_ids(page);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static bool has_event_reason(const Json& result, const std::string& name) {
    // The reason quotes the name as typed in the query, not the event's title, so callers pass
    // "paris 2026" for the event titled "Paris 2026".
    for (const Json& r : result["why"]["reasons"]) {
      if (r["reason"] == "Part of the event '" + name + "'") return true;
    }
    return false;
  }

  FreshStores fresh;
  ArchiveServer srv;
  std::int64_t drive;
  int made = 0;
  std::vector<std::int64_t> paris, june;
};

TEST_F(EventTerms, TheTermNarrowsBothSearchesToTheEventsFiles) {
  // %3A is a colon and %22 a double quote: harbour event:"paris 2026". The quotes keep the space
  // inside the name, and the reply's query shows that the term was cut from the free text.
  const Json page = srv.ok("/unified-search?q=harbour%20event%3A%22paris%202026%22");
  EXPECT_EQ(page["query"], "harbour");
  EXPECT_EQ(sorted_ids(page), paris);
  for (const Json& r : page["results"]) EXPECT_TRUE(has_event_reason(r, "paris 2026")) << r.dump();

  // A part of a title matches when no title is the name itself.
  EXPECT_EQ(sorted_ids(srv.ok("/search?q=harbour%20event%3AJune")), june);
  EXPECT_EQ(sorted_ids(srv.ok("/search?q=harbour%20event%3A%22PARIS%22")), paris);
}

TEST_F(EventTerms, WithoutFreeTextTheTermListsTheEventAndNamesIntersect) {
  const Json listing = srv.ok("/unified-search?q=event%3AParis");
  // Compared without sorting: the listing runs from the oldest file to the newest.
  EXPECT_EQ(testing::result_ids(listing), paris);
  EXPECT_TRUE(has_event_reason(listing["results"][0], "Paris"));

  // A name that matches no event yields nothing; the filter is not dropped.
  EXPECT_EQ(srv.ok("/unified-search?q=harbour%20event%3Aregatta")["results"].size(), 0u);
  // Both names match an event, but no file belongs to both, so the intersection is empty.
  EXPECT_EQ(srv.ok("/unified-search?q=harbour%20event%3Aparis%20event%3Ajune")["results"].size(),
            0u);
  EXPECT_EQ(srv.ok("/search?q=harbour%20event%3Aregatta")["results"].size(), 0u);
}

TEST_F(EventTerms, AnEventTermBesideACollectionTermIntersectsBoth) {
  // The collection takes one file from each event. Either term alone would let through more than
  // the single file expected below.
  const auto made_collection = testing::post(
      srv.port(), "/collections",
      R"({"name": "Picks", "kind": "static", "file_ids": [)" + std::to_string(paris[0]) + ", " +
          std::to_string(june[0]) + "]}");
  ASSERT_EQ(made_collection.status, 201) << made_collection.body;
  const Json page = srv.ok("/unified-search?q=harbour%20collection%3APicks%20event%3AParis");
  EXPECT_EQ(testing::result_ids(page), (std::vector<std::int64_t>{paris[0]}));
}

}  // namespace
}  // namespace lumatrove::server
