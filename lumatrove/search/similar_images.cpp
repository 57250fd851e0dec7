// The similar-image engine.
#include "lumatrove/search/similar_images.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"

namespace lumatrove::search {

namespace {

// Ids bound per metadata statement, well below SQLite's parameter limit.
constexpr std::size_t kFetchChunk = 500;

using Clock = std::chrono::steady_clock;

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.similar_images");
  return logger;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return util::round_half_even(std::chrono::duration<double, std::milli>(to - from).count(), 1);
}

Row error_meta(const std::string& text) {
  Row meta = Row::object();
  meta["error"] = text;
  return meta;
}

std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// A null cache is replaced by a fresh one, so cache_ is never null; cache() and find_similar
// dereference it without a check.
SimilarImageEngine::SimilarImageEngine(std::shared_ptr<EmbeddingCache> cache, double min_similarity)
    : cache_(cache ? std::move(cache) : std::make_shared<EmbeddingCache>()),
      min_similarity_(min_similarity) {}

// The steps run from cheap to costly: settle the model, read the seed's vector, score the whole
// matrix, keep the rows at the floor, rank them, and only then read catalog facts for the ranked
// few. A step that cannot go on returns at once with an empty list and its own meta.
std::pair<std::vector<SimilarImageResult>, Row> SimilarImageEngine::find_similar(
    db::Connection& conn, std::int64_t seed_file_id, std::int64_t limit,
    std::optional<double> min_similarity, std::optional<std::string> model_name) {
  const auto start = Clock::now();
  const double floor = min_similarity.value_or(min_similarity_);
  const std::string seed_text = std::to_string(seed_file_id);

  // The seed's own embedding row names the model. The query has no ORDER BY, so a file embedded
  // under several models gets whichever row SQLite yields first; pass model_name to fix the
  // choice.
  if (!model_name) {
    try {
      const Json model = conn.scalar(
          "SELECT model_name FROM vision_embeddings WHERE file_id = ? LIMIT 1", {seed_file_id});
      if (!model.is_string()) return {{}, error_meta("No embedding for file_id " + seed_text)};
      model_name = model.get<std::string>();
    } catch (const std::exception& e) {
      util::log_swallowed_failure(log(), "similar images: model lookup of seed file " + seed_text,
                                  "an error answer");
      return {{}, error_meta(std::string("DB error resolving model: ") + e.what())};
    }
  }

  std::vector<float> seed;
  try {
    const Json blob =
        conn.scalar("SELECT embedding FROM vision_embeddings WHERE file_id = ? AND model_name = ?",
                    {seed_file_id, *model_name});
    if (blob.is_null()) {
      return {{},
              error_meta("No embedding for file_id " + seed_text + " with model " + *model_name)};
    }
    // The size must divide by 4 before the resize below, which would otherwise drop the remainder
    // silently: 2048 bytes make 512 floats, 2050 bytes are refused.
    if (!blob.is_binary() || blob.get_binary().empty() || blob.get_binary().size() % 4 != 0) {
      return {{}, error_meta("Failed to load seed embedding: not a whole number of 32-bit floats")};
    }
    seed.resize(blob.get_binary().size() / sizeof(float));
    decode_embedding_into(blob.get_binary(), seed);
  } catch (const std::exception& e) {
    util::log_swallowed_failure(log(), "similar images: embedding read of seed file " + seed_text,
                                "an error answer");
    return {{}, error_meta(std::string("Failed to load seed embedding: ") + e.what())};
  }

  // Holding the shared pointer for the whole call keeps this entry alive, so positions in scores
  // and in file_ids keep referring to the same matrix.
  const std::shared_ptr<const CacheEntry> entry = cache_->get_or_load(conn, *model_name);
  if (!entry) return {{}, error_meta("No embeddings in cache")};
  // Taken before scoring, so "cache_load_ms" spans the model lookup and the seed read as well as
  // the cache call.
  const auto loaded = Clock::now();
  // The product below pairs each row with the seed value by value, so the lengths must agree
  // before it runs.
  if (entry->dimension != seed.size()) {
    return {{},
            error_meta("Failed to load seed embedding: it holds " + std::to_string(seed.size()) +
                       " values where the model's embeddings hold " +
                       std::to_string(entry->dimension))};
  }

  std::vector<float> scores;
  matrix_vector(*entry, seed, scores);
  // Scores are 32-bit: the floor is compared at the same precision, so a score equal to the floor
  // as typed qualifies.
  const auto floor32 = static_cast<float>(floor);
  bool seed_seen = false;
  std::vector<std::uint32_t> candidates;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Opposed vectors count as 0 and a rounding overshoot such as 1.0000001 as 1, which keeps
    // reported scores within 0..1.
    float s = std::clamp(scores[i], 0.0f, 1.0f);
    // The seed's own row would score about 1 and head the list. Marking it -1, under the clamped
    // range, makes it fail a floor within 0..1. Once it is found, the id comparison is skipped for
    // the remaining rows.
    if (!seed_seen && entry->file_ids[i] == seed_file_id) {
      seed_seen = true;
      s = -1.0f;
    }
    scores[i] = s;
    // Candidates are row positions, not file ids; they index both scores and entry->file_ids.
    if (s >= floor32) candidates.push_back(static_cast<std::uint32_t>(i));
  }
  const auto computed = Clock::now();

