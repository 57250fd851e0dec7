// The known-target relevance audit: a fixture of scene-described files written into a test
// catalog, a search that must rank the target at or above a position, and a term-by-term
// diagnosis of the ranking.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/search/fusion.h"
#include "lumatrove/search/ordered_map.h"

namespace lumatrove::search {

struct KnownTargetFixture {
  std::string query;
  std::string target_filename;
  std::string target_description;
  std::vector<std::pair<std::string, std::string>> distractors;  // file name, scene text
  std::int64_t expected_target_rank_max = 1;
};

extern const KnownTargetFixture kVisualSceneFixture;

struct KnownTargetTestResult {
  KnownTargetFixture fixture;
  bool passed = false;
  std::optional<std::int64_t> target_rank;
  std::vector<SearchResult> results;
  std::string diagnostics;

  // "[PASS] 'query' → target='name' at rank #N (max allowed: #M)".
  std::string summary() const;
};

struct TermAudit {
  std::int64_t file_id = 0;
  std::string filename;
  std::vector<std::string> matched_terms;
  std::vector<std::string> missing_terms;
  double coverage_pct = 0.0;
  std::vector<std::string> phrases_matched;
  std::string text_snippet;
};

// Writes the fixture's rows (target first) under "/fixture/" into the catalog behind `conn`
// (schema applied), commits once, and returns file name -> file id; seeding again keeps the ids
// and leaves one full-text row per file. Errors propagate before the commit.
OrderedMap<std::string, std::int64_t> seed_known_target_fixture(db::Connection& conn,
                                                               const KnownTargetFixture& fixture,
                                                               std::int64_t drive_id = 1,
                                                               std::int64_t scan_id = 1);

// Searches with the fixture's query; an engine error becomes a failed result naming it.
KnownTargetTestResult run_known_target_test(SearchFusionEngine& engine, db::Connection& conn,
                                            const KnownTargetFixture& fixture,
                                            std::int64_t limit = 20, bool enable_vision = false);

// Which query words occur in each file's stored text, in the order given; a read failure makes
// the file count as missing. Never throws.
std::vector<TermAudit> per_query_term_audit(db::Connection& conn, const std::string& query,
                                            const std::vector<std::int64_t>& file_ids);

}  // namespace lumatrove::search
