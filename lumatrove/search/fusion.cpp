// The fusion search engine.
#include "lumatrove/search/fusion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>
#include <unordered_set>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/read_pool.h"
#include "lumatrove/search/providers.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

// Runs the enabled providers for one query, merges their scores into a ranked list and returns one
// page of results with explanations. search() drives the sequence: bound the query, collect score
// maps, take weighted sums, scale by the best, apply the coverage boost, add files near the
// matches' densest spot, push weak vision matches down, then sort and cut the page. The order
// matters, because later steps read the scores earlier ones wrote. The engine keeps the last total
// and the last location expansion, and the vision provider holds its own last status and
// similarities, so these describe the latest search only.
constexpr std::size_t kClusterMinAnchors = 3;
constexpr double kClusterRadiusKm = 2.0;
// Bounds the density count, which compares every anchor with every other: 80 anchors mean at most
// 6400 distance calculations.
constexpr std::size_t kClusterAnchorPool = 80;
// Limits the window rows with an accepted status, counted before files already matched or too far
// away are dropped, so fewer files than this may be added.
constexpr std::int64_t kClusterMaxExpansion = 4000;
constexpr double kClusterScoreMax = 0.3;
constexpr double kClusterScoreMin = 0.18;
constexpr double kEarthRadiusKm = 6371.0;
constexpr double kKmPerDegree = 111.0;
// Keeps the divisor for the longitude span above zero near the poles, where the cosine of the
// latitude approaches 0.
constexpr double kMinLonFactor = 0.000001;
// Without a GPS name match the anchors need more evidence before a cluster counts.
constexpr std::size_t kMinAnchorsWithoutGps = 5;
constexpr double kMinCoordShareWithoutGps = 0.6;
constexpr double kDensestShareWithGps = 0.5;
constexpr double kDensestShareWithoutGps = 0.7;
constexpr std::size_t kIdChunk = 900;

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.fusion");
  return logger;
}

// What `search` gives for `provider`; a failure is logged and yields no scores.
template <typename Search>
FileScores scores_or_none(const SearchProvider& provider, Search&& search) {
  // Catching everything here turns a failed provider into an empty map, which search() leaves out
  // of the fusion, so the other providers' matches still come back.
  try {
    return search();
  } catch (...) {
    util::log_swallowed_failure(log(), "provider " + util::py_repr(provider.name()) + " search",
                                "no candidates");
    return {};
  }
}

constexpr std::array<const char*, 3> kExpansionStatuses = {
    FileStatus::kExtracted, FileStatus::kSkipped, FileStatus::kUnsupported};

// Fused entries sorted by value, descending; equal values keep their fused order.
std::vector<std::pair<std::int64_t, double>> sorted_desc(const FileScores& fused) {
  std::vector<std::pair<std::int64_t, double>> out(fused.begin(), fused.end());
  // Stability makes ties repeatable: files with equal values stay in the order the providers
  // introduced them, which keeps page boundaries and the choice of cluster anchors steady for the
  // same input.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Items past max_items are left out without a mark: five matched terms with a maximum of 4 show
// the first four.
std::string quoted_list(const std::vector<std::string>& items, std::size_t max_items,
                        const char* quote) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < max_items; ++i) {
    if (i) out += ", ";
    out += quote + items[i] + quote;
  }
  return out;
}

// "OCR [extracted_text] matched: 'a', 'b' | missing: 'c' | phrases: "a b"".
std::string detail_explanation(const std::string& provider, const TermMatchDetail& detail) {
  std::string out = util::to_upper(provider) + " [" + detail.match_field +
                    "] matched: " + quoted_list(detail.matched_terms, 4, "'");
  if (!detail.missing_terms.empty()) {
    out += " | missing: " + quoted_list(detail.missing_terms, 3, "'");
  }
  if (!detail.phrases_matched.empty()) {
    out += " | phrases: " + quoted_list(detail.phrases_matched, 2, "\"");
  }
  return out;
}

// Gives null when the provider is of another type, even if its name is "vision", so callers test
// the result before using it.
VisionSearchProviderBase* as_vision(const std::shared_ptr<SearchProvider>& provider) {
  return dynamic_cast<VisionSearchProviderBase*>(provider.get());
}

