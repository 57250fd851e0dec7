// The stored text of one file, per search category, that explanations match query tokens against.
#include "lumatrove/search/explain_source.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

const std::string& MatchSources::field(std::string_view) const {
  throw RuntimeError("not built");
}

Json MatchSources::to_json() const {
  throw RuntimeError("not built");
}

MatchSources fetch_match_sources(db::Connection& conn, const Json& file_id) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
