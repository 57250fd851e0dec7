// The fusion search engine: runs the providers, fuses weighted scores, applies the coverage boost,
// location-cluster expansion and weak-vision damping, and pages the ranked results.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumatrove/search/providers.h"
#include "lumatrove/search/search_types.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search {

// A file added by location-cluster expansion.
struct ClusterExpansion {
  double score = 0.0;        // rounded to 4 places
  double distance_km = 0.0;  // to the cluster centre, rounded to 3 places
  std::int64_t anchor_count = 0;
};

// What the most recent search's expansion recorded per added file.
struct LocationExpansion {
  double distance_km = 0.0;
  std::int64_t anchor_count = 0;
};

using ExpansionMap = OrderedMap<std::int64_t, ClusterExpansion>;
using LocationExpansionMap = OrderedMap<std::int64_t, LocationExpansion>;

// The request with its query cut by bound_query (logged when cut). Pure but for the log line.
SearchRequest with_bounded_query(const SearchRequest& request);
// The provider's scores; a failure is logged and yields an empty map. Never throws.
FileScores run_provider_search(SearchProvider& provider, db::Connection& conn,
                               const SearchRequest& request);
// The same through `lanes_search` (the provider's own) over `lanes`. Never throws.
FileScores run_provider_search_on(SearchProvider& provider, LaneSearch& lanes_search,
                                  std::span<db::Connection* const> lanes,
                                  const SearchRequest& request);

// Runs one query over its providers. Reads the catalog only and never throws for provider,
// detail or expansion failures. It keeps facts about its most recent search, so one instance
// serves one search at a time: build one per request or per thread. Subclasses may replace the
// fusion step and read the providers and weights.
class SearchFusionEngine {
 public:
  explicit SearchFusionEngine(std::vector<std::shared_ptr<SearchProvider>> providers = {},
                              SearchWeights weights = {});
  virtual ~SearchFusionEngine() = default;

  // The ranked page, best first; empty for a blank query or when no provider found anything.
  // Equal scores keep the order of first appearance in provider order, expansion files last.
  // Providers get the query cut to bound_query's bounds. A provider, detail or expansion failure
  // is logged and counts as no result. When `conn` has a catalog file open and no transaction,
  // the lexical providers run at the same time, each on pooled read-only connections
  // (db::ReadPool) whose read transactions all begin before any provider runs; the others run on
  // `conn` meanwhile. An in-memory catalog, an open transaction (whose changes only `conn` sees)
  // or a pool that fails runs them one after another on `conn`. The details, the expansion and
  // the page's facts are read on `conn` after the providers.
  virtual std::vector<SearchResult> search(db::Connection& conn, const SearchRequest& request);

  // Distinct files in the most recent fused list before paging (expansion files included); 0
  // before any search.
  std::int64_t last_total_matched() const { return last_total_matched_; }
  // Files the most recent search's cluster expansion added.
  LocationExpansionMap last_location_expansion() const { return last_location_expansion_; }
  // Raw similarities the first provider named "vision" recorded in its most recent search;
  // empty without one.
  FileScores last_vision_raw_similarity() const;
  // That provider's status record; the idle record ("not_attempted") without one.
  Row last_vision_status() const;

  // The facts a page of results places on one file.
  struct FileFacts {
    std::int64_t file_id = 0;
    std::string path;      // "" for none
    std::string filename;  // "" for none
    std::optional<std::string> mime_type{};
    std::int64_t size_bytes = 0;  // 0 for none
  };

  // Reads the facts of the page's files, one per file found; files without them are left off
  // the page. It must not throw. batch_fetch_file_meta unless replaced, so that a caller that
  // reads more of the same rows reads them once.
  using PageReader = std::function<std::map<std::int64_t, FileFacts>(
      db::Connection& conn, const std::vector<std::int64_t>& file_ids)>;
  void set_page_reader(PageReader reader) { page_reader_ = std::move(reader); }

  // Connections each lexical provider reads through when the catalog is a file (see search):
  // 0 runs every provider one after another on the caller's connection; 1 gives each its own
  // connection and thread; more split its heaviest reads over that many. Results never depend on
  // it. The default suits the machine's processors.
  void set_read_lanes(std::size_t per_provider) { read_lanes_ = per_provider; }
  std::size_t read_lanes() const { return read_lanes_; }

  const std::vector<std::shared_ptr<SearchProvider>>& providers() const { return providers_; }
  const SearchWeights& weights() const { return weights_; }

  // Haversine great-circle distance in kilometres (earth radius 6371.0 km).
  static double distance_km(double lat1, double lon1, double lat2, double lon2);
  // Files within the radius of the densest point of the top fused files' coordinates, with
  // their cluster scores; empty when the anchors do not form a cluster. Throws SqliteError when
  // a catalog read fails (search treats that as no expansion).
  ExpansionMap expand_location_cluster(db::Connection& conn, const FileScores& fused,
                                       bool gps_name_matched);
  // File id -> the facts of each file found, read in chunks of ids; empty for no ids or on any
  // error.
  static std::map<std::int64_t, FileFacts> batch_fetch_file_meta(
      db::Connection& conn, const std::vector<std::int64_t>& file_ids);

 protected:
  static std::size_t default_read_lanes();

  // One switched-on provider of a search and the map it returned.
  struct Run {
    SearchProvider* provider = nullptr;
    LaneSearch* lanes = nullptr;  // set when it can read through connections of its own
    std::string name;
    FileScores scores;
  };
  // Fills every run's scores, concurrently where it can (see search).
  void run_providers(db::Connection& conn, const SearchRequest& request,
                     std::vector<Run>& runs) const;

  // A result holding the file's id, path, name, MIME type and size from its facts; scores and
  // explanations are the caller's.
  static SearchResult result_from_file_facts(std::int64_t file_id, const FileFacts& facts);

  std::vector<std::shared_ptr<SearchProvider>> providers_;
  SearchWeights weights_;
  std::size_t read_lanes_ = default_read_lanes();
  PageReader page_reader_;
  std::int64_t last_total_matched_ = 0;
  LocationExpansionMap last_location_expansion_;
};

// An engine with the providers filename, ocr, gps, audio and archive, in that order, then
// `vision_search` when one is given (the caller builds it with its vision model and embedding
// cache).
std::unique_ptr<SearchFusionEngine> build_default_engine(
    std::shared_ptr<SearchProvider> vision_search = nullptr, SearchWeights weights = {});

}  // namespace lumatrove::search
