// Merging repeated rows of a result page so that one file holds exactly one result.
#include "lumatrove/search/result_dedupe.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

bool ResultIdentity::operator==(const ResultIdentity&) const {
  throw RuntimeError("not built");
}

std::optional<ResultIdentity> result_identity(const Json& item) {
  throw RuntimeError("not built");
}

std::pair<std::vector<Json>, std::int64_t> dedupe_search_results(const std::vector<Json>& results) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
