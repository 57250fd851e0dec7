// CSV quoting.
#include "lumatrove/util/csv.h"

namespace lumatrove::util {

std::string csv_field(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string quoted = "\"";
  for (const char c : field) {
    // An inner quote is written twice: the field say "hi" becomes "say ""hi""".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csv_line(const std::vector<std::optional<std::string>>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    // A missing value still keeps its comma: a, nothing and b,c give a,,"b,c" and a line feed.
    if (fields[i]) line += csv_field(*fields[i]);
  }
  line += '\n';
  return line;
}

}  // namespace lumatrove::util
