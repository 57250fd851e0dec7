// The audio provider: track title, artist, album and genre.
#include "lumatrove/search/providers.h"

#include "lumatrove/search/lexical_reads.h"

namespace lumatrove::search {
namespace lexical {
namespace {

// Scores files by how many pairs of query token and track tag match, as a share of all possible
// pairs. The search writes that sum as an SQL expression, gives best_candidates the most each
// token can add to it, and normalises the rows that come back. The explaining functions work from
// the tag columns of the same metadata, one for a single file and one for a batch.
constexpr const char* kName = "audio";

FileScores search(Lanes lanes, const SearchRequest& request) {
  db::Connection& conn = *lanes.front();
  const auto tokens = tokenize(request.query);
  if (tokens.empty()) return {};
  // One check per tag and distinct token, times the token's count; integer sums are exact.
  const auto distinct = counted(tokens);
  db::Params check_params;
  std::string checks;
  // Patterns are bound in the order of these two loops, so the nesting must match the order in
  // which the checks enter the SQL text. Only column names from the fixed list and integer counts
  // are spliced in; tokens are bound.
  for (const char* column : kTrackColumns) {
    for (const auto& [token, count] : distinct) {
      if (!checks.empty()) checks += " + ";
      checks += std::string("(CASE WHEN t.") + column + " LIKE ? THEN " + std::to_string(count) +
                " ELSE 0 END)";
      check_params.emplace_back(like_pattern(token));
    }
  }
  std::vector<std::vector<std::string>> token_needles;
  std::vector<double> token_weight;
  for (const auto& [token, count] : distinct) {
    token_needles.push_back({token});
    // The most a token can add before the division: with four tags, "blue blue moon" gives blue 8
    // and moon 4, together the divisor 12. A file with both words in its title alone scores (2 +
    // 1) / 12 = 0.25.
    token_weight.push_back(static_cast<double>(kTrackColumns.size()) * static_cast<double>(count));
  }
  // Bound last because its placeholder follows all the checks.
  check_params.emplace_back(static_cast<std::int64_t>(4 * tokens.size()));
  // The factor 1.0 forces a floating-point division; two integers would truncate 3 / 12 to 0.
  const std::string score = "(" + checks + ") * 1.0 / ?";
  const auto query = [&](const Narrowing& narrowing, std::int64_t limit) {
    return scored_rows(lanes, narrowing, kTags, score, check_params, kMetadataStatuses, limit);
  };
  return normalised(best_candidates(
      conn, "file_metadata", "file_id", kMetadataTrigram, token_needles, token_weight,
      static_cast<double>(4 * tokens.size()), kNoCap,
      // A token met in one tag of the four.
      1.0 / static_cast<double>(kTrackColumns.size()), request.candidate_budget(), "audio", query));
}

TermMatchDetail detail(const std::string& query, std::int64_t file_id, db::Connection& conn) {
  return coverage_detail(kName, "audio_metadata", QueryTerms(query),
                         joined_metadata(conn, file_id, kTagColumns));
}

std::unordered_map<std::int64_t, TermMatchDetail> details(const std::string& query,
                                                          const std::vector<std::int64_t>& file_ids,
                                                          db::Connection& conn) {
  return coverage_details(conn, kName, "audio_metadata", query, file_ids, kTagColumns);
}

}  // namespace
}  // namespace lexical

const LexicalSource kAudioTagSource{lexical::kName, "Audio metadata (title/artist/album) matched ",
                                    lexical::search, lexical::detail, lexical::details};

}  // namespace lumatrove::search
