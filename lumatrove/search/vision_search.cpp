// The vision search provider.
#include "lumatrove/search/vision_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"

namespace lumatrove::search {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.vision");
  return logger;
}

// Models named with their counts beside "no_embeddings_for_model".
constexpr std::int64_t kStoredModelsShown = 8;

std::int64_t counter(const Row& status, const char* key) {
  return status[key].get<std::int64_t>();
}

// Reads the key before writing it, so the counter must already hold an integer; search lays the
// counters down from vision_status_idle before any step bumps them.
void bump(Row& status, const char* key, std::int64_t by = 1) {
  status[key] = counter(status, key) + by;
}

}  // namespace

// Each argument may be missing. Without a provider every search ends with "provider_unavailable",
// without a threshold kVisionMinSimilarity applies, and without a cache the stored rows are
// compared directly.
VisionSearchProvider::VisionSearchProvider(std::shared_ptr<vision::VisionProvider> provider,
                                           std::optional<double> min_similarity,
                                           std::shared_ptr<EmbeddingCache> embedding_cache)
    : provider_(std::move(provider)),
      min_similarity_(min_similarity.value_or(kVisionMinSimilarity)),
      cache_(std::move(embedding_cache)) {}

// Keeps the highest similarity when a file turns up more than once: 0.31 then 0.42 leaves 0.42,
// and a later 0.42 or lower changes nothing. Both maps are written together, so
// last_raw_similarity still has the unscaled value after search divides its own copy by the best
// score.
void VisionSearchProvider::keep(FileScores& kept, std::int64_t file_id, double similarity) {
  const double* have = kept.find(file_id);
  if (have && *have >= similarity) return;
  kept.insert_or_assign(file_id, similarity);
  last_raw_similarity.insert_or_assign(file_id, similarity);
}

// Null marks a range with no value yet, so the first similarity sets both ends. Rounding comes
// before the comparison because the stored ends are rounded too.
void VisionSearchProvider::widen_range(double similarity) {
  const double rounded = util::round_half_even(similarity, 4);
  if (last_status["score_min"].is_null() || rounded < last_status["score_min"].get<double>()) {
    last_status["score_min"] = rounded;
  }
  if (last_status["score_max"].is_null() || rounded > last_status["score_max"].get<double>()) {
    last_status["score_max"] = rounded;
  }
}

// Returns true when the cache settled the search, even if it settled it with a skip_reason, and
// false when search must go on to search_rows. A failed lookup only costs the faster path.
bool VisionSearchProvider::search_cached(db::Connection& conn, const std::string& model,
                                         const std::vector<float>& query, FileScores& kept) {
  std::shared_ptr<const CacheEntry> entry;
  try {
    entry = cache_->get_or_load(conn, model);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision cache lookup", "stored rows compared instead");
  }
  // The matrix must hold exactly rows times dimension floats, since its rows are paired with
  // file_ids by position. An entry with no rows but a nonzero dimension passes and ends as a
  // search with nothing kept.
  if (!entry || entry->dimension == 0 || entry->matrix.size() != entry->rows() * entry->dimension) {
    return false;
  }
  const auto rows = static_cast<std::int64_t>(entry->rows());
  last_status["searchable_embeddings"] = rows;
  // The entry has one dimension for all its rows, so a mismatch rules out every one: 200 rows of
  // 512 floats against a query of 768 give incompatible_dim 200. Reading the stored rows is not
  // tried after that.
  if (entry->dimension != query.size()) {
    last_status["incompatible_dim"] = rows;
    last_status["skip_reason"] = "embeddings_incompatible";
    return true;
  }
  try {
    std::vector<float> similarities;
    matrix_vector(*entry, query, similarities);
    last_status["raw_candidates"] = rows;
    // The threshold is narrowed to float to compare like with like. The float nearest 0.7 is about
    // 0.69999999 as a double, so a similarity of exactly that float would miss a double threshold
    // of 0.7.
    const auto floor32 = static_cast<float>(min_similarity_);
    std::int64_t above = 0;
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -lowest;
    for (std::size_t i = 0; i < similarities.size(); ++i) {
      const float s = std::clamp(similarities[i], 0.0f, 1.0f);
      lowest = std::min(lowest, s);
      highest = std::max(highest, s);
      if (s >= floor32) {
        ++above;
        keep(kept, entry->file_ids[i], s);
      }
    }
    // With no rows the two ends are still infinities, which must not reach the status.
    if (rows > 0) {
      widen_range(lowest);
      widen_range(highest);
    }
    last_status["above_threshold"] = above;
    return true;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision matrix search", "stored rows compared instead");
    // search_rows adds to the same counters, map and range, so partial results have to go first;
    // otherwise 500 candidates counted here would be counted again on top.
    kept.clear();
    last_raw_similarity.clear();
    for (const char* key : {"raw_candidates", "above_threshold", "incompatible_dim"}) {
      last_status[key] = 0;
    }
    last_status["score_min"] = nullptr;
    last_status["score_max"] = nullptr;
    return false;
  }
}