// The provider pointer is borrowed from providers_, which has to keep the object alive for the
// whole search.
struct Kept {
  SearchProvider* provider = nullptr;
  FileScores scores;
};

// The list carries no index of its own: search() pairs its entries with providers by walking the
// kept map again in the same order, so an entry may not be skipped when it is built.
struct Coverage {
  std::vector<TermMatchDetail> details;  // one per kept provider that scored the file, in order
  double boost = 1.0;
};

}  // namespace

SearchRequest with_bounded_query(const SearchRequest& request) {
  SearchRequest out = request;
  BoundedQuery bounded = bound_query(request.query);
  if (bounded.cut) {
    log().info("query of " + std::to_string(util::cp_count(request.query)) + " characters cut to " +
               std::to_string(util::cp_count(bounded.query)) + "; " +
               std::to_string(bounded.dropped_terms) + " distinct terms dropped");
    out.query = std::move(bounded.query);
  }
  return out;
}

// Both references denote the same object seen through two interfaces: the provider supplies the
// name for the log, the lane interface does the search.
FileScores run_provider_search_on(SearchProvider& provider, LaneSearch& lanes_search,
                                  std::span<db::Connection* const> lanes,
                                  const SearchRequest& request) {
  return scores_or_none(provider, [&] { return lanes_search.search_on(lanes, request); });
}

std::size_t SearchFusionEngine::default_read_lanes() {
  // Half the processors per provider, at most four: seldom do all five read much at once.
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  // An unknown processor count has already become 1, and 1 / 2 gives 0, which the clamp raises to
  // 1. Six processors give 3 and sixteen give 4.
  return std::clamp<std::size_t>(processors / 2, 1, 4);
}

FileScores run_provider_search(SearchProvider& provider, db::Connection& conn,
                               const SearchRequest& request) {
  return scores_or_none(provider, [&] { return provider.search(conn, request); });
}

namespace {

// Each lane provider's share of `lease`, in order: `per` connections each.
std::vector<std::vector<db::Connection*>> lanes_of(db::ReadLease& lease, std::size_t providers,
                                                   std::size_t per) {
  std::vector<std::vector<db::Connection*>> out(providers);
  // Integer division groups neighbouring connections: with 2 providers and 3 connections each, 0
  // to 2 go to the first and 3 to 5 to the second. The lease must hold at least providers * per
  // connections and outlive the pointers.
  for (std::size_t i = 0; i < providers * per; ++i) out[i / per].push_back(&lease.at(i));
  return out;
}

}  // namespace

// Writes each provider's scores into its own run and leaves the order of the runs alone, so fusion
// doesn't depend on which one finishes first.
void SearchFusionEngine::run_providers(db::Connection& conn, const SearchRequest& request,
                                       std::vector<Run>& runs) const {
  std::size_t concurrent = 0;
  for (const auto& run : runs) concurrent += run.lanes != nullptr;
  db::ReadLease lease;
  // A one-off search over a small index runs them on the caller's connection: opening the pooled
  // ones would cost it more than they save.
  if (read_lanes_ > 0 && concurrent > 0 && (concurrent > 1 || read_lanes_ > 1) &&
      db::pooled_reads_pay_off(conn, concurrent * read_lanes_)) {
    lease = db::lease_beside(conn, concurrent * read_lanes_, log(),
                             "read connections for the providers",
                             "they run one after another on the caller's connection");
  }
  // An empty lease covers both cases, pooled reads not being worthwhile and the lease not being
  // obtained. Lane providers then use their ordinary single-connection search.
  if (lease.empty()) {
    for (auto& run : runs) run.scores = run_provider_search(*run.provider, conn, request);
    return;
  }
  // The tasks hold spans into these vectors, so they must stay alive and unchanged until the tasks
  // have run.
  const auto lanes = lanes_of(lease, concurrent, read_lanes_);
  std::vector<std::function<void()>> tasks;
  // The calling thread runs the providers that read the caller's connection.
  tasks.push_back([&] {
    for (auto& run : runs) {
      if (!run.lanes) run.scores = run_provider_search(*run.provider, conn, request);
    }
  });
  // Advances only for runs with a lane interface, matching the count used to size the lease. The
  // index is taken while the task is being built, on the calling thread, so the tasks don't share
  // the counter.
  std::size_t next = 0;
  for (auto& run : runs) {
    if (!run.lanes) continue;
    tasks.push_back([&run, &request, own = std::span<db::Connection* const>(lanes[next++])] {
      run.scores = run_provider_search_on(*run.provider, *run.lanes, own, request);
    });
  }
  // Tasks can run side by side because each run is written by one task only and the vector of runs
  // isn't resized meanwhile. They refer to locals of this method, so they must be finished before
  // it returns.
  db::run_concurrently(tasks);
}

