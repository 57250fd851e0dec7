// Search diagnostics: every provider's own score beside the fused score, per-term breakdowns and
// where a named file ranked, with their terminal texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/search/fusion.h"
#include "lumatrove/search/search_types.h"

namespace lumatrove::search {

// One fused result with every provider's separate score.
struct DiagnosticResult {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  double final_score = 0.0;
  // Every provider of the engine, in engine order: its own score, 0.0 when it did not score the
  // file or was switched off.
  SourceScores provider_scores;
  std::vector<std::string> matched_sources;
  SourceScores per_provider_scores;
  std::vector<TermMatchDetail> term_details;
  double coverage_boost = 1.0;

  // "<rank>. <filename>", the provider score pairs three to a line, then the final score.
  std::string format_terminal(std::size_t rank, const std::vector<std::string>& providers) const;
};

struct DiagnosticsReport {
  std::string query;  // as searched: cut to bound_query's bounds
  bool query_cut = false;
  std::size_t dropped_terms = 0;          // distinct terms the cut dropped
  std::vector<DiagnosticResult> results;  // best first
  std::optional<SearchWeights> weights_used;
  std::vector<std::string> providers_active;  // every provider name of the engine, in order

  // The query line, a line saying what the cut dropped (when cut), separators, weights line and
  // each result's block (or "No results.").
  std::string format_terminal() const;
};

// Runs each provider of an engine alone, then the engine, and pairs the scores. Holds a reference
// to the engine, which must outlive it; serves one run at a time (the engine does).
class SearchDiagnostics {
 public:
  explicit SearchDiagnostics(SearchFusionEngine& engine) : engine_(engine) {}

  // The report for `query`; a blank query gives no providers and no results. Never throws for
  // provider or engine failures (they are logged and count as no hits). Reads the catalog only.
  DiagnosticsReport run(db::Connection& conn, const std::string& query, std::int64_t limit = 10,
                        bool enable_vision = false);

 private:
  SearchFusionEngine& engine_;
};

// Per-term breakdowns of a report for one query. Pure.
class TermMatchExplainer {
 public:
  explicit TermMatchExplainer(std::string query);

  // The file's score line, its term details (or raw provider scores), the overall coverage and
  // the terms no provider found.
  std::string explain_result(const DiagnosticResult& result) const;
  // The query, its tokens and phrases, then every result's explanation.
  std::string explain_report(const DiagnosticsReport& report) const;
  // Where the first result named `target_filename` (or whose path ends with it) ranked, and what
  // ranked above it; or why it may be missing.
  std::string rank_analysis(const DiagnosticsReport& report,
                            const std::string& target_filename) const;

  const std::string& query() const { return query_; }
  const std::vector<std::string>& tokens() const { return tokens_; }
  const std::vector<std::string>& phrases() const { return phrases_; }

 private:
  std::string query_;
  std::vector<std::string> tokens_;
  std::vector<std::string> phrases_;
};

}  // namespace lumatrove::search
