/*
 * Runs the enrichment read queries against a small catalog and compares their results with values
 * worked out by hand. The helpers write rows straight into the session, progress, error and
 * embedding tables, and the queries read them back over the same connection. Files and sessions
 * are added first, because the other rows refer to their ids. GoogleTest builds a new fixture for
 * each test, so no test depends on rows left by another.
 */
#include "lumatrove/db/enrichment_queries.h"

#include <gtest/gtest.h>

#include "lumatrove/util/process_liveness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;

class EnrichmentQueries : public ::testing::Test {
 protected:
  // Each call puts the file in a numbered folder of its own, so one name can be used twice without
  // the paths clashing: the first a.jpg becomes /vol/f/1/a.jpg. Drive 0 stands for the fixture's
  // default drive.
  std::int64_t add(const std::string& name, const std::string& status = "extracted",
                   std::int64_t drive = 0, std::optional<std::string> mime = {}) {
    return cat_.add_file({.drive_id = drive,
                          .path = "/vol/f/" + std::to_string(++n_) + "/" + name,
                          .mime_type = mime,
                          .status = status});
  }
  std::int64_t add_session(const std::string& enricher, const std::string& started,
                           const std::string& status, const Json& owner = nullptr) {
    cat_.conn().execute(
        "INSERT INTO enrichment_sessions (enricher_name, started_at, status, owner_token) "
        "VALUES (?, ?, ?, ?)",
        {enricher, started, status, owner});
    cat_.conn().commit();
    // A commit does not change the last row id, so this is still the id of the session just
    // inserted.
    return cat_.conn().last_insert_rowid();
  }
  void progress(std::int64_t file, const std::string& enricher, const std::string& status,
                std::int64_t session) {
    // Values are bound by column position, and the table has the session before the status, the
    // reverse of this helper's parameters. A row with the same key is replaced.
    cat_.conn().execute(
        "INSERT OR REPLACE INTO enrichment_progress VALUES (?, ?, ?, ?, '2026-01-01T00:00:00Z')",
        {file, enricher, session, status});
    cat_.conn().commit();
  }
  void error(std::int64_t session, std::int64_t file, const std::string& message) {
    cat_.conn().execute(
        "INSERT INTO enrichment_errors (session_id, file_id, error_message, occurred_at) "
        "VALUES (?, ?, ?, '2026-01-01T00:00:00Z')",
        {session, file, message});
    cat_.conn().commit();
  }
  void embed(std::int64_t file, const std::string& model) {
    // The one-byte blob only makes the row exist; the tests using it depend on the file and the
    // model name, not on the vector.
    cat_.conn().execute("INSERT OR REPLACE INTO vision_embeddings VALUES (?, ?, x'00', 'x')",
                        {file, model});
    cat_.conn().commit();
  }

  CatalogFixture cat_;
  int n_ = 0;
};

TEST_F(EnrichmentQueries, SessionsListNewestFirstAndDeadRunningSessionsReadAsInterrupted) {
  const auto a = add_session("vision", "2026-01-01T00:00:00Z", "complete");
  // A token whose process id cannot be live: its owner died.
  const auto dead = add_session("vision", "2026-01-02T00:00:00Z", "running", "999999999-x");
  // The token of the test process itself, so its owner is alive for as long as the test runs.
  const auto live = add_session("vision", "2026-01-03T00:00:00Z", "running", util::process_token());
  add_session("location", "2026-01-04T00:00:00Z", "interrupted");

  const auto vision = list_enrichment_sessions(cat_.conn(), "vision");
  ASSERT_EQ(vision.size(), 3u);
  EXPECT_EQ(vision[0].id, live);
  EXPECT_EQ(vision[0].status, "running");
  EXPECT_EQ(vision[1].id, dead);
  EXPECT_EQ(vision[1].status, "interrupted");
  EXPECT_EQ(vision[2].id, a);
  EXPECT_EQ(vision[2].enricher_name, "vision");
  EXPECT_EQ(vision[2].started_at, "2026-01-01T00:00:00Z");
  // Without an enricher name all four sessions qualify, so the result of two comes from the limit.
  EXPECT_EQ(list_enrichment_sessions(cat_.conn(), std::nullopt, 2).size(), 2u);

  // Options are stored on a session that is both listed and fetched alone, to show that only the
  // single fetch returns them.
  cat_.conn().execute("UPDATE enrichment_sessions SET options_json = '{}' WHERE id = ?", {dead});
  cat_.conn().commit();
  EXPECT_EQ(list_enrichment_sessions(cat_.conn(), "vision")[1].options_json, std::nullopt)
      << "a listed session carries no options";
  const auto one = get_enrichment_session(cat_.conn(), dead);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, "interrupted");
  EXPECT_EQ(one->options_json, "{}");
  EXPECT_FALSE(get_enrichment_session(cat_.conn(), 999));

  // The location session is newer but was stored as interrupted, so the newest session is not
  // simply taken as the running one.
  const auto running = enrich_running_progress(cat_.conn());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->id, live);
  // Once this one is complete, the only session inserted as running that remains has a dead owner.
  cat_.conn().execute("UPDATE enrichment_sessions SET status = 'complete' WHERE id = ?", {live});
  cat_.conn().commit();
  EXPECT_FALSE(enrich_running_progress(cat_.conn())) << "the dead session is not running";
}

