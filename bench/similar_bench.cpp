// Similar-image benchmark: nearest neighbours of a seed over a catalog of stored 512-value
// embeddings, through the shared embedding cache, at growing catalog sizes. The cache's fill (the
// first load of the matrix from the catalog) is timed apart from the queries.
//
// Usage: similar_bench [SIZE ...]   (default: 200000 1000000 embeddings)

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/search/similar_images.h"
#include "lumatrove/util/json.h"
#include "lumatrove/vision/provider.h"

namespace {

namespace fs = std::filesystem;
using lumatrove::Json;
using lumatrove::db::Connection;

constexpr int kDim = 512;
// Images fall into this many looks, each a centre plus noise: a seed has real neighbours above
// the default floor (about 0.8 within a look), as in an archive of photo bursts and series.
constexpr int kLooks = 1000;
constexpr int kQueries = 21;

const char* kModel = "ViT-B-32/openai";

std::vector<float> unit(std::vector<float> v) {
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= scale;
  return v;
}

void fill_catalog(Connection& conn, std::int64_t count) {
  std::mt19937 rng(20261216);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<std::vector<float>> looks;
  looks.reserve(kLooks);
  for (int k = 0; k < kLooks; ++k) {
    std::vector<float> centre(kDim);
    for (float& x : centre) x = gauss(rng);
    looks.push_back(unit(std::move(centre)));
  }
  const float noise = 0.5f / std::sqrt(static_cast<float>(kDim));

  conn.execute("INSERT INTO drives (id, mount_path, first_seen_at) VALUES (1, '/vol/bench', 0)");
  conn.execute(
      "INSERT INTO scans (id, drive_id, root_path, status, started_at) "
      "VALUES (1, 1, '/vol/bench', 'complete', 1700000000)");
  std::vector<float> v(kDim);
  for (std::int64_t id = 1; id <= count; ++id) {
    const std::string name = "IMG_" + std::to_string(id) + ".jpg";
    conn.execute(
        "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes, "
        "modified_at, mime_type) VALUES (?, 1, 1, ?, ?, '.jpg', 2500000, 1700000000, "
        "'image/jpeg')",
        {id, "/vol/bench/" + name, name});
    const auto& centre = looks[static_cast<std::size_t>(id % kLooks)];
    for (int i = 0; i < kDim; ++i) v[i] = centre[i] + noise * gauss(rng);
    conn.execute(
        "INSERT INTO vision_embeddings (file_id, model_name, embedding, created_at) "
        "VALUES (?, ?, ?, '2026-12-16T00:00:00Z')",
        {id, kModel, Json::binary(lumatrove::vision::encode_embedding(unit(v)))});
  }
  conn.commit();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

void time_queries(Connection& conn, lumatrove::search::SimilarImageEngine& engine,
                  std::int64_t count, const char* label) {
  std::mt19937_64 pick(7);
  std::vector<double> total_ms, compute_ms, load_ms;
  std::size_t found = 0;
  for (int q = 0; q < kQueries; ++q) {
    const auto seed = static_cast<std::int64_t>(1 + pick() % static_cast<std::uint64_t>(count));
    const auto start = std::chrono::steady_clock::now();
    const auto [results, meta] = engine.find_similar(conn, seed);
    total_ms.push_back(lumatrove::bench::seconds_since(start) * 1000.0);
    if (meta.contains("compute_ms")) compute_ms.push_back(meta["compute_ms"].get<double>());
    if (meta.contains("cache_load_ms")) load_ms.push_back(meta["cache_load_ms"].get<double>());
    found += results.size();
    if (q == 0 && meta.contains("error")) {
      std::printf("          error: %s\n", meta["error"].get<std::string>().c_str());
    }
  }
  total_ms.erase(total_ms.begin());  // the first query warms the statement cache
  std::printf(
      "          similar query, %s (limit 24, floor 0.7): median %.1f ms, p95 %.1f ms "
      "(seed and freshness check median %.1f ms, matrix product median %.1f ms; %.1f results "
      "per query)\n",
      label, percentile(total_ms, 0.5), percentile(total_ms, 0.95),
      load_ms.empty() ? 0.0 : percentile(load_ms, 0.5),
      compute_ms.empty() ? 0.0 : percentile(compute_ms, 0.5),
      static_cast<double>(found) / kQueries);
}

void run(std::int64_t count) {
  const fs::path dir =
      fs::temp_directory_path() / ("lumatrove-similar-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db_path = dir / "catalog.db";
  {
    Connection conn = lumatrove::db::open_db(db_path);
    lumatrove::db::apply_schema(conn);
    const auto start = std::chrono::steady_clock::now();
    fill_catalog(conn, count);
    std::printf("%8lld embeddings: catalog written in %.1f s (%.0f MB)\n",
                static_cast<long long>(count), lumatrove::bench::seconds_since(start),
                static_cast<double>(fs::file_size(db_path)) / 1e6);

    auto cache = std::make_shared<lumatrove::search::EmbeddingCache>();
    lumatrove::search::SimilarImageEngine engine(cache);
    const auto fill_start = std::chrono::steady_clock::now();
    const auto entry = cache->get_or_load(conn, kModel);
    const double fill = lumatrove::bench::seconds_since(fill_start);
    std::printf("          cache fill: %.2f s (%zu rows, %.0f MB of floats)\n", fill,
                entry ? entry->rows() : 0, entry ? entry->matrix.size() * 4.0 / 1e6 : 0.0);

    time_queries(conn, engine, count, "catalog schema as shipped");
    // The freshness check counts the model's rows; without an index on model_name that count
    // reads the whole table. Measured again with one, to show what the count costs.
    const auto index_start = std::chrono::steady_clock::now();
    conn.execute_script("CREATE INDEX bench_vision_model ON vision_embeddings(model_name)");
    std::printf("          (index on vision_embeddings(model_name) built in %.1f s)\n",
                lumatrove::bench::seconds_since(index_start));
    time_queries(conn, engine, count, "with a model_name index");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line shows as it comes, also in a log file
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {200000, 1000000};
  std::printf(
      "similar_bench: %d-value embeddings, aims: under 50 ms at 200,000 and 250 ms at "
      "1,000,000\n",
      kDim);
  for (const std::int64_t n : sizes) run(n);
  return 0;
}
