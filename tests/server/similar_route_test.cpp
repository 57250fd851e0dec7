// GET /search/similar through a running server (seeds, limits, floors, bands, rows, messages) and
// the similar: term of the unified search with stored embeddings.
#include <gtest/gtest.h>

#include "tests/server/archive_server.h"
#include "tests/support/embedding_fixtures.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;
using testing::at_cosine;
using testing::axis_vector;

// 2019-07-14 12:00 UTC.
constexpr std::int64_t kJuly2019 = 1563105600;

// Runs an archive server with one online drive and adds images whose embeddings are picked for
// their cosine to a seed, so the similarities in a reply are known beforehand.
class SimilarRoute : public ::testing::Test {
 protected:
  // drive is initialised from srv, so srv has to be declared before it.
  SimilarRoute() : drive(srv.online_drive()) {}

  // Passing nullopt gives an image that is in the catalog but has no embedding, as the tests for
  // seeds that cannot be used require.
  std::int64_t image(const std::string& name, std::optional<std::vector<float>> embedding) {
    testing::FileSpec spec;
    spec.drive_id = drive;
    spec.path = srv.files().string() + "/" + name;
    spec.mime_type = "image/jpeg";
    spec.modified_at = kJuly2019;
    const std::int64_t id = srv.catalog.add_file(spec);
    // The full-text entry lets the unified search find the image by a word such as "mid"; the
    // similar route itself works from embeddings.
    srv.catalog.add_fts(id);
    if (embedding) testing::store_embedding(srv.catalog.conn(), id, *embedding);
    return id;
  }
  // Keeps the status and raw body, for tests that expect an error; ok is for those that only need
  // the parsed page.
  testing::HttpReply get(const std::string& target) { return testing::get(srv.port(), target); }
  Json ok(const std::string& target) { return srv.ok(target); }
  static std::vector<std::int64_t> ids(const Json& page) { return testing::result_ids(page); }
  static std::vector<std::string> keys(const Json& object) { return testing::object_keys(object); }
  static std::string id_text(std::int64_t id) { return std::to_string(id); }

  ArchiveServer srv;
  std::int64_t drive;
};

TEST_F(SimilarRoute, MalformedSeedsAnswer400) {
  // -2 is an integer yet is refused, so list entries must be unsigned. %2C is a lone comma: a list
  // with no entries is reported as empty and not as malformed. In the last case the valid
  // file_id=3 does not help, because file_ids is used whenever it is present.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/search/similar", "file_id is required"},
      {"/search/similar?file_id=", "file_id is required"},
      {"/search/similar?file_id=abc", "file_id must be an integer"},
      {"/search/similar?file_ids=1,x", "file_ids must be a comma-separated list of integers"},
      {"/search/similar?file_ids=1,-2", "file_ids must be a comma-separated list of integers"},
      {"/search/similar?file_ids=%2C", "file_ids is empty"},
      {"/search/similar?file_ids=%20,%20&file_id=3", "file_ids is empty"},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    const auto reply = get(target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], error);
  }
}