TEST_F(EnrichmentQueries, ErrorsJoinTheirSessionAndFile) {
  const auto s1 = add_session("vision", "2026-01-01T00:00:00Z", "complete");
  const auto s2 = add_session("location", "2026-01-02T00:00:00Z", "complete");
  const auto f1 = add("a.jpg");
  const auto f2 = add("b.jpg");
  error(s1, f1, "bad");
  error(s2, f2, "worse");
  error(s1, f2, "again");
  cat_.conn().execute("PRAGMA foreign_keys = OFF");
  error(s1, 4242, "file gone");
  cat_.conn().execute("PRAGMA foreign_keys = ON");

  // Reading by session keeps the error whose file is missing, giving three rows. The filtered read
  // joins the file and drops it, so the four stored errors also come to three there, and to two
  // for s1.
  EXPECT_EQ(list_enrichment_errors(cat_.conn(), s1).size(), 3u);
  const auto all = list_enrichment_errors_filtered(cat_.conn());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].filename, "a.jpg");
  EXPECT_EQ(all[0].enricher_name, "vision");
  EXPECT_EQ(all[0].error_message, "bad");
  EXPECT_EQ(list_enrichment_errors_filtered(cat_.conn(), s1).size(), 2u);
  EXPECT_EQ(list_enrichment_errors_filtered(cat_.conn(), {}, "location").size(), 1u);
  EXPECT_EQ(list_enrichment_errors_filtered(cat_.conn(), {}, {}, 1).size(), 1u);
}

TEST_F(EnrichmentQueries, CandidateCountsCoverEveryEnrichableFile) {
  const auto other = cat_.add_drive("/vol/other");
  const auto img = add("a.jpg");
  add("b.txt", "skipped");
  add("c.pdf", "unsupported");
  add("d.jpg", "hashed");
  const auto far = add("e.jpg", "extracted", other);
  const auto s = add_session("vision", "2026-01-01T00:00:00Z", "complete");
  progress(img, "vision", "success", s);
  progress(far, "vision", "success", s);

  // Five files give four candidates, so not every status counts. Two have a vision success, which
  // leaves 4 - 2 = 2 still to do.
  EXPECT_EQ(count_enrichment_candidates(cat_.conn(), "vision"), (EnrichmentCandidates{4, 2, 2}));
  EXPECT_EQ(count_enrichment_candidates(cat_.conn(), "vision", other),
            (EnrichmentCandidates{1, 1, 0}));
  // An enricher with no progress rows gives zero instead of failing.
  EXPECT_EQ(count_enrichment_candidates(cat_.conn(), "nobody").embedded, 0);
}

TEST_F(EnrichmentQueries, CoverageSummaryCountsEachEnrichment) {
  // The images get no MIME type, so what sets them apart from the video is their name.
  const auto ok = add("a.jpg");
  const auto bad = add("b.png");
  const auto retried = add("c.png");
  add("d.png");
  const auto doc = add("scan.pdf", "extracted", 0, std::string("application/pdf"));
  const auto video = add("v.mp4");
  const auto s = add_session("vision", "2026-01-01T00:00:00Z", "complete");
  progress(ok, "vision", "success", s);
  progress(bad, "vision", "failed", s);
  progress(retried, "vision", "success", s);
  cat_.add_meta(ok, {{"gps_lat", 1.0}, {"gps_lon", 2.0}, {"thumbnail_path", "/t"}});
  cat_.add_meta(doc, {{"pdf_classification", "image_only_pdf"}, {"extracted_text", "words"}});
  cat_.add_meta(video, {{"gps_lat", 1.0}, {"gps_lon", 2.0}});
  cat_.add_meta(bad, {{"extracted_text", ""}});

  const CoverageSummary summary = enrich_coverage_summary(cat_.conn());
  EXPECT_EQ(summary.total_extracted, 6);
  // The entry reads completed, missing, failed, eligible. Of the four images two succeeded and one
  // failed, and d.png has no progress row, so it is the missing one.
  EXPECT_EQ(summary.vision, (CoverageEntry{2, 1, 1, 4}));
  // The PDF is an OCR candidate with text; the PNG with a metadata row has an empty text and no
  // image MIME type here, so only the PDF counts.
  EXPECT_EQ(summary.ocr, (CoverageEntry{1, 0, 0, 1}));
  // The video counts as completed but not as eligible, so missing is 4 eligible images less 2
  // completed.
  EXPECT_EQ(summary.gps, (CoverageEntry{2, 2, 0, 4}));
  EXPECT_EQ(summary.thumbnail.completed, 1);
}