SearchFusionEngine::SearchFusionEngine(std::vector<std::shared_ptr<SearchProvider>> providers,
                                       SearchWeights weights)
    : providers_(std::move(providers)), weights_(weights) {}

// Returns a copy, empty when there is no provider named "vision" or it lacks the vision base. The
// first provider with that name decides.
FileScores SearchFusionEngine::last_vision_raw_similarity() const {
  for (const auto& provider : providers_) {
    if (provider && provider->name() == "vision") {
      if (auto* vision = as_vision(provider)) return vision->last_raw_similarity;
      return {};
    }
  }
  return {};
}

Row SearchFusionEngine::last_vision_status() const {
  for (const auto& provider : providers_) {
    if (provider && provider->name() == "vision") {
      if (auto* vision = as_vision(provider)) return vision->last_status;
      break;
    }
  }
  return vision_status_idle();
}

std::vector<SearchResult> SearchFusionEngine::search(db::Connection& conn,
                                                     const SearchRequest& original) {
  // Reset ahead of the early returns, so a blank query or one without matches doesn't report the
  // previous search's total or expansion.
  last_total_matched_ = 0;
  last_location_expansion_.clear();
  if (util::trim(original.query).empty()) return {};

  // Providers, details and explanations all see the bounded query.
  const SearchRequest request = with_bounded_query(original);

  const auto tokens = tokenize(request.query);
  const auto phrases = extract_phrases(request.query);

  std::vector<Run> runs;
  for (const auto& provider : providers_) {
    if (!provider) continue;
    std::string name = provider->name();
    if (!request.provider_enabled(name)) {
      if (name == "vision") {
        if (auto* vision = as_vision(provider)) {
          // A skipped vision provider doesn't run and so can't refresh its own state. Without this
          // reset, callers would see the status and similarities of an earlier search.
          vision->last_status = vision_status_with_reason("not_requested");
          vision->last_raw_similarity.clear();
        }
      }
      continue;
    }
    // The cast gives null for a provider without lane support, and run_providers then keeps it on
    // the caller's connection. The name is moved last because the checks above still need it.
    runs.push_back(
        {provider.get(), dynamic_cast<LaneSearch*>(provider.get()), std::move(name), {}});
  }
  run_providers(conn, request, runs);
  // Fusion takes the maps in provider order, whichever finished first.
  OrderedMap<std::string, Kept> kept;
  for (auto& run : runs) {
    // Dropping empty maps means that a name in kept stands for at least one scored file, which is
    // what the later test for "gps" relies on.
    if (!run.scores.empty()) {
      kept.insert_or_assign(run.name, Kept{run.provider, std::move(run.scores)});
    }
  }
  if (kept.empty()) return {};

  FileScores fused;
  for (const auto& [name, entry] : kept) {
    const double weight = weights_.weight_for(name);
    for (const auto& [file_id, score] : entry.scores) {
      // A file's first score starts from 0 and later ones add to it: scores of 0.8 and 0.5 with
      // weights 1.0 and 0.4 give 0.8 + 0.2 = 1.0.
      const double* current = fused.find(file_id);
      fused.insert_or_assign(file_id, (current ? *current : 0.0) + score * weight);
    }
  }
  double best = 0.0;
  for (const auto& [file_id, value] : fused) best = std::max(best, value);
  // Dividing by the best value puts the top file at 1.0: sums of 1.6 and 0.4 become 1.0 and 0.25.
  // When no sum is positive the values stay as they are, which avoids a division by zero.
  if (best > 0.0) {
    for (const auto& [file_id, value] : fused.items())
      fused.insert_or_assign(file_id, value / best);
  }

  // Coverage boost; no second normalisation, so the top score may end below 1.0.
  std::unordered_map<std::int64_t, Coverage> coverage;
  if (request.enable_coverage_boost && tokens.size() >= kMinTokensForCoverage) {
    // Providers that read all their files' details in one query do so; the others, and any
    // whose batch fails, are asked file by file.
    std::unordered_map<std::string, std::unordered_map<std::int64_t, TermMatchDetail>> batched;
    for (const auto& [name, entry] : kept) {
      auto* batch = dynamic_cast<TermDetailBatch*>(entry.provider);
      if (!batch) continue;
      std::vector<std::int64_t> ids;
      ids.reserve(entry.scores.size());
      for (const auto& [file_id, score] : entry.scores) ids.push_back(file_id);
      try {
        batched[name] = batch->term_match_details(request.query, ids, conn);
      } catch (...) {
        util::log_swallowed_failure(log(), "provider " + util::py_repr(name) + " batch details",
                                    "details are read file by file");
        // The loop below treats a present entry as a usable batch, so nothing may remain under
        // this name after a failure.
        batched.erase(name);
      }
    }
    for (const auto& [file_id, value] : fused.items()) {
      Coverage& cov = coverage[file_id];
      for (const auto& [name, entry] : kept) {
        // Skips providers that didn't score the file, so the details line up with the providers
        // that did.
        if (!entry.scores.contains(file_id)) continue;
        if (auto by_file = batched.find(name); by_file != batched.end()) {
          if (auto found = by_file->second.find(file_id); found != by_file->second.end()) {
            // Moving is fine because each pair of provider and file is visited once. A file the
            // batch didn't return falls through to the single read below.
            cov.details.push_back(std::move(found->second));
            continue;
          }
        }
        TermMatchDetail detail;
        try {
          detail = entry.provider->term_match_detail(request.query, file_id, conn);
        } catch (...) {
          util::log_swallowed_failure(
              log(),
              "provider " + util::py_repr(name) + " detail of file " + std::to_string(file_id),
              "an empty detail");
          // Discards anything half filled, but still adds an entry under the provider's name.
          // Leaving it out would shift the later details onto the wrong providers when the
          // explanations are built.
          detail = TermMatchDetail{};
          detail.provider = name;
        }
        cov.details.push_back(std::move(detail));
      }
      cov.boost = compute_coverage_boost(tokens, phrases, cov.details);
      fused.insert_or_assign(file_id, value * cov.boost);
    }
  }

  ExpansionMap expansion;
  if (request.enable_gps && request.expand_locations) {
    try {
      // The anchors come from the boosted scores, so files that cover more of the query have more
      // say in where the cluster lies.
      expansion = expand_location_cluster(conn, fused, kept.contains("gps"));
    } catch (...) {
      util::log_swallowed_failure(log(), "location-cluster expansion", "no files added");
      expansion.clear();
    }
    for (const auto& [file_id, added] : expansion) {
      // These files were not in fused before, so no provider score is overwritten. Their scores
      // are used as they come, without a provider weight or coverage boost.
      fused.insert_or_assign(file_id, added.score);
      last_location_expansion_.insert_or_assign(
          file_id, LocationExpansion{added.distance_km, added.anchor_count});
    }
  }

  // Weak vision-only matches go below every lexical match, keeping their own order.
  if (const Kept* vision = kept.find("vision")) {
    const FileScores raw = last_vision_raw_similarity();
    std::unordered_set<std::int64_t> lexical;
    for (const auto& [name, entry] : kept) {
      if (name == "vision") continue;
      for (const auto& [file_id, score] : entry.scores) lexical.insert(file_id);
    }
    std::vector<std::int64_t> weak;
    for (const auto& [file_id, score] : vision->scores) {
      if (lexical.count(file_id) || expansion.contains(file_id)) continue;
      const double* similarity = raw.find(file_id);
      // A file without a recorded raw similarity isn't counted as weak and keeps its score.
      if (similarity && *similarity < kVisionRelevantSimilarity) weak.push_back(file_id);
    }
    if (!lexical.empty() && !weak.empty()) {
      double lowest_lexical = 0.0;
      bool first = true;
      for (std::int64_t file_id : lexical) {
        const double value = fused.at(file_id);
        if (first || value < lowest_lexical) lowest_lexical = value;
        first = false;
      }
      // Example: a lowest lexical score of 0.40 gives a ceiling of 0.396. Weak files at 0.80 and
      // 0.40 are both multiplied by 0.396 / 0.80 = 0.495 and end at 0.396 and 0.198. The common
      // factor keeps their order.
      const double ceiling = 0.99 * lowest_lexical;
      double top = 0.0;
      for (std::int64_t file_id : weak) top = std::max(top, fused.at(file_id));
      // Nothing is scaled when the weak files already lie at or below the ceiling, nor when the
      // ceiling is 0, as that would flatten them all to 0.
      if (top > ceiling && ceiling > 0.0) {
        for (std::int64_t file_id : weak) {
          fused.insert_or_assign(file_id, fused.at(file_id) * (ceiling / top));
        }
      }
    }
  }

  const auto ranked = sorted_desc(fused);
  // Counted before paging, so it covers the files added by location and those that later turn out
  // to be gone from the catalog.
  last_total_matched_ = static_cast<std::int64_t>(ranked.size());

  const std::size_t offset = static_cast<std::size_t>(std::max<std::int64_t>(0, request.offset));
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(0, request.limit));
  std::vector<std::pair<std::int64_t, double>> page;
  // Subtracting the offset from i can't wrap, since i starts there, whereas offset + limit could
  // overflow for a huge limit. An offset past the end gives an empty page.
  for (std::size_t i = offset; i < ranked.size() && i - offset < limit; ++i) {
    page.push_back(ranked[i]);
  }
  std::vector<std::int64_t> page_ids;
  for (const auto& entry : page) page_ids.push_back(entry.first);
  const auto meta =
      page_reader_ ? page_reader_(conn, page_ids) : batch_fetch_file_meta(conn, page_ids);

  std::vector<SearchResult> results;
  for (const auto& [file_id, value] : page) {
    const auto found = meta.find(file_id);
    if (found == meta.end()) continue;  // gone from the catalog since the provider queries
    SearchResult result = result_from_file_facts(file_id, found->second);
    const auto cov = coverage.find(file_id);
    std::size_t detail_index = 0;
    for (const auto& [name, entry] : kept) {
      const double* own = entry.scores.find(file_id);
      if (!own) continue;
      result.matched_sources.push_back(name);
      result.per_provider_scores.insert_or_assign(name, *own);
      const TermMatchDetail* detail = nullptr;
      if (cov != coverage.end() && detail_index < cov->second.details.size()) {
        detail = &cov->second.details[detail_index];
      }
      // Advances for every kept provider that scored the file, whether or not its detail is used,
      // to stay in step with the order in which the details were collected.
      ++detail_index;
      // A detail without terms, as left by a failed read, says nothing useful, so the provider's
      // own explanation is used. The same happens when coverage was not computed.
      if (detail && (!detail->matched_terms.empty() || !detail->missing_terms.empty())) {
        result.explanations.push_back(detail_explanation(name, *detail));
      } else {
        result.explanations.push_back(entry.provider->explain(request.query, file_id, *own));
      }
    }
    if (const ClusterExpansion* added = expansion.find(file_id)) {
      result.matched_sources.push_back("location_cluster");
      result.per_provider_scores.insert_or_assign("location_cluster",
                                                  util::round_half_even(added->score, 4));
      result.explanations.push_back("GPS coordinates within " +
                                    util::format_fixed(added->distance_km, 1) +
                                    " km of this search's other matches (same location cluster)");
    }
    // Rounded for output only: the ranking used the full value, so two results may show the same
    // score and still be in a definite order.
    result.score = util::round_half_even(value, 4);
    if (cov != coverage.end()) {
      result.term_details = cov->second.details;
      result.coverage_boost = cov->second.boost;
    }
    results.push_back(std::move(result));
  }
  return results;
}

