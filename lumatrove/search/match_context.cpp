// Short display labels of the signals that matched a result.
#include "lumatrove/search/match_context.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

std::vector<std::string> describe_match_sources(const std::vector<std::string>& matched_sources,
                                                const std::optional<std::string>& snippet_source) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