// Compares the query with the model's stored rows one at a time. Returns true if at least one row
// could be compared, even when none reached the threshold; before returning false it has a
// skip_reason set.
bool VisionSearchProvider::search_rows(db::Connection& conn, const std::string& model,
                                       const vision::EmbeddingBlob& blob,
                                       const std::vector<float>& query, FileScores& kept) {
  std::int64_t rows = 0;
  // One buffer serves all rows. It has the query's length, which is why a row's byte size is
  // checked against the query blob before decoding into it.
  std::vector<float> values(query.size());
  try {
    conn.for_each(
        "SELECT file_id, embedding FROM vision_embeddings WHERE model_name = ?", {model},
        [&](const Row& row) {
          ++rows;
          const Json& embedding = row["embedding"];
          if (!embedding.is_binary() || !row["file_id"].is_number_integer()) {
            bump(last_status, "malformed");
            return;
          }
          if (embedding.get_binary().size() != blob.size()) {
            bump(last_status, "incompatible_dim");
            return;
          }
          if (!decode_embedding_into(embedding.get_binary(), values)) {
            bump(last_status, "malformed");
            return;
          }
          const double similarity = std::max(
              0.0, static_cast<double>(dot_product(values.data(), query.data(), query.size())));
          bump(last_status, "raw_candidates");
          widen_range(similarity);
          if (similarity >= min_similarity_) {
            bump(last_status, "above_threshold");
            keep(kept, row["file_id"].get<std::int64_t>(), similarity);
          }
        });
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision embedding read", "no vision results");
    kept.clear();
    last_raw_similarity.clear();
    last_status["skip_reason"] = "storage_error";
    return false;
  }
  // Counts every row read, including malformed ones and those of another size, so rows can exist
  // while raw_candidates stays 0.
  last_status["searchable_embeddings"] = rows;
  if (rows == 0) {
    note_no_rows_for_model(conn);
    return false;
  }
  if (counter(last_status, "raw_candidates") == 0) {
    last_status["skip_reason"] = "embeddings_incompatible";
    return false;
  }
  return true;
}

// Tells an empty table apart from one that has embeddings only under other model names, and lists
// those models for the second case.
void VisionSearchProvider::note_no_rows_for_model(db::Connection& conn) {
  std::int64_t total = 0;
  try {
    const Json n = conn.scalar("SELECT COUNT(*) FROM vision_embeddings");
    total = n.is_number_integer() ? n.get<std::int64_t>() : 0;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision embedding count");
  }
  if (total == 0) {
    last_status["skip_reason"] = "no_vision_data";
    return;
  }
  // Set before the models are listed, so a failure in that query loses only the list and not the
  // reason.
  last_status["skip_reason"] = "no_embeddings_for_model";
  try {
    Row models = Row::object();
    for (const Row& row :
         conn.query("SELECT model_name, COUNT(*) AS n FROM vision_embeddings GROUP BY model_name "
                    "ORDER BY n DESC, model_name LIMIT ?",
                    {kStoredModelsShown})) {
      const std::string name =
          row["model_name"].is_string() ? row["model_name"].get<std::string>() : "";
      models[name] = row["n"];
    }
    last_status["stored_models"] = models;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision stored models");
  }
}

