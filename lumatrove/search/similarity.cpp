// Similarity providers, their registry, common neighbours and the threshold rules.
#include "lumatrove/search/similarity.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

// Puts similar-image search behind interchangeable providers chosen by slug, and turns user text
// and scores into floors and labels. A slug is normalised and looked up in the registry, whose
// factory builds a provider around the caller's engine; a missing or failing factory leads to the
// null provider. Callers query that provider directly or through find_common_neighbors, and learn
// of failures from the "error" entry in the meta. The registry is the mutable state shared between
// calls and guards itself with a mutex. The threshold and band functions read only constant
// tables.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.similarity");
  return logger;
}

// Registration, lookup, presets and bands all compare in this form, so " OpenCLIP " and "openclip"
// are the same name.
std::string slug_of(std::string_view text) {
  return util::to_lower_ascii(util::trim(text));
}

// A null engine may be passed on here; the provider's constructor then builds a private one.
std::shared_ptr<SimilarityProvider> make_embedding(std::shared_ptr<SimilarImageEngine> engine) {
  return std::make_shared<EmbeddingSimilarityProvider>(std::move(engine));
}

// The registry the system starts with; register_provider adds to it.
class Registry {
 public:
  // "embedding" and "openclip" share one factory, so both slugs give the same kind of provider.
  Registry() {
    factories_["null"] = [](std::shared_ptr<SimilarImageEngine>) {
      return std::make_shared<NullSimilarityProvider>();
    };
    factories_["embedding"] = make_embedding;
    factories_["openclip"] = make_embedding;
  }
  void add(const std::string& slug, SimilarityFactory factory) {
    std::lock_guard lock(mu_);
    factories_[slug] = std::move(factory);
  }
  // Returns a copy, so the caller runs the factory after the lock is released: a factory may
  // itself register a provider without deadlock, and a replacement cannot destroy it mid-call. An
  // unknown slug gives an empty function, which tests false.
  SimilarityFactory find(const std::string& slug) {
    std::lock_guard lock(mu_);
    const auto it = factories_.find(slug);
    return it == factories_.end() ? SimilarityFactory{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, SimilarityFactory> factories_;
};

Registry& registry() {
  // Built on first use, which C++ does once even with several threads, so registration also works
  // during another file's static initialisation.
  static Registry instance;
  return instance;
}

// The whole of the trimmed text as a real number; nothing otherwise (NaN included).
std::optional<double> parse_real(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // std::from_chars takes a minus sign but no plus, so "+0.8" needs its sign removed first.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must reach the end of the text: "0.8x" stops before the "x" and is refused. A value
  // out of range sets ec and is refused as well.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// A given engine wins and `cache` is then ignored. Either way engine_ ends up non-null, as
// find_neighbors needs.
EmbeddingSimilarityProvider::EmbeddingSimilarityProvider(std::shared_ptr<SimilarImageEngine> engine,
                                                         std::shared_ptr<EmbeddingCache> cache,
                                                         std::string model_id)
    : engine_(engine ? std::move(engine)
                     : std::make_shared<SimilarImageEngine>(
                           cache ? std::move(cache) : std::make_shared<EmbeddingCache>())),
      model_id_(std::move(model_id)) {}

Neighbors EmbeddingSimilarityProvider::find_neighbors(db::Connection& conn,
                                                      std::int64_t seed_file_id, std::int64_t limit,
                                                      std::optional<double> min_similarity) {
  // No model name is passed, so the engine settles it from the seed's row.
  auto [results, meta] = engine_->find_similar(conn, seed_file_id, limit, min_similarity);
  std::vector<SimilarNeighbor> neighbors;
  neighbors.reserve(results.size());
  for (const SimilarImageResult& r : results) neighbors.push_back({r.file_id, r.similarity});
  return {std::move(neighbors), std::move(meta)};
}

bool EmbeddingSimilarityProvider::has_embedding(db::Connection& conn, std::int64_t file_id) {
  try {
    // A null scalar is taken to mean that no row matched, since a matching row yields 1.
    return !conn.scalar("SELECT 1 FROM vision_embeddings WHERE file_id = ? LIMIT 1", {file_id})
                .is_null();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "embedding lookup", "reported as not embedded");
    return false;
  }
}

Neighbors NullSimilarityProvider::find_neighbors(db::Connection&, std::int64_t, std::int64_t,
                                                 std::optional<double>) {
  Row meta = Row::object();
  meta["error"] = "No similarity provider available (no embeddings).";
  return {{}, meta};
}

void register_provider(std::string_view slug, SimilarityFactory factory) {
  registry().add(slug_of(slug), std::move(factory));
}

std::shared_ptr<SimilarityProvider> get_similarity_provider(
    std::string_view name, std::shared_ptr<SimilarImageEngine> engine) {
  const std::string slug = slug_of(name);
  if (const SimilarityFactory factory = registry().find(slug)) {
    try {
      // A factory that returns null falls through to the null provider, just like one that throws,
      // so callers never get a null pointer.
      if (auto provider = factory(std::move(engine))) return provider;
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "similarity provider " + slug, "the null provider");
    }
  }
  return std::make_shared<NullSimilarityProvider>();
}

Neighbors find_common_neighbors(SimilarityProvider& provider, db::Connection& conn,
                                const std::vector<std::int64_t>& seed_file_ids, std::int64_t limit,
                                std::optional<double> min_similarity, std::int64_t per_seed_limit) {
  if (seed_file_ids.empty()) {
    Row meta = Row::object();
    meta["error"] = "No seed images supplied.";
    return {{}, meta};
  }
  // One seed is asked with `limit`, not `per_seed_limit`, and its meta carries no "seed_count" or
  // "common_count".
  if (seed_file_ids.size() == 1) {
    return provider.find_neighbors(conn, seed_file_ids.front(), limit, min_similarity);
  }

  Row meta = Row::object();
  meta["seed_count"] = static_cast<std::int64_t>(seed_file_ids.size());
  // The set only filters the seeds out of the results. The loop walks the list as given, so a seed
  // listed twice is queried twice, counts twice in "seed_count" and weighs twice in the mean.
  const std::set<std::int64_t> seeds(seed_file_ids.begin(), seed_file_ids.end());
  std::vector<std::map<std::int64_t, double>> per_seed;
  for (const std::int64_t seed : seed_file_ids) {
    auto [neighbors, seed_meta] =
        provider.find_neighbors(conn, seed, per_seed_limit, min_similarity);
    // Only an empty list with an "error" stops the run. An empty list without one means the seed
    // has no neighbours at the floor; the loop goes on and the common list ends up empty.
    if (neighbors.empty() && seed_meta.is_object() && seed_meta.contains("error")) {
      meta["error"] = seed_meta["error"];
      meta["unresolved_seed"] = seed;
      return {{}, meta};
    }
    std::map<std::int64_t, double> sims;
    for (const SimilarNeighbor& n : neighbors) {
      if (!seeds.count(n.file_id)) sims.emplace(n.file_id, n.similarity);
    }
    per_seed.push_back(std::move(sims));
  }

  std::vector<SimilarNeighbor> common;
  // A file common to all seeds must be in the first seed's map, so walking that one map is enough.
  for (const auto& [file_id, first] : per_seed.front()) {
    double sum = 0.0;
    bool everywhere = true;
    for (const auto& sims : per_seed) {
      const auto it = sims.find(file_id);
      if (it == sims.end()) {
        everywhere = false;
        break;
      }
      sum += it->second;
    }
    // A file at 0.91 for one seed and 0.84 for another scores 0.875; one missing from either map
    // is dropped.
    if (everywhere) {
      common.push_back(
          {file_id, util::round_half_even(sum / static_cast<double>(per_seed.size()), 4)});
    }
  }
  // The map walk yields ascending ids and the stable sort keeps them so among equal means, which
  // makes the order repeatable.
  std::stable_sort(common.begin(), common.end(),
                   [](const auto& a, const auto& b) { return a.similarity > b.similarity; });
  // Counted before the cut, so it can exceed the length of the list. A negative limit is treated
  // as 0 below and empties the list.
  meta["common_count"] = static_cast<std::int64_t>(common.size());
  if (common.size() > static_cast<std::size_t>(std::max<std::int64_t>(0, limit))) {
    common.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
  }
  return {std::move(common), std::move(meta)};
}

std::optional<double> resolve_threshold(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string text = slug_of(*value);
  if (text.empty()) return std::nullopt;
  for (const ThresholdPreset& preset : kThresholdPresets) {
    if (text == preset.name) return preset.floor;
  }
  const auto number = parse_real(text);
  if (!number) return std::nullopt;
  // Numbers are fractions, not percentages: "0.8" stays 0.8, while "85" becomes 1.0 and "-1"
  // becomes 0.0.
  return std::clamp(*number, 0.0, 1.0);
}

std::string threshold_label(const std::optional<std::string>& name) {
  if (!name) return "";
  const std::string text = slug_of(*name);
  for (const ThresholdPreset& preset : kThresholdPresets) {
    if (text == preset.name) return preset.label;
  }
  return "";
}

std::optional<double> mode_floor(const std::optional<std::string>& slug) {
  if (!slug) return std::nullopt;
  const std::string text = slug_of(*slug);
  for (const SimilarityMode& mode : kSimilarityModes) {
    if (text == mode.slug) return mode.floor;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> classify_similarity(double score) {
  // Relies on the table running from the highest floor down, so the first hit is the tightest
  // band: 0.9 misses 0.98 and 0.92 and lands in "composition" at 0.85.
  for (const SimilarityMode& mode : kSimilarityModes) {
    if (mode.floor <= score) return {mode.slug, mode.label};
  }
  // Reached by a negative score, and by NaN, for which every comparison above is false.
  const SimilarityMode& last = kSimilarityModes.back();
  return {last.slug, last.label};
}

std::pair<std::string, std::string> classify_similarity(const Json& score) {
  if (score.is_number()) return classify_similarity(score.get<double>());
  if (score.is_string()) {
    return classify_similarity(parse_real(util::trim(score.get<std::string>())).value_or(0.0));
  }
  return classify_similarity(0.0);
}

Json list_thresholds() {
  Json out = Json::array();
  for (const ThresholdPreset& preset : kThresholdPresets) {
    Json item = Json::object();
    item["name"] = preset.name;
    item["label"] = preset.label;
    item["floor"] = preset.floor;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace lumatrove::search
