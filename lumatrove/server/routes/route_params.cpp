// Parameter reading shared by the archive routes.
#include "lumatrove/server/routes/route_params.h"

#include "lumatrove/db/schema.h"
#include "lumatrove/search/content_class.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string body = util::trim(text);
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.erase(0, 1);
  }
  std::string digits;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '_') {
      if (i == 0 || i + 1 == body.size() || body[i + 1] == '_') return std::nullopt;
      continue;
    }
    digits += body[i];
  }
  const auto value = util::parse_decimal_digits(digits);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

std::string sorted_choices(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += util::py_repr(values[i]);
  }
  return out + "]";
}

const ContentClassifier& card_content_classifier() {
  static const ContentClassifier classify = [](const std::optional<std::string>& mime_type,
                                               const std::string& filename, const Row& meta) {
    return search::classify_content(mime_type, filename, meta);
  };
  return classify;
}

Json fact_or_null(const std::map<std::int64_t, Row>& facts, std::int64_t file_id, const char* key) {
  const auto it = facts.find(file_id);
  if (it == facts.end() || !it->second.contains(key)) return nullptr;
  return it->second[key];
}

std::string path_between(const std::string& path, std::string_view prefix,
                         std::string_view suffix) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rest = path.substr(prefix.size());
  if (!suffix.empty() && rest.size() >= suffix.size() &&
      rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
    rest.resize(rest.size() - suffix.size());
  }
  return rest;
}

}  // namespace lumatrove::server
