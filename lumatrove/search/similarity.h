// Similarity providers behind the similar-image features, their registry by slug, common
// neighbours of several seeds, and the threshold presets and relationship bands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/search/similar_images.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

// One neighbour: cosine similarity in 0..1 (1.0 for identical embeddings).
struct SimilarNeighbor {
  std::int64_t file_id = 0;
  double similarity = 0.0;
  bool operator==(const SimilarNeighbor&) const = default;
};

using Neighbors = std::pair<std::vector<SimilarNeighbor>, Row>;

// What the similar-image features ask of a backend. A missing seed, embedding or corpus never
// throws: the answer is an empty list with an "error" in the meta.
class SimilarityProvider {
 public:
  virtual ~SimilarityProvider() = default;
  // Most similar first, at most `limit`; the meta carries diagnostics or an "error". Without a
  // floor the provider's default applies.
  virtual Neighbors find_neighbors(db::Connection& conn, std::int64_t seed_file_id,
                                   std::int64_t limit = kSimilarDefaultLimit,
                                   std::optional<double> min_similarity = std::nullopt) = 0;
  // True when the file has a stored embedding; false on a read failure.
  virtual bool has_embedding(db::Connection& conn, std::int64_t file_id) = 0;
  // A stable label of the backend.
  virtual std::string model_name() const = 0;
  virtual bool is_available() const { return true; }
};

// Neighbours from stored embeddings through a similar-image engine (the seed's own model).
class EmbeddingSimilarityProvider : public SimilarityProvider {
 public:
  // Without an engine, a private one over `cache` (or a new cache).
  explicit EmbeddingSimilarityProvider(std::shared_ptr<SimilarImageEngine> engine = nullptr,
                                       std::shared_ptr<EmbeddingCache> cache = nullptr,
                                       std::string model_id = "openclip");

  // The engine's results as neighbours; its meta unchanged.
  Neighbors find_neighbors(db::Connection& conn, std::int64_t seed_file_id,
                           std::int64_t limit = kSimilarDefaultLimit,
                           std::optional<double> min_similarity = std::nullopt) override;
  bool has_embedding(db::Connection& conn, std::int64_t file_id) override;
  std::string model_name() const override { return model_id_; }
  const std::shared_ptr<SimilarImageEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<SimilarImageEngine> engine_;
  std::string model_id_;
};

// Finds nothing: "No similarity provider available (no embeddings)."
class NullSimilarityProvider : public SimilarityProvider {
 public:
  Neighbors find_neighbors(db::Connection& conn, std::int64_t seed_file_id,
                           std::int64_t limit = kSimilarDefaultLimit,
                           std::optional<double> min_similarity = std::nullopt) override;
  bool has_embedding(db::Connection&, std::int64_t) override { return false; }
  std::string model_name() const override { return "null"; }
};

// Makes a provider; the engine is the caller's shared one (a factory may ignore it).
using SimilarityFactory =
    std::function<std::shared_ptr<SimilarityProvider>(std::shared_ptr<SimilarImageEngine>)>;

// Every slug the system knows of; "siglip" and "dinov2" have no factory until one is registered.
inline constexpr std::array<const char*, 5> kKnownProviders = {"embedding", "openclip", "siglip",
                                                               "dinov2", "null"};

// Stores `factory` under the trimmed, lower-cased slug, replacing any earlier one. Thread-safe.
void register_provider(std::string_view slug, SimilarityFactory factory);
// The provider of the trimmed, lower-cased slug, given `engine`; a null provider for a slug
// without a factory or a factory that fails. Never throws; thread-safe.
std::shared_ptr<SimilarityProvider> get_similarity_provider(
    std::string_view name = "embedding", std::shared_ptr<SimilarImageEngine> engine = nullptr);

// Images similar to every seed. One seed: the provider's find_neighbors unchanged. Several: up to
// `per_seed_limit` neighbours each, the files common to all (seeds excluded) scored by their mean
// similarity (4 places), best first, at most `limit`; meta "seed_count", "common_count", or the
// first failing seed's "error" and "unresolved_seed". No seeds: "No seed images supplied.".
Neighbors find_common_neighbors(SimilarityProvider& provider, db::Connection& conn,
                                const std::vector<std::int64_t>& seed_file_ids,
                                std::int64_t limit = kSimilarDefaultLimit,
                                std::optional<double> min_similarity = std::nullopt,
                                std::int64_t per_seed_limit = 200);

// How tight a neighbourhood the user asked for, in order.
struct ThresholdPreset {
  const char* name;
  double floor;
  const char* label;
};
inline constexpr std::array<ThresholdPreset, 3> kThresholdPresets = {{
    {"very_similar", 0.95, "Very Similar"},
    {"similar", 0.85, "Similar"},
    {"broad", 0.7, "Broad Match"},
}};
inline constexpr const char* kDefaultThresholdName = "similar";

// The relationship bands that label a result (they never reorder), highest floor first.
struct SimilarityMode {
  const char* slug;
  double floor;
  const char* label;
};
inline constexpr std::array<SimilarityMode, 5> kSimilarityModes = {{
    {"exact", 0.98, "Exact duplicate"},
    {"near", 0.92, "Near-duplicate"},
    {"composition", 0.85, "Similar composition"},
    {"subject", 0.78, "Similar subject"},
    {"semantic", 0.0, "Similar"},
}};

// A preset's floor (trimmed, any case), else the text as a number clamped to 0..1; nothing for
// nothing, blank or unreadable text.
std::optional<double> resolve_threshold(const std::optional<std::string>& value);
// The preset's label (trimmed, any case); "" for anything else.
std::string threshold_label(const std::optional<std::string>& name);
// The band's floor for a slug (trimmed, any case); nothing for anything else.
std::optional<double> mode_floor(const std::optional<std::string>& slug);
// Slug and label of the first band whose floor is at or below `score`; the last band below all.
std::pair<std::string, std::string> classify_similarity(double score);
// The same for a JSON value; a non-number counts as 0.0.
std::pair<std::string, std::string> classify_similarity(const Json& score);
// [{"name", "label", "floor"}] in preset order.
Json list_thresholds();

}  // namespace lumatrove::search
