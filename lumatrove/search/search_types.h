// The search request and result records, the fusion weights and the provider interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/search/ordered_map.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::search {

// File id -> score in 0..1, best first.
using FileScores = OrderedMap<std::int64_t, double>;
// Source name -> score, in provider order.
using SourceScores = OrderedMap<std::string, double>;

// One provider's per-term facts for one file.
struct TermMatchDetail {
  std::string provider;
  std::vector<std::string> matched_terms;
  std::vector<std::string> missing_terms;
  std::vector<std::string> phrases_matched;
  // "filename", "folder", "filename+folder", "extracted_text", "gps_location",
  // "audio_metadata", "archive_members", "vision_embedding", or empty.
  std::string match_field;
  std::optional<std::string> raw_text_snippet;

  // Matched count over matched plus missing count; 0.0 when both are empty.
  double coverage_fraction() const;
  // The multi-line terminal block: provider, field, term lists and coverage.
  std::string format_terminal() const;
};

// The parameters of one search.
struct SearchRequest {
  static constexpr std::int64_t kMaxCandidateBudget = 4000;

  std::string query;
  std::int64_t limit = 50;
  bool enable_filename = true;
  bool enable_ocr = true;
  bool enable_gps = true;
  bool enable_audio = true;
  bool enable_vision = true;
  bool enable_archive = true;
  bool enable_coverage_boost = true;
  std::int64_t offset = 0;
  bool expand_locations = true;

  // How many candidates each provider may return: 4 x max(1, offset + limit), capped at 4000.
  std::int64_t candidate_budget() const;
  // The switch "enable_" + `source_name`; nothing when the request has no such field (such a
  // provider always runs).
  std::optional<bool> provider_switch(std::string_view source_name) const;
  // True unless the request has a switch for `source_name` and it is off.
  bool provider_enabled(std::string_view source_name) const;
};

// One ranked hit.
struct SearchResult {
  std::int64_t file_id = 0;
  std::string path;
  std::string filename;
  double score = 0.0;
  std::vector<std::string> matched_sources;
  std::vector<std::string> explanations;
  std::optional<std::string> snippet;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  SourceScores per_provider_scores;
  std::vector<TermMatchDetail> term_details;
  double coverage_boost = 1.0;

  // The filename, "Matched because:", one "  ✓ " line per explanation, then the coverage block.
  std::string explain_text() const;
  // The JSON-ready debug mapping, members in the fixed order.
  Json to_debug_json() const;
};

// The fusion weights per source name.
struct SearchWeights {
  double filename = 1.0;
  double ocr = 0.9;
  double gps = 0.7;
  double audio = 0.6;
  double vision = 0.5;
  double archive = 0.4;

  // The weight of `source_name`; 1.0 for a name outside the six.
  double weight_for(std::string_view source_name) const;
};

// A search provider. One instance serves one search at a time (a provider may keep facts about
// its most recent search); build fresh providers per request.
class SearchProvider {
 public:
  virtual ~SearchProvider() = default;

  // The stable source name: "filename", "ocr", "gps", "audio", "archive" or "vision".
  virtual std::string name() const = 0;
  // File id -> score in 0..1, best first, at most request.candidate_budget() entries. Reads the
  // catalog only. Must not throw: any failure yields an empty map and one log line saying why.
  virtual FileScores search(db::Connection& conn, const SearchRequest& request) = 0;
  // One human-readable sentence for a file this provider scored.
  virtual std::string explain(const std::string& query, std::int64_t file_id, double score) = 0;
  // Which query tokens this provider's text for the file holds. The default names only the
  // provider.
  virtual TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                            db::Connection& conn);
};

// Reciprocal rank: position i (from 0) scores 1 / (i + 1); a repeated id keeps its first place
// and the score of its later position.
FileScores rank_to_score(const std::vector<std::int64_t>& ranks);

}  // namespace lumatrove::search