TEST_F(SimilarRoute, OneSeedGivesBandedRowsWithFactsAndDates) {
  // The seed points along axis 0, and at_cosine gives vectors with the stated cosine to it, so
  // near should come back at 0.93 and loose at 0.5.
  const std::int64_t seed = image("seed.jpg", axis_vector(0));
  const std::int64_t near = image("near.jpg", at_cosine(0.93, 1));
  const std::int64_t loose = image("loose.jpg", at_cosine(0.5, 2));
  // A floor of 0 is needed here: under the default floor of 0.7, loose.jpg would be left out.
  const Json page = ok("/search/similar?file_id=" + id_text(seed) + "&threshold=0");
  EXPECT_EQ(keys(page),
            (std::vector<std::string>{"seed_file_id", "seed_file_ids", "results", "count",
                                      "threshold", "threshold_name", "message", "meta"}));
  EXPECT_EQ(page["seed_file_id"], seed);
  // The list is filled in for a single seed too, so a client can read seed_file_ids in both forms
  // of the request.
  EXPECT_EQ(page["seed_file_ids"], Json::array({seed}));
  // Best match first, and the seed is not listed although it would match itself perfectly.
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{near, loose}));
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(page["threshold"], 0.0);
  EXPECT_TRUE(page["threshold_name"].is_null());
  EXPECT_TRUE(page["message"].is_null());
  EXPECT_EQ(page["meta"]["candidates_above_threshold"], 2);

  const Json& row = page["results"][0];
  EXPECT_EQ(keys(row),
            (std::vector<std::string>{
                "file_id", "similarity", "similarity_pct", "relationship", "relationship_label",
                "filename", "path", "mime_type", "size_bytes", "thumbnail_url", "capture_date",
                "repo_display_name", "repo_root_path", "repo_location", "repository_status"}));
  // Compared exactly although the embeddings are single-precision floats, so the reply has to
  // carry a rounded value.
  EXPECT_EQ(row["similarity"], 0.93);
  EXPECT_EQ(row["similarity_pct"], 93);
  EXPECT_EQ(row["relationship"], "near");
  EXPECT_EQ(row["relationship_label"], "Near-duplicate");
  EXPECT_EQ(row["filename"], "near.jpg");
  EXPECT_EQ(row["thumbnail_url"], "/thumbnail/" + id_text(near));
  // Taken from the modified_at that image() sets, as a plain date without a time.
  EXPECT_EQ(row["capture_date"], "2019-07-14");
  EXPECT_EQ(row["repository_status"], "ONLINE");
  // 0.5 is well below a near-duplicate, so the row falls in the "semantic" band, whose label for
  // people is "Similar".
  EXPECT_EQ(page["results"][1]["relationship"], "semantic");
  EXPECT_EQ(page["results"][1]["relationship_label"], "Similar");
}

TEST_F(SimilarRoute, FloorsFromThresholdMinScoreAndMode) {
  // The four images lie at 0.96, 0.93, 0.75 and 0.6, so the count alone shows where the floor
  // fell: 0.95 keeps one, 0.9 two, 0.7 three and 0.5 all four.
  const std::int64_t seed = image("seed.jpg", axis_vector(0));
  image("a.jpg", at_cosine(0.96, 1));
  image("b.jpg", at_cosine(0.93, 2));
  image("c.jpg", at_cosine(0.75, 3));
  image("d.jpg", at_cosine(0.6, 4));
  // threshold and name are Json so that a case can expect null, which is what the reply gives for
  // a floor left to the provider or one without a name.
  const struct {
    std::string query;
    Json threshold;
    Json name;
    std::size_t count;
  } cases[] = {
      {"", nullptr, "similar", 3},  // the provider's own floor of 0.7
      {"&threshold=Very_Similar", 0.95, "very_similar", 1},
      {"&threshold=0.9", 0.9, nullptr, 2},
      {"&threshold=1.7", 1.0, nullptr, 0},
      {"&threshold=broad&mode=near", 0.92, "broad", 2},
      {"&threshold=very_similar&mode=%20Near", 0.95, "very_similar", 1},
      {"&mode=subject", 0.78, nullptr, 2},
      {"&mode=tight", nullptr, "similar", 3},
      {"&threshold=tight&min_score=0.5", 0.5, nullptr, 4},
  };
  // Mode acts as a minimum: "near" lifts "broad" to 0.92 but leaves "very_similar" at 0.95, and
  // the name stays that of the threshold. 1.7 is cut to 1.0. "tight" is not a known name, so as a
  // mode it changes nothing, and as a threshold it gives way to min_score.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json page = ok("/search/similar?file_id=" + id_text(seed) + c.query);
    EXPECT_EQ(page["threshold"], c.threshold);
    EXPECT_EQ(page["threshold_name"], c.name);
    EXPECT_EQ(page["results"].size(), c.count);
  }
  // A floor cut to 1.0 lets none of the four through, so the page is empty and explains why
  // instead of failing.
  const Json none = ok("/search/similar?file_id=" + id_text(seed) + "&threshold=1.7");
  EXPECT_EQ(none["message"],
            "No images matched at this similarity threshold. Try a broader match.");
}

