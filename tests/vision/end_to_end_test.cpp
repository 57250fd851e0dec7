// Vision through the real commands: a tiny model in the weights folder, a folder of photos, then
// scan with vision, enrich a catalog scanned without it, and a unified search that asks the model.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/search/vision_search.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/provider.h"
#include "tests/support/cli_run.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/vision/tiny_clip.h"

namespace lumatrove {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_cli;

const std::vector<std::string> kPhotos = {"beach.jpg", "forest.png", "album/night.jpg"};

class VisionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vision::component_present("libtorch")) GTEST_SKIP() << "built without the vision runtime";
    testing::write_tiny_model(weights_);
    int shade = 0;
    for (const auto& name : kPhotos) {
      fs::create_directories((photos_ / name).parent_path());
      // Each photo differs in size and brightness, so each has its own embedding.
      vips::VImage image =
          testing::marked_image(96 + 16 * shade, 64 + 8 * shade) * (1.0 - 0.25 * shade);
      testing::save_image(image.cast(VIPS_FORMAT_UCHAR), photos_ / name);
      ++shade;
    }
  }

  // file path -> embedding bytes, for the rows of `model`.
  static std::map<std::string, std::vector<std::uint8_t>> embeddings(
      const fs::path& db, std::string* models = nullptr) {
    db::Connection conn = db::Connection::open(db, SQLITE_OPEN_READONLY);
    std::map<std::string, std::vector<std::uint8_t>> by_path;
    for (const Row& row :
         conn.query("SELECT f.path AS path, v.model_name AS model, v.embedding AS embedding "
                    "FROM vision_embeddings v JOIN files f ON f.id = v.file_id")) {
      if (models) *models += row["model"].get<std::string>() + ";";
      by_path[row["path"].get<std::string>()] = row["embedding"].get_binary();
    }
    return by_path;
  }

  testing::TempDir dir_;
  fs::path weights_ = dir_ / "weights";
  fs::path photos_ = dir_ / "photos";
  fs::path with_vision_ = dir_ / "with-vision.db";
  fs::path enriched_ = dir_ / "enriched.db";
  testing::ScopedEnv cache_env_{vision::kVisionCacheEnv, weights_.c_str()};
};

TEST_F(VisionEndToEnd, ScanEnrichAndUnifiedSearchUseTheModelInTheWeightsFolder) {
  const auto scan =
      run_cli({"scan", photos_.string(), "--db", with_vision_.string(), "--enable-vision"});
  ASSERT_EQ(scan.code, 0) << scan.out << scan.err;
  std::string models;
  const auto scanned = embeddings(with_vision_, &models);
  ASSERT_EQ(scanned.size(), kPhotos.size()) << scan.out << scan.err;
  EXPECT_EQ(models, "ViT-B-32/openai;ViT-B-32/openai;ViT-B-32/openai;");
  for (const auto& [path, blob] : scanned) {
    EXPECT_EQ(blob.size(), 2048u) << path;
    std::vector<float> values = vision::decode_embedding(blob);
    double norm = 0;
    for (float v : values) norm += double(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-4) << path;
  }
  EXPECT_NE(scanned.begin()->second, std::next(scanned.begin())->second);

  // A catalog scanned without vision holds no embedding until the enricher runs.
  const auto plain = run_cli({"scan", photos_.string(), "--db", enriched_.string()});
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_TRUE(embeddings(enriched_).empty());
  const auto enrich = run_cli({"enrich", "vision", "--db", enriched_.string()});
  ASSERT_EQ(enrich.code, 0) << enrich.out << enrich.err;
  EXPECT_THAT(enrich.out, HasSubstr("\nEnrich complete  |  enricher: vision  elapsed: "));
  EXPECT_THAT(enrich.out, HasSubstr("  Eligible:        3\n"
                                    "  Processed:       3\n"
                                    "  Embedded:        3\n"
                                    "  Skipped:         0\n"
                                    "  Missing source:  0\n"
                                    "  Failed:          0\n"));
  EXPECT_EQ(embeddings(enriched_), scanned);  // the same bytes for the same image

  // The command's unified engine loads the model and searches without error; no file name holds
  // the word, and random weights leave every similarity under the default floor.
  const auto search = run_cli({"search", "--unified", "dog", "--db", with_vision_.string()});
  EXPECT_EQ(search.code, 0);
  EXPECT_EQ(search.out, "No results found for: 'dog'\n");
  EXPECT_EQ(search.err, "");

  // The same engine with every similarity kept: the vision source ran over the stored rows and
  // returned every photo (random weights make the similarities themselves arbitrary).
  auto engine = search::build_default_engine(
      std::make_shared<search::VisionSearchProvider>(vision::make_default_provider(), -1.0));
  db::Connection conn = db::Connection::open(with_vision_, SQLITE_OPEN_READONLY);
  search::SearchRequest request;
  request.query = "dog";
  request.enable_vision = true;
  const auto results = engine->search(conn, request);
  const auto* vision_source =
      dynamic_cast<search::VisionSearchProviderBase*>(engine->providers().back().get());
  ASSERT_NE(vision_source, nullptr);
  const Row& status = vision_source->last_status;
  EXPECT_EQ(status["attempted"], true) << status.dump();
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["provider_loaded"], true);
  EXPECT_EQ(status["embed_ok"], true);
  EXPECT_EQ(status["model"], "ViT-B-32/openai");
  EXPECT_EQ(status["query_dim"], 512);
  EXPECT_EQ(status["searchable_embeddings"], 3);
  EXPECT_EQ(status["returned"], 3);
  EXPECT_EQ(results.size(), kPhotos.size());
  for (const auto& r : results) {
    EXPECT_THAT(r.matched_sources, ::testing::Contains("vision")) << r.path;
  }
}

}  // namespace
}  // namespace lumatrove