// Embeds the query text, compares it through the cache or the stored rows, then scales, orders and
// cuts the scores. Failures caught along the way give an empty result with the cause in
// skip_reason.
FileScores VisionSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  last_raw_similarity.clear();
  last_status = vision_status_idle();
  last_status["attempted"] = true;
  // Must be null from here on: a later test takes any skip_reason as the end of the search.
  last_status["skip_reason"] = nullptr;

  if (!provider_) {
    last_status["skip_reason"] = "provider_unavailable";
    return {};
  }
  last_status["provider_loaded"] = true;

  vision::EmbeddingBlob blob;
  std::string model;
  try {
    blob = provider_->embed_text(request.query);
    model = provider_->model_name();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "vision query embedding", "no vision results");
    last_status["skip_reason"] = "query_embed_failed";
    return {};
  }
  last_status["model"] = model;
  // A blob of 10 bytes, for example, would leave half a float over.
  if (blob.empty() || blob.size() % sizeof(float) != 0) {
    log().warning("vision query embedding has " + std::to_string(blob.size()) +
                  " bytes, not a whole number of 32-bit floats; no vision results");
    last_status["skip_reason"] = "query_embed_failed";
    return {};
  }
  std::vector<float> query(blob.size() / sizeof(float));
  decode_embedding_into(blob, query);
  last_status["embed_ok"] = true;
  last_status["query_dim"] = static_cast<std::int64_t>(query.size());

  FileScores kept;
  const bool cached = cache_ && search_cached(conn, model, query, kept);
  if (!cached && !search_rows(conn, model, blob, query, kept)) return {};
  // Reached with a reason set when the cache answered that its dimension does not fit the query.
  if (!last_status["skip_reason"].is_null()) return {};

  if (kept.empty()) {
    // Zero here comes from a cache entry without rows, as search_rows reports that case itself.
    if (counter(last_status, "searchable_embeddings") == 0) {
      note_no_rows_for_model(conn);
    } else {
      last_status["skip_reason"] = "no_candidates_above_threshold";
    }
    return {};
  }

  double best = 0.0;
  for (const auto& [id, score] : kept) best = std::max(best, score);
  std::vector<std::pair<std::int64_t, double>> ordered(kept.begin(), kept.end());
  // Scales the best file to 1.0, so 0.4 and 0.3 become 1.0 and 0.75. With a threshold of 0 or less
  // all the kept scores can be 0, and the division is then left out.
  if (best > 0.0) {
    for (auto& entry : ordered) entry.second /= best;
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // A negative budget is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number. The cut follows the sort so that the lowest scores are the ones dropped.
  const auto budget =
      static_cast<std::size_t>(std::max<std::int64_t>(0, request.candidate_budget()));
  if (ordered.size() > budget) ordered.resize(budget);

  FileScores out;
  for (const auto& [id, score] : ordered) out.insert_or_assign(id, score);
  last_status["ok"] = true;
  last_status["returned"] = static_cast<std::int64_t>(out.size());
  return out;
}

// Prints the score it is given to two decimals: 0.8349 for "red barn" reads "Vision embedding
// matched 'red barn' (similarity 0.83)".
std::string VisionSearchProvider::explain(const std::string& query, std::int64_t, double score) {
  return "Vision embedding matched '" + query + "' (similarity " + util::format_fixed(score, 2) +
         ")";
}

// An embedding matches the query as a whole, so all its terms and phrases are reported whatever
// the file, and the database is not read.
TermMatchDetail VisionSearchProvider::term_match_detail(const std::string& query, std::int64_t,
                                                        db::Connection&) {
  TermMatchDetail detail;
  detail.provider = name();
  detail.matched_terms = tokenize(query);
  detail.phrases_matched = extract_phrases(query);
  detail.match_field = "vision_embedding";
  return detail;
}

}  // namespace lumatrove::search