TEST_F(SimilarRoute, LimitIsClampedToOneToAHundred) {
  const std::int64_t seed = image("seed.jpg", axis_vector(0));
  // 105 images exceed the cap of 100, and a cosine of 0.8 keeps them all above the default floor
  // of 0.7, so only the limit decides the count. 1 + i % 7 runs from 1 to 7, never the seed's axis
  // 0.
  for (int i = 0; i < 105; ++i) image("n" + std::to_string(i) + ".jpg", at_cosine(0.8, 1 + i % 7));
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"&limit=500", 100}, {"&limit=0", 1}, {"&limit=x", 24}, {"&limit=3", 3}, {"", 24}};
  // Zero is a number and is raised to 1, whereas "x" is not one and falls back to the default of
  // 24.
  for (const auto& [query, count] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ok("/search/similar?file_id=" + id_text(seed) + query)["count"], count);
  }
}

TEST_F(SimilarRoute, SeedWithoutEmbeddingIsANormalAnswerWithTheReason) {
  // With another image indexed, the empty result comes from the seed's missing embedding and not
  // from an empty index.
  image("indexed.jpg", axis_vector(0));
  const std::int64_t bare = image("bare.jpg", std::nullopt);
  const Json page = ok("/search/similar?file_id=" + id_text(bare));
  EXPECT_EQ(page["count"], 0);
  EXPECT_EQ(page["message"],
            "This image hasn't been indexed for visual similarity yet. It will become searchable "
            "once background enrichment has generated its embedding.");
  // The message is worded for people; meta keeps the technical reason with the id.
  EXPECT_EQ(page["meta"]["error"], "No embedding for file_id " + id_text(bare));
}

TEST_F(SimilarRoute, SeveralSeedsGiveTheirCommonNeighboursByMeanSimilarity) {
  const std::int64_t a = image("a.jpg", axis_vector(0));
  const std::int64_t b = image("b.jpg", axis_vector(1));
  // Cosine 0.8 with a and 0.6 with b; the other lies near a only.
  const std::int64_t both = image("both.jpg", {{0.8f, 0.6f, 0, 0, 0, 0, 0, 0}});
  // Its cosine with b is 0, below the floor of 0.5, so it is dropped despite being closer to a
  // than both.jpg is.
  image("only-a.jpg", at_cosine(0.9, 2));
  // The doubled comma leaves an empty entry, which is skipped and not taken for a malformed id.
  const Json page =
      ok("/search/similar?file_ids=" + id_text(a) + ",," + id_text(b) + "&threshold=0.5");
  EXPECT_TRUE(page["seed_file_id"].is_null());
  EXPECT_EQ(page["seed_file_ids"], Json::array({a, b}));
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{both}));
  // The mean of the two cosines: (0.8 + 0.6) / 2 = 0.7.
  EXPECT_EQ(page["results"][0]["similarity"], 0.7);
  EXPECT_EQ(page["meta"]["seed_count"], 2);
  EXPECT_EQ(page["meta"]["common_count"], 1);

  const std::int64_t bare = image("bare.jpg", std::nullopt);
  // One seed without an embedding empties the whole answer; the search does not carry on with the
  // remaining seed. unresolved_seed tells the client which one to drop.
  const Json failed = ok("/search/similar?file_ids=" + id_text(a) + "," + id_text(bare));
  EXPECT_EQ(failed["count"], 0);
  EXPECT_EQ(failed["meta"]["unresolved_seed"], bare);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(failed["message"].get<std::string>().rfind("This image hasn't been indexed", 0), 0u);
}

