// Type facets and result filters: the facet vocabulary as catalog and in-memory predicates,
// id-list restriction, the query chip model, the scope and the facet explanation.
#pragma once

#include "lumatrove/search/facet_state.h"
#include "lumatrove/search/query_chips.h"
#include "lumatrove/search/result_filters.h"
#include "lumatrove/search/type_facets.h"
