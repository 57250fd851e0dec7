/*
 * Runs the vision enricher against a catalog fixture and a fake embedding provider, so the results
 * depend on file contents and stored rows, not on a model. A test registers an image, optionally
 * seeds an embedding under some model name, then calls the enricher directly or through the
 * runner. The catalog connection is shared by the seeding, the enricher and the assertions, so
 * writes not yet committed are visible to the checks. The model name stored beside an embedding
 * decides between skipping a file and embedding it again.
 */
#include "lumatrove/enrichment/vision_enricher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lumatrove/db/vision_queries.h"
#include "lumatrove/enrichment/runner.h"
#include "tests/enrichment/fake_vision_provider.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::enrichment {
namespace {

using testing::CatalogFixture;
using testing::FakeVisionProvider;

class VisionEnricherTest : public ::testing::Test {
 protected:
  // With on_disk false the row is registered but no file is written, which gives a path the
  // enricher cannot find.
  std::int64_t add_image(const std::string& name, const std::string& bytes, bool on_disk = true) {
    const auto path = cat_.dir() / name;
    if (on_disk) std::ofstream(path, std::ios::binary) << bytes;
    return cat_.add_file({.path = path.string(), .status = "extracted"});
  }
  // The result is dereferenced unchecked, so the id must belong to a registered file.
  FileRow row(std::int64_t id) {
    return *cat_.conn().query_one("SELECT id, path, extension FROM files WHERE id = ?", {id});
  }

  CatalogFixture cat_;
  // Shared with the enrichers a test builds, so its call count can be read after they have run.
  std::shared_ptr<FakeVisionProvider> provider_ = std::make_shared<FakeVisionProvider>();
};

TEST_F(VisionEnricherTest, EligibilityFollowsTheImageExtensions) {
  VisionEnricher enricher(provider_);
  // The extension is a Json value because the column may be null; null and the empty string must
  // both be refused without an error.
  struct Case {
    Json extension;
    bool eligible;
  } cases[] = {{".png", true},  {".PNG", true}, {".heic", true}, {".svg", false},
               {".psd", false}, {"", false},    {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension.dump());
    EXPECT_EQ(enricher.is_eligible(FileRow{{"id", 1}, {"extension", c.extension}}), c.eligible);
  }
  EXPECT_EQ(enricher.name(), "vision");
  EXPECT_EQ(enricher.eligible_extensions()->size(), 10u);
}

TEST_F(VisionEnricherTest, OutcomesOfEachRoad) {
  const auto fresh = add_image("fresh.jpg", "abc");
  const auto current = add_image("current.jpg", "abcd");
  const auto stale = add_image("stale.jpg", "ab");
  const auto gone = add_image("gone.jpg", "", false);
  const auto broken = add_image("broken.png", "BAD");
  // The model name decides here, not the vector: the one-byte placeholder is kept for the matching
  // name and replaced for the old one.
  db::upsert_vision_embedding(cat_.conn(), current, "ViT-B-32/openai", {0}, "t");
  db::upsert_vision_embedding(cat_.conn(), stale, "RN50/old", {0}, "t");

  VisionEnricher enricher(provider_);
  struct Case {
    std::int64_t id;
    EnrichmentStatus status;
    std::string detail;
  } cases[] = {
      {fresh, EnrichmentStatus::SUCCESS, ""},
      {current, EnrichmentStatus::SKIPPED, "embedding exists for ViT-B-32/openai"},
      {stale, EnrichmentStatus::SUCCESS, ""},
      {gone, EnrichmentStatus::MISSING_SOURCE,
       "source file not found on disk: " + (cat_.dir() / "gone.jpg").string()},
      {broken, EnrichmentStatus::FAILED, "embedding failed: RuntimeError: cannot decode image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto outcome = enricher.process_file(cat_.conn(), row(c.id));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(outcome.file_id, c.id);
  }
  // The caller owns the commit, so the writes must still be pending after the last file.
  EXPECT_TRUE(cat_.conn().in_transaction()) << "the enricher never commits";
  EXPECT_EQ(db::get_vision_embedding_model(cat_.conn(), stale), "ViT-B-32/openai");
  EXPECT_EQ(db::get_vision_embedding_model(cat_.conn(), gone), std::nullopt);
  const Row blob =
      *cat_.conn().query_one("SELECT embedding FROM vision_embeddings WHERE file_id = ?", {fresh});
  // fresh.jpg holds three bytes, which is why the expected vector is unit(3).
  EXPECT_EQ(blob["embedding"].get_binary(), FakeVisionProvider::unit(3));
}

TEST_F(VisionEnricherTest, ForceEmbedsAgainAndUnreadableFilesFailAsReads) {
  const auto current = add_image("current.jpg", "abcd");
  db::upsert_vision_embedding(cat_.conn(), current, "ViT-B-32/openai", {0}, "t");
  VisionEnricher forced(provider_, true);
  EXPECT_EQ(forced.process_file(cat_.conn(), row(current)).status, EnrichmentStatus::SUCCESS);
  // One call shows that the provider was really asked although a current embedding was stored.
  EXPECT_EQ(provider_->image_calls, 1);

  // A directory exists but cannot be read as a file.
  const auto dir = cat_.dir() / "folder.jpg";
  std::filesystem::create_directory(dir);
  const auto id = cat_.add_file({.path = dir.string(), .status = "extracted"});
  const auto outcome = forced.process_file(cat_.conn(), row(id));
  EXPECT_EQ(outcome.status, EnrichmentStatus::FAILED);
  // Comparing rfind at position 0 with 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(outcome.detail.rfind("cannot read image: ", 0), 0u) << outcome.detail;
}

TEST_F(VisionEnricherTest, RunnerStreamsOnlyImages) {
  add_image("a.jpg", "abc");
  add_image("notes.txt", "words");
  add_image("b.PNG", "ab");
  VisionEnricher enricher(provider_);
  EnrichmentRunner runner(enricher, cat_.conn());
  const auto summary = runner.run();
  // b.PNG counts despite its upper-case extension and notes.txt does not, so two of the three
  // files are eligible.
  EXPECT_EQ(summary.total_eligible, 2);
  EXPECT_EQ(summary.succeeded, 2);
  EXPECT_EQ(db::count_vision_embeddings(cat_.conn()), 2);
}

}  // namespace
}  // namespace lumatrove::enrichment
