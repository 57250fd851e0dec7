// The per-model matrix of stored image embeddings that vision search and similar-image search
// share, and the dot products over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::search {

// One model's decodable embeddings as one row-major float matrix; never changed once built.
struct CacheEntry {
  std::string model_name;
  // The file of each matrix row.
  std::vector<std::int64_t> file_ids;
  // rows() x dimension floats, row i belonging to file_ids[i].
  std::vector<float> matrix;
  std::size_t dimension = 0;
  // The model's stored rows when loaded, undecodable ones included.
  std::int64_t row_count = 0;
  // Monotonic seconds at loading.
  double filled_at = 0.0;

  std::size_t rows() const { return file_ids.size(); }
  const float* row(std::size_t i) const { return matrix.data() + i * dimension; }
};

// Decodes a stored blob (little-endian 32-bit floats) into `out`; false unless the blob holds
// exactly out.size() values.
bool decode_embedding_into(std::span<const std::uint8_t> blob, std::span<float> out);

// Sum of a[i] * b[i] for i in 0..n.
float dot_product(const float* a, const float* b, std::size_t n);

// How many threads matrix_vector uses by default for a rows x dimension matrix: one for a small
// matrix, else one per share of rows, at most one per core.
std::size_t product_threads(std::size_t rows, std::size_t dimension);

// out[i] = row i of `entry` dotted with `query` (query.size() must equal entry.dimension). The rows
// are split over `threads` threads (0: product_threads); every split gives the same values.
void matrix_vector(const CacheEntry& entry, std::span<const float> query, std::vector<float>& out,
                   std::size_t threads = 0);

// Embedding matrices by model, filled lazily and reloaded when the model's stored row count
// changes. Thread-safe: one lock guards the map and every load, so concurrent callers for a
// stale model wait for one reload; returned entries are shared and immutable.
class EmbeddingCache {
 public:
  EmbeddingCache() = default;
  EmbeddingCache(const EmbeddingCache&) = delete;
  EmbeddingCache& operator=(const EmbeddingCache&) = delete;

  // The model's entry, loading it when absent or when the stored row count changed; nothing when
  // the model has no decodable embedding or the catalog cannot be read. Read only; never throws
  // for database problems.
  std::shared_ptr<const CacheEntry> get_or_load(db::Connection& conn,
                                                const std::string& model_name);
  // Drops the model's entry, or every entry without a model name.
  void invalidate(const std::optional<std::string>& model_name = std::nullopt);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CacheEntry>> entries_;
};

}  // namespace lumatrove::search
