// The lexical search providers: one class over the sources that differ.
#include "lumatrove/search/providers.h"

#include "lumatrove/search/lexical_reads.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

FileScores LexicalSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  db::Connection* const lanes[] = {&conn};
  return search_on(lanes, request);
}

FileScores LexicalSearchProvider::search_on(std::span<db::Connection* const> lanes,
                                            const SearchRequest& request) {
  if (lanes.empty()) return {};
  try {
    return source_.search(lanes, request);
  } catch (...) {
    // A source that cannot be read adds no candidates; the other providers still answer.
    lexical::log_failure(std::string(source_.name) + " provider search", "no candidates");
    return {};
  }
}

std::string LexicalSearchProvider::explain(const std::string& query, std::int64_t, double) {
  const auto tokens = tokenize(query);
  std::string out = source_.explain_prefix;
  for (std::size_t i = 0; i < tokens.size() && i < 4; ++i) {
    if (i) out += ", ";
    out += "'" + tokens[i] + "'";
  }
  return out;
}

TermMatchDetail LexicalSearchProvider::term_match_detail(const std::string& query,
                                                         std::int64_t file_id,
                                                         db::Connection& conn) {
  return source_.detail(query, file_id, conn);
}

std::unordered_map<std::int64_t, TermMatchDetail> LexicalSearchProvider::term_match_details(
    const std::string& query, const std::vector<std::int64_t>& file_ids, db::Connection& conn) {
  return source_.details(query, file_ids, conn);
}

std::string plain_fts_expression(const std::string& sanitized_query) {
  const auto tokens = tokenize(sanitized_query);
  if (tokens.empty()) return {};
  if (tokens.size() > 1) return util::join(tokens, " OR ");
  // Tokens hold word characters only, so quoting one makes it a plain phrase whatever it says.
  std::string expr = "\"" + tokens.front() + "\"";
  const std::string trimmed = util::trim(sanitized_query);
  if (!trimmed.empty() && trimmed.back() == '*') expr += " *";
  return expr;
}

}  // namespace lumatrove::search
