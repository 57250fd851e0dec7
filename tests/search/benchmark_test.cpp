#include "lumatrove/search/benchmark.h"

#include <gtest/gtest.h>

#include "lumatrove/util/json.h"
#include "tests/benchmark/fake_engine.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::search {
namespace {

using benchmark::testing::ScriptedEngine;

class ThrowingEngine : public SearchFusionEngine {
 public:
  std::vector<SearchResult> search(db::Connection&, const SearchRequest&) override {
    throw RuntimeError("index gone");
  }
};

TEST(SearchBenchmark, ScoresSourcesPrecisionAndSummary) {
  lumatrove::testing::CatalogFixture catalog;
  ScriptedEngine engine;
  std::vector<SearchResult> results;
  const double scores[] = {1.0, 0.5, 0.25};
  for (int i = 0; i < 3; ++i) {
    SearchResult r;
    r.file_id = i + 1;
    r.filename = "f" + std::to_string(i) + ".jpg";
    r.path = "/p/" + r.filename;
    r.score = scores[i];
    r.matched_sources = i == 0 ? std::vector<std::string>{"ocr", "filename"}
                               : std::vector<std::string>{"filename"};
    results.push_back(r);
  }
  engine.answer_results("coffee", results);
  // Only "coffee" has relevant paths. "tax" has none, so its precision stays unset and is left out
  // of the means, hence n=1 in the summary.
  SearchBenchmark bench(engine, {{"coffee", {"/p/f1.jpg", "/p/elsewhere.jpg"}}});
  const BenchmarkReport report = bench.run(catalog.conn(), std::vector<std::string>{"coffee", "tax"}, 3);
  ASSERT_EQ(report.queries.size(), 2u);
  // The engine is asked for 10 hits although run() gets 3, since precision at 10 needs that depth.
  EXPECT_EQ(engine.requests[0].limit, 10);
  EXPECT_FALSE(engine.requests[0].enable_vision);
  const auto& q = report.queries[0];
  EXPECT_EQ(q.max_score, 1.0);
  // 1.75 / 3 = 0.58333, rounded to four places.
  EXPECT_EQ(q.mean_score, 0.5833);
  EXPECT_EQ(q.sources_seen, (std::vector<std::string>{"filename", "ocr"}));
  // One relevant hit, f1, is divided by the cutoff of 5 and not by the three hits returned.
  EXPECT_EQ(q.precision_at_5, 0.2);
  EXPECT_EQ(q.precision_at_10, 0.1);
  EXPECT_FALSE(report.queries[1].precision_at_5);

  const std::string text = report.summary();
  EXPECT_EQ(text.rfind("Lumatrove Search Benchmark\n" + std::string(44, '=') + "\n"
                       "Query                     N    Max   Mean      ms  Sources\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\ntax                       0      \u2014      \u2014"), std::string::npos);
  EXPECT_NE(text.find("Queries with results: 1 / 2"), std::string::npos);
  EXPECT_NE(text.find("\n\nPrecision@5  (mean): 0.200\nPrecision@10 (mean): 0.100  (n=1)"),
            std::string::npos);

  const Json json = util::parse_json(report.to_json());
  // The key order is kept as written; sorted keys would put "queries" first.
  EXPECT_EQ(json.begin().key(), "total_elapsed_ms");
  EXPECT_EQ(json["queries"][0]["top_filenames"].size(), 3u);
  EXPECT_TRUE(json["queries"][1]["precision_at_10"].is_null());
  EXPECT_NE(report.to_json().find("\n  \"queries\": ["), std::string::npos);
}

TEST(SearchBenchmark, DefaultCorpusAndEngineErrorsCountAsNoResults) {
  lumatrove::testing::CatalogFixture catalog;
  ThrowingEngine engine;
  SearchBenchmark bench(engine);
  const BenchmarkReport report = bench.run(catalog.conn(), std::nullopt);
  // Without a query list the built-in corpus of 30 runs to its end, despite an exception on each
  // search.
  ASSERT_EQ(report.queries.size(), 30u);
  EXPECT_EQ(report.queries.front().query, "coffee");
  EXPECT_EQ(report.queries.back().query, "source code");
  EXPECT_EQ(report.queries[0].total_results, 0);
  EXPECT_EQ(report.summary().find("Precision@5"), std::string::npos);
}

}  // namespace
}  // namespace lumatrove::search