double SearchFusionEngine::distance_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = std::numbers::pi / 180.0;
  const double phi1 = lat1 * rad;
  const double phi2 = lat2 * rad;
  const double dphi = (lat2 - lat1) * rad;
  const double dlambda = (lon2 - lon1) * rad;
  const double a = std::pow(std::sin(dphi / 2.0), 2) +
                   std::cos(phi1) * std::cos(phi2) * std::pow(std::sin(dlambda / 2.0), 2);
  // The cap at 1.0 matters for nearly opposite points, where rounding could push the root just
  // above 1 and make asin return NaN. One degree of latitude comes to about 111.2 km.
  return 2.0 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(a)));
}

// Finds the densest spot among the best-ranked files with coordinates, then returns unmatched
// files within the radius of it. An empty map means the evidence was too thin, or nothing new lay
// nearby.
ExpansionMap SearchFusionEngine::expand_location_cluster(db::Connection& conn,
                                                         const FileScores& fused,
                                                         bool gps_name_matched) {
  const auto ranked = sorted_desc(fused);
  std::vector<std::int64_t> anchors;
  for (std::size_t i = 0; i < ranked.size() && i < kClusterAnchorPool; ++i) {
    anchors.push_back(ranked[i].first);
  }
  if (anchors.empty()) return {};

  db::Params params(anchors.begin(), anchors.end());
  std::unordered_map<std::int64_t, std::pair<double, double>> by_id;
  conn.for_each_cursor("SELECT file_id, gps_lat, gps_lon FROM file_metadata WHERE file_id IN (" +
                           db::placeholders(anchors.size()) +
                           ") AND gps_lat IS NOT NULL AND gps_lon IS NOT NULL",
                       params, [&by_id](const db::RowCursor& row) {
                         const auto file_id = row.integer(0);
                         const auto lat = row.number(1);
                         const auto lon = row.number(2);
                         if (!file_id || !lat || !lon) return;
                         by_id[*file_id] = {*lat, *lon};
                       });
  // Coordinates in anchor rank order, so the better-ranked of two equally dense points wins.
  std::vector<std::pair<double, double>> coords;
  for (std::int64_t file_id : anchors) {
    const auto it = by_id.find(file_id);
    if (it != by_id.end()) coords.push_back(it->second);
  }

  const std::size_t n = coords.size();
  const std::size_t required = gps_name_matched ? kClusterMinAnchors : kMinAnchorsWithoutGps;
  if (n < required) return {};
  // With a full pool of 80 anchors, at least 48 must have coordinates; otherwise location is too
  // incidental to the matches to widen them.
  if (!gps_name_matched &&
      static_cast<double>(n) < kMinCoordShareWithoutGps * static_cast<double>(anchors.size())) {
    return {};
  }

  std::size_t best_count = 0;
  std::size_t centre = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // A point counts itself, so a lone point has a count of 1.
      if (distance_km(coords[i].first, coords[i].second, coords[j].first, coords[j].second) <=
          kClusterRadiusKm) {
        ++count;
      }
    }
    if (count > best_count) {
      best_count = count;
      centre = i;
    }
  }
  const double share = gps_name_matched ? kDensestShareWithGps : kDensestShareWithoutGps;
  // The densest spot must also hold its share of the located anchors: of 20, at least 10 with a
  // GPS name match and 14 without, so matches scattered over many places add nothing.
  if (best_count < required || static_cast<double>(best_count) < share * static_cast<double>(n)) {
    return {};
  }

  const auto [clat, clon] = coords[centre];
  const double dlat = kClusterRadiusKm / kKmPerDegree;
  // A degree of longitude shrinks with latitude, so the window widens: at the equator it reaches
  // about 0.018 degrees each way, at 60 degrees about 0.036.
  const double dlon =
      kClusterRadiusKm /
      std::max(kMinLonFactor, kKmPerDegree * std::cos(clat * std::numbers::pi / 180.0));
  // The window's rows in the order of the coordinate index, which a read joined to the files
  // follows; the first kClusterMaxExpansion of those whose files have an expansion status are
  // used. The statuses are looked up in blocks in that order, the blocks of a round side by side
  // on pooled connections when the window is wide and the catalog has them.
  struct Spot {
    std::optional<std::int64_t> file_id;
    std::optional<double> lat;
    std::optional<double> lon;
  };
  // The window's first rows, or all of them when `limit` is 0.
  std::vector<Spot> spots;
  const auto read_spots = [&](std::int64_t limit) {
    spots.clear();
    db::Params params{clat - dlat, clat + dlat, clon - dlon, clon + dlon};
    std::string sql =
        "SELECT file_id, gps_lat, gps_lon FROM file_metadata WHERE gps_lat IS NOT NULL AND "
        "gps_lon IS NOT NULL AND gps_lat BETWEEN ? AND ? AND gps_lon BETWEEN ? AND ? ORDER BY "
        "gps_lat, gps_lon, file_id";
    if (limit > 0) {
      sql += " LIMIT ?";
      params.emplace_back(limit);
    }
    conn.for_each_cursor(sql, params, [&spots](const db::RowCursor& row) {
      spots.push_back({row.integer(0), row.number(1), row.number(2)});
    });
  };
  // Most windows hold enough counted files among their first rows.
  constexpr std::int64_t kFirstSpots = 2 * kClusterMaxExpansion;
  read_spots(kFirstSpots);
  // A full first read of 8000 rows may have been cut off, so only a shorter one proves that the
  // window is exhausted.
  const bool all_read = static_cast<std::int64_t>(spots.size()) < kFirstSpots;

  // The first slot is a placeholder that each task replaces with its own list of ids as one JSON
  // text, so the number of bound parameters doesn't grow with the block.
  db::Params status_params{Json()};
  for (const char* status : kExpansionStatuses) status_params.emplace_back(status);
  const std::string status_sql =
      "SELECT id FROM files WHERE id IN (SELECT value FROM json_each(?)) AND status IN (" +
      db::placeholders(kExpansionStatuses.size()) + ")";
  db::ReadLease lease;
  if (spots.size() > static_cast<std::size_t>(kClusterMaxExpansion) && read_lanes_ > 1 &&
      db::pooled_reads_pay_off(conn, read_lanes_)) {
    lease = db::lease_beside(conn, read_lanes_, log(), "read connections for the location cluster",
                             "the statuses are read on the caller's connection");
  }
  std::vector<db::Connection*> lanes;
  for (std::size_t i = 0; i < lease.size(); ++i) lanes.push_back(&lease.at(i));
  if (lanes.empty()) lanes.push_back(&conn);
  // Rounded up so that one full round covers at least 4000 rows: three lanes take 1334 each, four
  // take 1000.
  const std::size_t block =
      (static_cast<std::size_t>(kClusterMaxExpansion) + lanes.size() - 1) / lanes.size();
  // Indexes into spots of the rows used, in order.
  const auto counted_spots = [&] {
    // One char per row lets tasks write different elements at the same time. The packed bits of a
    // vector<bool> would share bytes between neighbouring rows and race at block borders.
    std::vector<char> counts(spots.size(), 0);
    std::vector<std::size_t> used;
    std::size_t walked = 0;  // spots before this one are used or passed over
    for (std::size_t next = 0;
         next < spots.size() && used.size() < static_cast<std::size_t>(kClusterMaxExpansion);) {
      std::vector<std::function<void()>> tasks;
      for (std::size_t lane = 0; lane < lanes.size() && next < spots.size(); ++lane) {
        const std::size_t from = next;
        const std::size_t to = std::min(spots.size(), from + block);
        next = to;
        tasks.push_back([&, from, to, lane] {
          std::vector<std::int64_t> ids;
          std::unordered_map<std::int64_t, std::size_t> at;
          for (std::size_t i = from; i < to; ++i) {
            if (!spots[i].file_id) continue;
            ids.push_back(*spots[i].file_id);
            at.emplace(*spots[i].file_id, i);  // file_id is the table's key: one row per file
          }
          db::Params params = status_params;
          params.front() = Json(ids).dump();
          lanes[lane]->for_each_cursor(status_sql, params, [&](const db::RowCursor& row) {
            const auto id = row.integer(0);
            if (!id) return;
            if (const auto found = at.find(*id); found != at.end()) counts[found->second] = 1;
          });
        });
      }
      db::run_concurrently(tasks);
      // Collects in window order once the round is over, so the rows chosen don't depend on which
      // lane answered first. Rows beyond the limit are ignored even if their status was read.
      for (; walked < next && used.size() < static_cast<std::size_t>(kClusterMaxExpansion);
           ++walked) {
        if (counts[walked]) used.push_back(walked);
      }
    }
    return used;
  };
  std::vector<std::size_t> used = counted_spots();
  if (used.size() < static_cast<std::size_t>(kClusterMaxExpansion) && !all_read) {
    // Replaces the contents of spots, so the old indexes no longer apply and the rows have to be
    // counted again from the start.
    read_spots(0);
    used = counted_spots();
  }

  ExpansionMap added;
  for (const std::size_t i : used) {
    const Spot& spot = spots[i];
    if (!spot.file_id) continue;
    const std::int64_t file_id = *spot.file_id;
    // Files that already matched keep their fused score and are not reported as added by location.
    if (fused.contains(file_id) || added.contains(file_id)) continue;
    if (!spot.lat || !spot.lon) continue;
    const double d = distance_km(clat, clon, *spot.lat, *spot.lon);
    // The window is a rectangle around a circle: its corners lie about 2.8 km from the centre and
    // are dropped here.
    if (d > kClusterRadiusKm) continue;
    // Falls in a straight line from 0.3 at the centre to 0.18 at the rim: 0.5 km gives 0.27 and 1
    // km gives 0.24.
    const double score =
        kClusterScoreMax - (kClusterScoreMax - kClusterScoreMin) * d / kClusterRadiusKm;
    added.insert_or_assign(
        file_id, ClusterExpansion{util::round_half_even(score, 4), util::round_half_even(d, 3),
                                  static_cast<std::int64_t>(best_count)});
  }
  return added;
}

