// The gps provider: the place-text column of the full-text index, with folded and abbreviated
// place-name terms.
#include "lumatrove/search/providers.h"

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/search/lexical_reads.h"
#include "lumatrove/search/place_names.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {
namespace lexical {
namespace {

// Finds files by their stored place text and explains which query words hit. The search turns the
// sanitized query into an expression of place-name variants, falls back to plain terms if that
// fails or comes out empty, and ranks the hits in the full-text index. The single and the batch
// detail reads both go through place_detail, which keeps their answers alike. All of it is reached
// through the source record at the end, and no state is kept between calls.
constexpr const char* kName = "gps";

FileScores search(Lanes lanes, const SearchRequest& request) {
  const std::string sanitized = db::sanitize_fts_query(request.query);
  if (util::trim(sanitized).empty()) return {};
  std::string inner;
  try {
    inner = build_fts_query(sanitized);
  } catch (const std::exception&) {
    log_failure("gps place-name expression", "plain terms are matched");
    inner.clear();
  }
  if (inner.empty()) inner = plain_fts_expression(sanitized);
  // A bare "gps_location : ()" is no valid expression, so a query without terms stops here.
  if (inner.empty()) return {};
  // The column filter makes every hit a hit in the stored place text.
  return fts_ranked_ids(lanes, "bm25(fts_index, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 10.0)",
                        "gps_location : (" + inner + ")", request.candidate_budget());
}

// The place detail of one file from its stored place text.
TermMatchDetail place_detail(const std::string& provider, const QueryTerms& terms,
                             const std::string& text, std::int64_t file_id) {
  TermMatchDetail detail;
  detail.provider = provider;
  try {
    // Tokens come back as the query spelled them, even when only a variant such as "saint" for
    // "st" was found.
    auto [matched, missing] = alias_term_coverage(terms.tokens, text);
    detail.matched_terms = std::move(matched);
    detail.missing_terms = std::move(missing);
  } catch (const std::exception&) {
    log_failure("gps place-name coverage of file " + std::to_string(file_id),
                "plain substring coverage is used");
    auto [matched, missing] = term_coverage(terms.tokens, text);
    detail.matched_terms = std::move(matched);
    detail.missing_terms = std::move(missing);
  }
  detail.phrases_matched = phrases_present(terms.phrases, text);
  detail.match_field = "gps_location";
  detail.raw_text_snippet = snippet_of(text);
  return detail;
}

TermMatchDetail detail(const std::string& query, std::int64_t file_id, db::Connection& conn) {
  return place_detail(kName, QueryTerms(query), joined_metadata(conn, file_id, kPlaceColumns),
                      file_id);
}

std::unordered_map<std::int64_t, TermMatchDetail> details(const std::string& query,
                                                          const std::vector<std::int64_t>& file_ids,
                                                          db::Connection& conn) {
  // The query is parsed once for the whole batch. Nothing is caught around the read, so its
  // failure reaches the caller, as TermDetailBatch requires.
  const QueryTerms terms(query);
  std::unordered_map<std::int64_t, TermMatchDetail> out;
  for (const auto& [id, text] : joined_metadata_of(conn, file_ids, kPlaceColumns)) {
    out.emplace(id, place_detail(kName, terms, text, id));
  }
  return out;
}

}  // namespace
}  // namespace lexical

const LexicalSource kPlaceTextSource{lexical::kName, "GPS location matched ", lexical::search,
                                     lexical::detail, lexical::details};

}  // namespace lumatrove::search
