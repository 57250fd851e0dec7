// The ocr provider: the full-text index ranked by the extracted-text column alone.
#include "lumatrove/search/providers.h"

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/search/lexical_reads.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {
namespace lexical {
namespace {

constexpr const char* kName = "ocr";

FileScores search(Lanes lanes, const SearchRequest& request) {
  const std::string sanitized = db::sanitize_fts_query(request.query);
  if (util::trim(sanitized).empty()) return {};
  const std::string expr = plain_fts_expression(sanitized);
  if (expr.empty()) return {};
  // Only extracted_text is weighted: a match through another column ranks 0, after every
  // body-text match.
  return fts_ranked_ids(lanes, "bm25(fts_index, 0.0, 0.0, 10.0, 0.0, 0.0, 0.0, 0.0)", expr,
                        request.candidate_budget());
}

TermMatchDetail detail(const std::string& query, std::int64_t file_id, db::Connection& conn) {
  return coverage_detail(kName, "extracted_text", QueryTerms(query),
                         joined_metadata(conn, file_id, kDocumentColumns));
}

std::unordered_map<std::int64_t, TermMatchDetail> details(const std::string& query,
                                                          const std::vector<std::int64_t>& file_ids,
                                                          db::Connection& conn) {
  return coverage_details(conn, kName, "extracted_text", query, file_ids, kDocumentColumns);
}

}  // namespace
}  // namespace lexical

const LexicalSource kDocumentTextSource{lexical::kName, "OCR/extracted text matched ",
                                        lexical::search, lexical::detail, lexical::details};

}  // namespace lumatrove::search
