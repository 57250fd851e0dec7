// The shared embedding matrix per model.
#include "lumatrove/search/embedding_cache.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/time.h"

namespace lumatrove::search {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.embedding_cache");
  return logger;
}

// Accumulators wide enough for two AVX or four SSE registers; independent lanes let the compiler
// vectorise the sum without reassociating a single running total.
constexpr std::size_t kLanes = 16;

// Matrices of at least this many floats (4 MB) are multiplied on several threads; below it a
// thread's start costs more than its share saves.
constexpr std::size_t kParallelProductFloats = std::size_t{1} << 20;
// Rows per thread at the least, so each share streams a long run of memory.
constexpr std::size_t kMinRowsPerThread = 4096;

}  // namespace

bool decode_embedding_into(std::span<const std::uint8_t> blob, std::span<float> out) {
  if (out.empty() || blob.size() != out.size() * sizeof(float)) return false;
  // The blob's byte order is the host's on every platform this builds for (the vision provider
  // asserts little-endian).
  std::memcpy(out.data(), blob.data(), blob.size());
  return true;
}

float dot_product(const float* a, const float* b, std::size_t n) {
  float acc[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] += a[i + k] * b[i + k];
  }
  float sum = 0.0f;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (std::size_t k = 0; k < kLanes; ++k) sum += acc[k];
  return sum;
}

std::size_t product_threads(std::size_t rows, std::size_t dimension) {
  if (rows * dimension < kParallelProductFloats) return 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(rows / kMinRowsPerThread, 1, cores);
}

void matrix_vector(const CacheEntry& entry, std::span<const float> query, std::vector<float>& out,
                   std::size_t threads) {
  const std::size_t rows = entry.rows();
  const std::size_t dim = entry.dimension;
  out.resize(rows);
  // Each score is one row's own dot product, so the split never changes a value.
  const auto rows_between = [&](std::size_t from, std::size_t to) {
    const float* row = entry.row(from);
    for (std::size_t r = from; r < to; ++r, row += dim)
      out[r] = dot_product(row, query.data(), dim);
  };
  const std::size_t workers = std::min(rows, threads == 0 ? product_threads(rows, dim) : threads);
  if (workers < 2) {
    rows_between(0, rows);
    return;
  }
  // A large matrix is bound by memory bandwidth, which one core does not saturate: contiguous
  // shares of rows, the first on the caller's thread.
  const std::size_t share = (rows + workers - 1) / workers;
  std::vector<util::Thread> helpers;  // joined on return
  helpers.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t from = std::min(rows, w * share);
    const std::size_t to = std::min(rows, from + share);
    if (from >= to) break;
    try {
      helpers.emplace_back("lt-dot-product",
                           [&rows_between, from, to](std::stop_token) { rows_between(from, to); });
    } catch (const std::system_error&) {
      util::log_swallowed_failure(log(), "matrix product helper thread",
                                  "its share runs on the caller's thread", logging::Level::DEBUG);
      rows_between(from, to);  // no thread to spare: this share runs here
    }
  }
  rows_between(0, std::min(rows, share));
}

std::shared_ptr<const CacheEntry> EmbeddingCache::get_or_load(db::Connection& conn,
                                                              const std::string& model_name) {
  std::lock_guard lock(mu_);
  std::int64_t count = 0;
  try {
    const Json n =
        conn.scalar("SELECT COUNT(*) FROM vision_embeddings WHERE model_name = ?", {model_name});
    count = n.is_number_integer() ? n.get<std::int64_t>() : 0;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "embedding count", "no cached embeddings");
    return nullptr;
  }
  if (count <= 0) return nullptr;
  if (const auto it = entries_.find(model_name);
      it != entries_.end() && it->second->row_count == count) {
    return it->second;
  }

  auto entry = std::make_shared<CacheEntry>();
  entry->model_name = model_name;
  entry->row_count = count;
  std::size_t skipped = 0;
  try {
    conn.for_each("SELECT file_id, embedding FROM vision_embeddings WHERE model_name = ?",
                  {model_name}, [&](const Row& row) {
                    const Json& id = row["file_id"];
                    const Json& blob = row["embedding"];
                    if (!id.is_number_integer() || !blob.is_binary() || blob.get_binary().empty()) {
                      ++skipped;
                      return;
                    }
                    const auto& bytes = blob.get_binary();
                    if (entry->dimension == 0) {
                      // The first row decides the width; a size that is not whole floats
                      // cannot be that first row.
                      if (bytes.size() % sizeof(float) != 0) {
                        ++skipped;
                        return;
                      }
                      entry->dimension = bytes.size() / sizeof(float);
                      entry->matrix.reserve(static_cast<std::size_t>(count) * entry->dimension);
                      entry->file_ids.reserve(static_cast<std::size_t>(count));
                    }
                    const std::size_t at = entry->matrix.size();
                    entry->matrix.resize(at + entry->dimension);
                    if (!decode_embedding_into(
                            bytes, std::span<float>(entry->matrix.data() + at, entry->dimension))) {
                      entry->matrix.resize(at);
                      ++skipped;
                      return;
                    }
                    entry->file_ids.push_back(id.get<std::int64_t>());
                  });
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "embedding load", "no cached embeddings");
    return nullptr;
  }
  if (skipped > 0) {
    entry->matrix.shrink_to_fit();
    log().warning("embedding cache: " + std::to_string(skipped) + " stored embedding(s) of " +
                  model_name + " could not be decoded and were left out");
  }
  if (entry->file_ids.empty()) return nullptr;
  entry->filled_at = util::monotonic_now();
  std::shared_ptr<const CacheEntry> frozen = std::move(entry);
  entries_[model_name] = frozen;
  return frozen;
}

void EmbeddingCache::invalidate(const std::optional<std::string>& model_name) {
  std::lock_guard lock(mu_);
  if (model_name) {
    entries_.erase(*model_name);
  } else {
    entries_.clear();
  }
}

}  // namespace lumatrove::search
