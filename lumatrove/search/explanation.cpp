// Why one ranked result ranked where it did: per-provider contributions, summary and match
#include "lumatrove/search/explanation.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

std::vector<std::string> MatchExplanation::keyword_matches() const {
  throw RuntimeError("not built");
}

std::vector<std::string> MatchExplanation::semantic_matches() const {
  throw RuntimeError("not built");
}

std::vector<std::string> MatchExplanation::ocr_matches() const {
  throw RuntimeError("not built");
}

std::vector<std::string> MatchExplanation::filename_matches() const {
  throw RuntimeError("not built");
}

std::vector<std::string> MatchExplanation::metadata_matches() const {
  throw RuntimeError("not built");
}

std::vector<std::string> MatchExplanation::location_matches() const {
  throw RuntimeError("not built");
}

std::vector<std::string> MatchExplanation::providers_participated() const {
  throw RuntimeError("not built");
}

Json MatchExplanation::to_json() const {
  throw RuntimeError("not built");
}

Json Contribution::to_json() const {
  throw RuntimeError("not built");
}

ProviderMeta provider_meta(std::string_view provider) {
  throw RuntimeError("not built");
}

std::string provider_source(std::string_view provider) {
  throw RuntimeError("not built");
}

TermClasses classify_terms(const std::vector<std::string>& tokens, std::string_view text) {
  throw RuntimeError("not built");
}

MatchExplanation build_explanation(std::string_view query, const SearchResult& result,
                                   const MatchSources& field_texts,
                                   const std::optional<SearchWeights>& weights,
                                   std::optional<std::int64_t> rank) {
  throw RuntimeError("not built");
}

MatchExplanation unavailable_explanation(std::optional<std::string> query,
                                         std::optional<std::int64_t> file_id, std::string filename,
                                         std::string path, std::string reason, bool in_results) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
