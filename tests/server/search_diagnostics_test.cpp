// The search diagnostics routes through a running server: intent, ranking preview, explain and
// vision debug, with their answers and refusals.
#include <gtest/gtest.h>

#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;

// Runs each test against its own server with one online drive. The tests put files straight into
// the server's catalog through `file`, then ask over HTTP and compare single fields of the JSON
// answer. Seeding has to come before the request, since the answers are read from what the catalog
// holds at that moment. Refusals go through `get`, which keeps the status code, and good answers
// through `ok`, which hands back the parsed body.
class SearchDiagnosticsRoutes : public ::testing::Test {
 protected:
  SearchDiagnosticsRoutes() : drive(srv.online_drive()) {}

  // Adds the catalog row first, because the index entry is made from its id. No text is passed to
  // `add_fts`, so the tests search for words in the file name, such as "harbour" in harbour-a.jpg.
  std::int64_t file(const std::string& name, std::optional<std::string> mime = "image/jpeg") {
    testing::FileSpec spec;
    spec.drive_id = drive;
    spec.path = "/vol/pics/" + name;
    spec.mime_type = std::move(mime);
    const std::int64_t id = srv.catalog.add_file(spec);
    srv.catalog.add_fts(id);
    return id;
  }
  testing::HttpReply get(const std::string& target) { return testing::get(srv.port(), target); }
  Json ok(const std::string& target) { return srv.ok(target); }

  // Has to stay declared above `drive`: members are initialised in declaration order, and the
  // constructor asks `srv` for the drive.
  ArchiveServer srv;
  std::int64_t drive;
};

TEST_F(SearchDiagnosticsRoutes, IntentAnswersTheClassifierRecordAndTouchesNoStore) {
  // Leaving out `q` counts as an empty query and is answered, not refused.
  const Json empty = ok("/search/intent");
  EXPECT_EQ(empty["query"], "");
  EXPECT_EQ(empty["modality_hint"], "unknown");
  EXPECT_EQ(empty["ranking_affected"], false);
  const Json photo = ok("/search/intent?q=red%20car%20photo");
  EXPECT_EQ(photo["query"], "red car photo");
  EXPECT_EQ(photo["modality_hint"], "images");
  EXPECT_TRUE(photo.contains("strongest_signals"));
}

TEST_F(SearchDiagnosticsRoutes, RankingPreviewOfNothingIsConservativeWithItsOwnNote) {
  // The query is a single encoded blank, which is treated like no text at all.
  const Json empty = ok("/search/ranking-preview?q=%20");
  EXPECT_EQ(empty["conservative"], true);
  EXPECT_EQ(empty["note"],
            "Experimental diagnostic preview only. This does NOT change the actual search "
            "result ordering.");
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["entries"], Json::array());

  const std::int64_t a = file("harbour-a.jpg");
  const std::int64_t b = file("harbour-b.pdf", "application/pdf");
  const Json preview = ok("/search/ranking-preview?q=harbour");
  EXPECT_EQ(preview["count"], 2);
  EXPECT_EQ(preview["experimental"], true);
  // Only the difference from the empty answer's note is pinned, so the wording for a real preview
  // may change freely.
  EXPECT_NE(preview["note"], empty["note"]);
  std::vector<std::int64_t> order = preview["original_order"];
  // Sorted because the test fixes which files are previewed, not how they rank; `a` was added
  // first and has the lower id.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(preview["entries"][0]["experimental"], true);
  EXPECT_TRUE(preview["query_intent"].is_object());
  EXPECT_TRUE(preview["elapsed_ms"].is_number());
}

TEST_F(SearchDiagnosticsRoutes, ExplainRefusesBadIdsAndModes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"q=x&file_id=abc", "Invalid file_id 'abc': must be an integer."},
      {"q=x&ranking_mode=best",
       "Invalid ranking_mode 'best'. Must be one of: classic, intent_aware, auto."},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(query);
    const auto reply = get("/search/explain?" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], message);
  }
}

TEST_F(SearchDiagnosticsRoutes, ExplainOfAnEmptyTextExplainsNothing) {
  // An empty `file_id` counts as not given, so the list form answers, where "abc" would be a 400.
  const Json list = ok("/search/explain?file_id=");
  EXPECT_EQ(list["count"], 0);
  EXPECT_EQ(list["explanations"], Json::array());
  EXPECT_EQ(list["weights"]["filename"], 1.0);
  EXPECT_EQ(list["weights"]["archive"], 0.4);
  // No file is added here, yet id 7 gets a normal answer: the empty text settles it before the
  // file matters.
  const Json single = ok("/search/explain?file_id=7");
  EXPECT_EQ(single["file_id"], 7);
  EXPECT_EQ(single["explanation"]["in_results"], false);
  EXPECT_EQ(single["explanation"]["reason"], "Empty query — nothing to explain.");
}

