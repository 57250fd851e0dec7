// Tests of the country search and display names.
#include "lumatrove/location/country_names.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace lumatrove::location {
namespace {

// Checks the two country lookups: display names, which ignore the case of the code and give
// nullopt for an empty, unlisted or three-letter one, and search names, which may carry further
// spellings.
TEST(CountryNameTest, DisplayNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"us", "United States"}, {"FR", "France"},      {"gb", "United Kingdom"},
      {"TL", "East Timor"},    {"CI", "Ivory Coast"}, {"", std::nullopt},
      {"AW", std::nullopt},    {"XK", std::nullopt},  {"USA", std::nullopt},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(country_display_name(code), name);
  }
  // GB adds two more spellings to its display name, while ZW and AD search by a single name.
  EXPECT_EQ(country_search_name("GB"), "United Kingdom UK Great Britain");
  EXPECT_EQ(country_search_name("ZW"), "Zimbabwe");
  EXPECT_EQ(country_search_name("AD"), "Andorra");
}

}  // namespace
}  // namespace lumatrove::location
