// The vision search provider: text queries compared with stored image embeddings.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lumatrove/search/embedding_cache.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::search {

// Embeds the query with the vision provider and scores the images whose stored embedding of the
// same model reaches the floor, normalised to the best. With an embedding cache the comparison is
// one matrix-vector product; without one (or when the cache has no usable entry) the stored rows
// are read and compared one by one. Never embeds images, never writes, never throws from
// `search`: every problem ends in an empty map and a skip reason in `last_status`. One instance
// serves one search at a time; the cache may be shared.
class VisionSearchProvider : public VisionSearchProviderBase {
 public:
  explicit VisionSearchProvider(std::shared_ptr<vision::VisionProvider> provider = nullptr,
                                std::optional<double> min_similarity = std::nullopt,
                                std::shared_ptr<EmbeddingCache> embedding_cache = nullptr);

  FileScores search(db::Connection& conn, const SearchRequest& request) override;
  // "Vision embedding matched '<query>' (similarity <score, 2 places>)".
  std::string explain(const std::string& query, std::int64_t file_id, double score) override;
  // Every query token and phrase matched, field "vision_embedding"; reads nothing.
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override;

  double min_similarity() const { return min_similarity_; }

 private:
  // Scores from the cached matrix; false when the cache path cannot serve (the row path runs).
  bool search_cached(db::Connection& conn, const std::string& model,
                     const std::vector<float>& query, FileScores& kept);
  // Scores from the stored rows; false when the search ends here with a skip reason.
  bool search_rows(db::Connection& conn, const std::string& model,
                   const vision::EmbeddingBlob& blob, const std::vector<float>& query,
                   FileScores& kept);
  // Sets the skip reason of an empty result with no comparable rows.
  void note_no_rows_for_model(db::Connection& conn);
  void keep(FileScores& kept, std::int64_t file_id, double similarity);
  void widen_range(double similarity);

  std::shared_ptr<vision::VisionProvider> provider_;
  double min_similarity_;
  std::shared_ptr<EmbeddingCache> cache_;
};

}  // namespace lumatrove::search
