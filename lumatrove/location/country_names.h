// Country names by ISO code: the search names (with aliases) that place text is indexed under, and
// the display names that place records show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumatrove::location {

// The search name of a country code (upper case), aliases included; nothing when not listed.
std::optional<std::string> country_search_name(std::string_view cc);

// The display name of a country: the code upper-cased, looked up among the display overrides, then
// the search names; nothing for an empty or unlisted code. Thread-safe.
std::optional<std::string> country_display_name(std::string_view cc);

}  // namespace lumatrove::location
