// Builds a provider's term-match detail for the search tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lumatrove/search/search_types.h"

namespace lumatrove::search::testing {

using Tokens = std::vector<std::string>;

// The arguments are taken by value and moved into the result, so callers can pass braced lists.
// Lists left out stay empty: detail("ocr", {"red"}) has no missing terms and no phrases.
inline TermMatchDetail detail(std::string provider, Tokens matched, Tokens missing = {},
                              Tokens phrases = {}) {
  TermMatchDetail d;
  d.provider = std::move(provider);
  d.matched_terms = std::move(matched);
  d.missing_terms = std::move(missing);
  d.phrases_matched = std::move(phrases);
  return d;
}

}  // namespace lumatrove::search::testing