  const auto cache_size = static_cast<std::int64_t>(entry->file_ids.size());
  // Tested before the limit, so a run with nothing at the floor reports its counts even when the
  // limit is 0.
  if (candidates.empty()) {
    Row meta = Row::object();
    meta["elapsed_ms"] = ms_between(start, Clock::now());
    meta["cache_size"] = cache_size;
    meta["candidates_above_threshold"] = 0;
    return {{}, meta};
  }
  // Must come before the cast to size_t below, where -1 would turn into a huge number and keep
  // every candidate.
  if (limit <= 0) return {{}, Row::object()};

  const auto by_score = [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; };
  const std::size_t keep = std::min(candidates.size(), static_cast<std::size_t>(limit));
  // Only the first `keep` positions end up ordered; the rest stay unsorted, as only their number
  // is used later. Equal scores come out in no fixed order.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                    candidates.end(), by_score);

  std::vector<std::int64_t> ids;
  ids.reserve(keep);
  // ids[i] and candidates[i] describe the same neighbour; the result loop relies on that pairing.
  for (std::size_t i = 0; i < keep; ++i) ids.push_back(entry->file_ids[candidates[i]]);

  // An IN query promises no row order, so rows are filed by id and the ranking is restored by
  // walking ids.
  std::map<std::int64_t, Row> facts;
  try {
    // 1200 ids are read in three statements of 500, 500 and 200.
    for (std::size_t at = 0; at < ids.size(); at += kFetchChunk) {
      const std::size_t end = std::min(ids.size(), at + kFetchChunk);
      std::string marks;
      db::Params params;
      for (std::size_t i = at; i < end; ++i) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(ids[i]);
      }
      for (Row& row : conn.query("SELECT f.id AS id, f.filename AS filename, f.path AS path, "
                                 "f.mime_type AS mime_type, f.size_bytes AS size_bytes, "
                                 "m.thumbnail_path AS thumbnail_path FROM files f "
                                 "LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.id IN (" +
                                     marks + ")",
                                 params)) {
        const std::int64_t id = row["id"].get<std::int64_t>();
        facts[id] = std::move(row);
      }
    }
  } catch (const std::exception& e) {
    util::log_swallowed_failure(log(), "similar images: file facts read for seed file " + seed_text,
                                "an error answer");
    return {{}, error_meta(std::string("Failed to fetch file metadata: ") + e.what())};
  }

  std::vector<SimilarImageResult> results;
  results.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto it = facts.find(ids[i]);
    // An embedding whose files row is gone is passed over, so the list can be shorter than `keep`
    // while "candidates_above_threshold" still counts it.
    if (it == facts.end()) continue;
    const Row& f = it->second;
    SimilarImageResult r;
    r.file_id = ids[i];
    // Rounding comes after filtering and sorting: 0.69996 fails a floor of 0.7 although it would
    // round to it.
    r.similarity = util::round_half_even(scores[candidates[i]], 4);
    r.filename = text_or_empty(f["filename"]);
    r.path = text_or_empty(f["path"]);
    r.mime_type = text_or_empty(f["mime_type"]);
    r.size_bytes = f["size_bytes"].is_number_integer() ? f["size_bytes"].get<std::int64_t>() : 0;
    // The stored path only decides whether there is a URL; the URL itself is built from the id.
    if (!text_or_empty(f["thumbnail_path"]).empty())
      r.thumbnail_url = "/thumbnail/" + std::to_string(ids[i]);
    results.push_back(std::move(r));
  }

  const auto end = Clock::now();
  Row meta = Row::object();
  meta["elapsed_ms"] = ms_between(start, end);
  meta["cache_load_ms"] = ms_between(start, loaded);
  meta["compute_ms"] = ms_between(loaded, computed);
  meta["cache_size"] = cache_size;
  meta["candidates_above_threshold"] = static_cast<std::int64_t>(candidates.size());
  meta["model_name"] = *model_name;
  return {results, meta};
}

}  // namespace lumatrove::search
