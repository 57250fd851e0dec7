// Nearest neighbours of a seed image over the shared embedding matrix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/search/embedding_cache.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

// Default cosine floor for similar images and default number of neighbours.
inline constexpr double kSimilarMinSimilarity = 0.7;
inline constexpr std::int64_t kSimilarDefaultLimit = 24;

// One neighbour with the file's catalog facts.
struct SimilarImageResult {
  std::int64_t file_id = 0;
  double similarity = 0.0;  // rounded to 4 places
  std::string filename;
  std::string path;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  // "/thumbnail/<id>" when a thumbnail path is stored.
  std::optional<std::string> thumbnail_url;
};

// Finds the images whose stored embeddings are closest to a seed's. Thread-safe as far as its
// cache is: any number of requests may share one engine.
class SimilarImageEngine {
 public:
  explicit SimilarImageEngine(std::shared_ptr<EmbeddingCache> cache,
                              double min_similarity = kSimilarMinSimilarity);

  // Neighbours best first (the seed never among them) and the run's meta: on success
  // {"elapsed_ms", "cache_load_ms", "compute_ms", "cache_size", "candidates_above_threshold",
  // "model_name"}; with nothing at the floor {"elapsed_ms", "cache_size",
  // "candidates_above_threshold": 0}; an empty meta for a limit below 1; {"error": text} for a
  // seed without an embedding, an empty corpus or a read failure. `min_similarity` defaults to
  // the engine's floor and `model_name` to the seed's own model. Read only; never throws for
  // catalog problems.
  std::pair<std::vector<SimilarImageResult>, Row> find_similar(
      db::Connection& conn, std::int64_t seed_file_id, std::int64_t limit = kSimilarDefaultLimit,
      std::optional<double> min_similarity = std::nullopt,
      std::optional<std::string> model_name = std::nullopt);

  EmbeddingCache& cache() { return *cache_; }
  const std::shared_ptr<EmbeddingCache>& shared_cache() const { return cache_; }
  double min_similarity() const { return min_similarity_; }

 private:
  std::shared_ptr<EmbeddingCache> cache_;
  double min_similarity_;
};

}  // namespace lumatrove::search