std::map<std::int64_t, SearchFusionEngine::FileFacts> SearchFusionEngine::batch_fetch_file_meta(
    db::Connection& conn, const std::vector<std::int64_t>& file_ids) {
  std::map<std::int64_t, FileFacts> out;
  if (file_ids.empty()) return out;
  try {
    // Chunked so that a very large page stays under SQLite's bound-parameter limit.
    for (std::size_t start = 0; start < file_ids.size(); start += kIdChunk) {
      // A page of 2000 ids is read as 900, 900 and 200. The placeholder count uses the same bounds
      // as the binding loop, so the two must change together.
      const std::size_t end = std::min(file_ids.size(), start + kIdChunk);
      db::Statement statement = conn.prepare(
          "SELECT id AS file_id, path, filename, mime_type, size_bytes FROM files WHERE id IN (" +
          db::placeholders(end - start) + ")");
      for (std::size_t i = start; i < end; ++i) statement.bind(file_ids[i]);
      for (const db::Statement::Row& r : statement.rows()) {
        FileFacts facts;
        facts.file_id = r.int64(0);
        facts.path = r.text(1);
        facts.filename = r.text(2);
        facts.mime_type = r.optional_text(3);
        facts.size_bytes = r.int64(4);
        out[facts.file_id] = std::move(facts);
      }
    }
  } catch (...) {
    util::log_swallowed_failure(
        log(), "fetching facts of " + std::to_string(file_ids.size()) + " files", "an empty page");
    // Drops the chunks already read, so a failure midway gives no results instead of a page with
    // unexplained gaps.
    out.clear();
  }
  return out;
}

SearchResult SearchFusionEngine::result_from_file_facts(std::int64_t file_id,
                                                        const FileFacts& facts) {
  SearchResult result;
  result.file_id = file_id;
  result.path = facts.path;
  result.filename = facts.filename;
  result.mime_type = facts.mime_type;
  result.size_bytes = facts.size_bytes;
  return result;
}

std::unique_ptr<SearchFusionEngine> build_default_engine(
    std::shared_ptr<SearchProvider> vision_search, SearchWeights weights) {
  // This order carries through to the order of matched sources and explanations in a result, and
  // to the order of files with equal scores. Vision comes last and is left out when the pointer is
  // null.
  std::vector<std::shared_ptr<SearchProvider>> providers = {
      std::make_shared<FilenameSearchProvider>(), std::make_shared<OCRSearchProvider>(),
      std::make_shared<GPSSearchProvider>(), std::make_shared<AudioSearchProvider>(),
      std::make_shared<ArchiveMemberProvider>()};
  if (vision_search) providers.push_back(std::move(vision_search));
  return std::make_unique<SearchFusionEngine>(std::move(providers), weights);
}

}  // namespace lumatrove::search