TEST_F(SimilarRoute, CaptureDateFallsBackToTheScanStart) {
  const std::int64_t seed = image("seed.jpg", axis_vector(0));
  const std::int64_t undated = image("undated.jpg", at_cosine(0.9, 1));
  // With no modified time on the file, the date has to come from its scan.
  srv.catalog.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {undated});
  // Three days of 86400 seconds after 14 July gives 17 July, a date that can only have come from
  // the scan.
  srv.catalog.conn().execute(
      "UPDATE scans SET started_at = ? WHERE id = (SELECT scan_id FROM files WHERE id = ?)",
      {kJuly2019 + 86400 * 3, undated});
  // Committed before the request so that the server's reads see both updates.
  srv.catalog.conn().commit();
  const Json page = ok("/search/similar?file_id=" + id_text(seed));
  ASSERT_EQ(page["count"], 1);
  EXPECT_EQ(page["results"][0]["capture_date"], "2019-07-17");
}

TEST_F(SimilarRoute, UnifiedSimilarTermBrowsesTheNeighbours) {
  const std::int64_t seed = image("seed.jpg", axis_vector(0));
  const std::int64_t near = image("near.jpg", at_cosine(0.95, 1));
  const std::int64_t mid = image("mid.jpg", at_cosine(0.9, 2));
  // %3A is the colon of "similar:", and here the seed is given by file name. The floor of 0.85
  // lets through both 0.95 and 0.9.
  const Json page = ok("/unified-search?q=similar%3Aseed.jpg&threshold=0.85");
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{near, mid}));
  // The similar: term is taken out of the query text, which leaves nothing to search for by words.
  EXPECT_EQ(page["query"], "");
  const Json& row = page["results"][0];
  EXPECT_EQ(keys(row), (std::vector<std::string>{"file_id",
                                                 "filename",
                                                 "path",
                                                 "score",
                                                 "score_pct",
                                                 "matched_sources",
                                                 "explanations",
                                                 "mime_type",
                                                 "size_bytes",
                                                 "thumbnail_url",
                                                 "repo_display_name",
                                                 "repo_root_path",
                                                 "repo_location",
                                                 "repository_status",
                                                 "similarity",
                                                 "similarity_pct",
                                                 "relationship",
                                                 "relationship_label",
                                                 "capture_date",
                                                 "per_provider_scores",
                                                 "why"}));
  // With no free text to rank by, the score is simply the similarity.
  EXPECT_EQ(row["score"], 0.95);
  EXPECT_EQ(row["matched_sources"], Json::array({"similar"}));
  EXPECT_EQ(row["relationship"], "near");
  EXPECT_EQ(page["similar"]["seed_ids"], Json::array({seed}));
  EXPECT_EQ(page["similar"]["threshold"], 0.85);
  EXPECT_TRUE(page["similar"]["message"].is_null());

  // Beside free text the neighbours restrict the ranked search.
  const Json within = ok("/unified-search?q=similar%3A" + id_text(seed) + "%20mid&threshold=0.85");
  // The seed is given by id this time, and only the free text is left as the query. near.jpg also
  // lies above the floor but does not match "mid", so just one of the two neighbours remains.
  EXPECT_EQ(within["query"], "mid");
  EXPECT_EQ(ids(within), (std::vector<std::int64_t>{mid}));

  const std::int64_t bare = image("bare.jpg", std::nullopt);
  const Json none = ok("/unified-search?q=similar%3A" + id_text(bare));
  EXPECT_EQ(none["count"], 0);
  // Unlike /search/similar, this search gives one message for both causes, a seed without an
  // embedding and a floor nobody reached.
  EXPECT_EQ(none["similar"]["message"],
            "This image hasn't been indexed for visual similarity yet, or nothing matched at this "
            "threshold.");
}

}  // namespace
}  // namespace lumatrove::server
