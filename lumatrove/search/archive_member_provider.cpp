// The archive provider: archive member lists, in file id order.
#include "lumatrove/search/providers.h"

#include "lumatrove/search/lexical_reads.h"

namespace lumatrove::search {
namespace lexical {
namespace {

// Finds files whose archive member list contains at least one token of the query and ranks them by
// position, not by strength of match. The search builds one yes-or-no SQL test from the distinct
// tokens, has best_candidates run it within the request's candidate budget, and turns the order of
// the returned ids into scores. The explaining functions read the same member columns, and the
// constant at the end exports all three under one source name.
constexpr const char* kName = "archive";

FileScores search(Lanes lanes, const SearchRequest& request) {
  // At least one lane is required even for a query without tokens, because the first is
  // dereferenced before the query is looked at.
  db::Connection& conn = *lanes.front();
  const auto tokens = tokenize(request.query);
  if (tokens.empty()) return {};
  std::vector<std::vector<std::string>> token_needles;
  db::Params match_params;
  std::string any_match;
  // Repeated tokens collapse here, since testing one twice could not change a yes-or-no score.
  // Each placeholder is added together with its pattern, which keeps the bound values in step with
  // the question marks.
  for (const auto& entry : counted(tokens)) {
    token_needles.push_back({entry.first});
    if (!any_match.empty()) any_match += " OR ";
    any_match += "t.archive_member_list LIKE ?";
    match_params.emplace_back(like_pattern(entry.first));
  }
  // Every match scores the same, so candidates come in file id order alone.
  const std::string score =
      "(CASE WHEN t.archive_member_list IS NOT NULL AND (" + any_match + ") THEN 1 ELSE 0 END)";
  const auto query = [&](const Narrowing& narrowing, std::int64_t limit) {
    return scored_rows(lanes, narrowing, kMemberLists, score, match_params, kMetadataStatuses,
                       limit, true);
  };
  const RawRows rows =
      best_candidates(conn, "file_metadata", "file_id", kMetadataTrigram, token_needles,
                      std::vector<double>(token_needles.size(), 1.0), 1.0, 1.0, 1.0,
                      request.candidate_budget(), "archive", query);
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  // Only ids are passed on, so the order of the rows is all that can tell one match from another.
  return rank_to_score(ids);
}

TermMatchDetail detail(const std::string& query, std::int64_t file_id, db::Connection& conn) {
  return coverage_detail(kName, "archive_members", QueryTerms(query),
                         joined_metadata(conn, file_id, kMemberColumns));
}

std::unordered_map<std::int64_t, TermMatchDetail> details(const std::string& query,
                                                          const std::vector<std::int64_t>& file_ids,
                                                          db::Connection& conn) {
  return coverage_details(conn, kName, "archive_members", query, file_ids, kMemberColumns);
}

}  // namespace
}  // namespace lexical

const LexicalSource kArchiveMemberSource{lexical::kName, "Archive member list contained ",
                                         lexical::search, lexical::detail, lexical::details};

}  // namespace lumatrove::search
