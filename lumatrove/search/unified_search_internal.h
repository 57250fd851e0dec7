// Steps of the unified search pass that tests reach on their own.
#pragma once

#include <vector>

#include "lumatrove/search/unified_search.h"

namespace lumatrove::search::detail {

// Reorders `rows` by score plus the path's photo-first bias, then score, each rounded to 4 places
// and highest first, then availability (availability_order of repository_status), then incoming
// position: among rows whose scores agree, reachable files come first.
void availability_tiebreak(std::vector<UnifiedRow>& rows);

}  // namespace lumatrove::search::detail
