// The query chip model of the search page: parsing, serialising, adding and removing chips.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::search {

// Chips: quoted runs (without their quotes) and runs of non-blanks, trimmed, first form of
// repeats (ignoring case) kept.
std::vector<std::string> parse_query_chips(std::string_view query);
// Chips trimmed and joined with blanks, a chip holding white space in double quotes.
std::string serialize_chips(const std::vector<std::string>& chips);
// The chips, then each chip of `term` not yet present (ignoring case).
std::vector<std::string> add_term(const std::vector<std::string>& chips, std::string_view term);
// The chips without those equal to the trimmed term (ignoring case); a copy when there is none.
std::vector<std::string> remove_chip(const std::vector<std::string>& chips,
                                     const std::optional<std::string>& term);

}  // namespace lumatrove::search
