/*
 * Checks the vision queries against a fixture catalog: rows go in through the fixture, and the
 * counts, lists and lookups are read back over the same connection. One test covers which files
 * qualify for face scanning and for embedding, the other what repeated upserts leave in the table.
 */
#include "lumatrove/db/vision_queries.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;
using testing::FileSpec;

std::int64_t add(CatalogFixture& cat, const std::string& name, const std::string& status,
                 std::optional<std::string> mime = {}) {
  return cat.add_file({.path = "/vol/default/" + name, .mime_type = mime, .status = status});
}

TEST(VisionQueries, CandidatesAndEligibleImagesFollowStatusExtensionAndMime) {
  CatalogFixture cat;
  const auto png = add(cat, "a.png", "unsupported");
  add(cat, "gone.png", "removed");
  const auto svg = add(cat, "v.svg", "extracted", "image/svg+xml");
  const auto upper = add(cat, "b.jpg", "extracted");
  // The raw update stores an upper-case extension with its dot, so this row is listed below only
  // if matching ignores case.
  cat.conn().execute("UPDATE files SET extension = '.JPG' WHERE id = ?", {upper});
  cat.conn().commit();
  add(cat, "doc.txt", "extracted", "text/plain");
  // Status `hashed` keeps this row out of the candidate list but not out of the eligible count,
  // which is 3 for a.png, b.jpg and pending.jpg.
  add(cat, "pending.jpg", "hashed");

  std::vector<std::int64_t> ids;
  for (const FaceScanCandidate& candidate : list_face_scan_candidates(cat.conn())) {
    EXPECT_FALSE(candidate.path.empty());
    ids.push_back(candidate.id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{png, svg, upper}));
  // The SVG is a candidate by MIME type but not readable by the model; the hashed JPEG is live.
  EXPECT_EQ(count_vision_eligible_images(cat.conn()), 3);
}

TEST(VisionQueries, UpsertReplacesTheRowAndCountsFollowTheFilesScan) {
  CatalogFixture cat;
  const auto scan_a = cat.add_scan();
  const auto a = cat.add_file({.scan_id = scan_a, .path = "/vol/default/a.png"});
  const auto scan_b = cat.add_scan();
  const auto b = cat.add_file({.scan_id = scan_b, .path = "/vol/default/b.png"});
  EXPECT_EQ(get_vision_embedding_model(cat.conn(), a), std::nullopt);

  // Three upserts on two files must leave two rows: the second call for `a` replaces both the
  // model name and the bytes.
  upsert_vision_embedding(cat.conn(), a, "old/model", {1, 2, 3, 4}, "2026-01-01T00:00:00Z");
  upsert_vision_embedding(cat.conn(), a, "ViT-B-32/openai", {5, 6, 7, 8}, "2026-01-02T00:00:00Z");
  upsert_vision_embedding(cat.conn(), b, "ViT-B-32/openai", {0, 0, 0, 0}, "2026-01-02T00:00:00Z");
  EXPECT_FALSE(cat.conn().in_transaction()) << "commits";

  EXPECT_EQ(count_vision_embeddings(cat.conn()), 2);
  EXPECT_EQ(get_vision_embedding_model(cat.conn(), a), "ViT-B-32/openai");
  const Row row =
      *cat.conn().query_one("SELECT embedding FROM vision_embeddings WHERE file_id = ?", {a});
  EXPECT_EQ(row["embedding"].get_binary(), (std::vector<std::uint8_t>{5, 6, 7, 8}));
  // The upsert is given no scan, so the per-scan count has to come from the file's own row; a scan
  // id that no file carries gives 0.
  EXPECT_EQ(count_vision_embeddings(cat.conn(), scan_a), 1);
  EXPECT_EQ(count_vision_embeddings(cat.conn(), scan_b), 1);
  EXPECT_EQ(count_vision_embeddings(cat.conn(), scan_b + 10), 0);
}

}  // namespace
}  // namespace lumatrove::db
