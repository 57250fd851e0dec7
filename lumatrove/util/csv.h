// CSV lines with minimal quoting, as spreadsheets and Python's csv module read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::util {

// `field` unchanged, or between double quotes (inner quotes doubled) when it holds a comma, a
// double quote, a carriage return or a line feed.
std::string csv_field(std::string_view field);

// The fields joined by commas and ended by a line feed; nothing is written as an empty field.
std::string csv_line(const std::vector<std::optional<std::string>>& fields);

}  // namespace lumatrove::util