TEST_F(SearchDiagnosticsRoutes, ExplainGivesTheRankOfAFileOrSaysItIsNotRanked) {
  file("boat-one.jpg");
  file("boat-two.jpg");
  const std::int64_t third = file("boat-three.jpg");
  const std::int64_t unrelated = file("garden.jpg");
  const Json list = ok("/search/explain?q=boat");
  ASSERT_EQ(list["count"], 3);
  EXPECT_EQ(list["explanations"][0]["rank"], 1);
  // Ranks start at 1, so 0 stands for "not in the list" and the assertion after the loop stops the
  // test there. The rank is looked up because the order of the three boats is not fixed.
  std::int64_t rank_of_third = 0;
  for (const Json& e : list["explanations"]) {
    if (e["file_id"] == third) rank_of_third = e["rank"];
  }
  ASSERT_GT(rank_of_third, 0);

  // The single answer must agree with the list. With no `ranking_mode` given the mode is classic,
  // which moves nothing, so the original and adjusted ranks are equal.
  const Json single = ok("/search/explain?q=boat&file_id=" + std::to_string(third));
  EXPECT_EQ(single["explanation"]["rank"], rank_of_third);
  const Json& ranking = single["explanation"]["ranking_adjustment"];
  EXPECT_EQ(ranking["ranking_mode"], "classic");
  EXPECT_EQ(ranking["original_rank"], rank_of_third);
  EXPECT_EQ(ranking["adjusted_rank"], rank_of_third);
  EXPECT_EQ(ranking["changed"], false);
  EXPECT_TRUE(single["explanation"]["ranking_preview"].is_object());

  // A file that exists but does not match is still answered normally, with a null rank instead of
  // a zero that could be read as a position.
  const Json missing = ok("/search/explain?q=boat&file_id=" + std::to_string(unrelated));
  EXPECT_EQ(missing["explanation"]["available"], false);
  EXPECT_EQ(missing["explanation"]["in_results"], false);
  EXPECT_EQ(missing["explanation"]["reason"],
            "This file is not among the ranked results for the query, so there is no ranking "
            "to explain.");
  EXPECT_TRUE(missing["explanation"]["ranking_adjustment"]["original_rank"].is_null());
}

TEST_F(SearchDiagnosticsRoutes, VisionDebugRefusesBadAndUnknownIds) {
  const auto bad = get("/files/abc/vision-debug");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "Invalid file id: 'abc'");
  // A well-formed id without a row is a 404, while text that is no number is a 400.
  const auto unknown = get("/files/99999/vision-debug");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "No file with id=99999");
}

TEST_F(SearchDiagnosticsRoutes, VisionDebugWithoutAProviderReportsTheStoredEmbedding) {
  const std::int64_t id = file("cliff.jpg");
  srv.catalog.add_meta(id, {{"thumbnail_path", "/thumbs/cliff.jpg"}});
  srv.catalog.conn().execute(
      "INSERT INTO vision_embeddings (file_id, model_name, embedding, created_at) "
      "VALUES (?, 'ViT-B-32/openai', ?, '2026-01-01')",
      {id, Json::binary(std::vector<std::uint8_t>(2050, 0))});
  // The insert is committed by hand; until then only this connection could see the row.
  srv.catalog.conn().commit();
  const Json out = ok("/files/" + std::to_string(id) + "/vision-debug?q=cliff");
  EXPECT_EQ(out["filename"], "cliff.jpg");
  EXPECT_EQ(out["has_thumbnail"], true);
  EXPECT_EQ(out["has_embedding"], true);
  EXPECT_EQ(out["embedding_model"], "ViT-B-32/openai");
  // The stored blob has 2050 bytes: 512 values of four bytes take 2048, and the two bytes left
  // over do not add to the dimension.
  EXPECT_EQ(out["embedding_dim"], 512);
  EXPECT_EQ(out["vision_provider_loaded"], false);
  EXPECT_TRUE(out["provider_model"].is_null());
  // Without a loaded provider there is nothing to compare the stored model with, so the match is
  // false and the similarity fields are null, while the threshold is still reported.
  EXPECT_EQ(out["model_match"], false);
  EXPECT_EQ(out["query"], "cliff");
  EXPECT_TRUE(out["raw_similarity"].is_null());
  EXPECT_TRUE(out["above_threshold"].is_null());
  EXPECT_EQ(out["threshold"], 0.18);

  // The detail route still answers every other path under /files/.
  EXPECT_EQ(get("/files/" + std::to_string(id)).status, 200);
  // With neither an embedding nor a `q`, the fields are present but null.
  const Json bare =
      ok("/files/" + std::to_string(file("plain.txt", "text/plain")) + "/vision-debug");
  EXPECT_EQ(bare["has_embedding"], false);
  EXPECT_TRUE(bare["embedding_dim"].is_null());
  EXPECT_TRUE(bare["query"].is_null());
}

}  // namespace
}  // namespace lumatrove::server