TEST_F(EnrichmentQueries, GpsCompletedBeyondEligibleLeavesNothingMissing) {
  for (int i = 0; i < 3; ++i) {
    cat_.add_meta(add("clip" + std::to_string(i) + ".mp4"), {{"gps_lat", 1.0}, {"gps_lon", 1.0}});
  }
  add("only.jpg");
  const CoverageEntry gps = enrich_coverage_summary(cat_.conn()).gps;
  EXPECT_EQ(gps.completed, 3);
  EXPECT_EQ(gps.eligible, 1);
  // Eligible less completed would be 1 - 3 = -2; the count stops at zero.
  EXPECT_EQ(gps.missing, 0);
}

TEST_F(EnrichmentQueries, StalenessSplitsCurrentAndOtherModels) {
  std::vector<std::int64_t> files;
  for (int i = 0; i < 20; ++i) files.push_back(add("img" + std::to_string(i) + ".jpg"));
  // Ten files get the current model, three another and the last seven none, so current, stale and
  // missing add up to the 20 eligible files.
  for (int i = 0; i < 10; ++i) embed(files[i], "ViT-B-32/openai");
  for (int i = 10; i < 13; ++i) embed(files[i], "RN50/old");

  const VisionStaleness report = enrich_staleness_report(cat_.conn());
  EXPECT_EQ(report.current_model, "ViT-B-32/openai");
  EXPECT_EQ(report.model_breakdown, (std::vector<std::pair<std::string, std::int64_t>>{
                                        {"ViT-B-32/openai", 10}, {"RN50/old", 3}}));
  EXPECT_EQ(report.current, 10);
  EXPECT_EQ(report.stale, 3);
  EXPECT_EQ(report.missing, 7);
  EXPECT_EQ(report.eligible, 20);
}

TEST_F(EnrichmentQueries, FileFlagsReadEmbeddingAndMetadata) {
  const auto bare = add("a.jpg");
  EXPECT_EQ(enrich_file_flags(cat_.conn(), bare),
            (FileEnrichmentFlags{false, false, false, false}));
  const auto rich = add("b.jpg");
  embed(rich, "m");
  // Empty extracted text does not count as text, so the second flag stays false, while a latitude
  // without a longitude is enough for the GPS flag.
  cat_.add_meta(rich, {{"extracted_text", ""}, {"thumbnail_path", "/t"}, {"gps_lat", 3.0}});
  EXPECT_EQ(enrich_file_flags(cat_.conn(), rich), (FileEnrichmentFlags{true, false, true, true}));
}

TEST_F(EnrichmentQueries, RepositoryCoverageRoundsToOneDecimalAndKeepsEmptyDrives) {
  const auto drive = cat_.default_drive();
  const auto empty = cat_.add_drive("/vol/empty");
  const auto s = add_session("vision", "2026-01-01T00:00:00Z", "complete");
  progress(add("a.jpg"), "vision", "success", s);
  add("b.jpg");
  add("c.txt", "skipped");
  add("gone.jpg", "removed");

  const auto rows = enrich_repository_coverage(cat_.conn());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].repository_id, drive);
  EXPECT_EQ(rows[0].name, "Default");
  // The skipped file counts towards the total and the removed one does not, so one enriched file
  // of three gives 33.33, rounded to 33.3.
  EXPECT_EQ(rows[0].total_files, 3);
  EXPECT_EQ(rows[0].enriched, 1);
  EXPECT_DOUBLE_EQ(rows[0].coverage_pct, 33.3);
  EXPECT_EQ(rows[1].repository_id, empty);
  EXPECT_EQ(rows[1].total_files, 0);
  // A drive without files reports zero, with no division by its empty total.
  EXPECT_DOUBLE_EQ(rows[1].coverage_pct, 0.0);
}

}  // namespace
}  // namespace lumatrove::db
