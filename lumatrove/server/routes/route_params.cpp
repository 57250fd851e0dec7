// Parameter reading shared by the archive routes.
#include "lumatrove/server/routes/route_params.h"

#include <set>

#include "lumatrove/db/collection_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/server/http.h"
#include "lumatrove/util/int_value.h"
#include "lumatrove/util/json.h"
#include "lumatrove/search/content_class.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

// Reads what the archive routes take from paths, query parameters and JSON bodies, and builds the
// literal choice lists and failure bodies they answer with. Text that does not fit comes back as
// an empty optional or empty string, so the calling route picks its own answer; only the check of
// file ids against the catalog throws by itself. An integer is read by trimming, taking off one
// sign, dropping single underscores and parsing the digits that remain, so "-1_000" gives -1000.
// Nothing here keeps state between calls except one classifier, built on first use.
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
      // An underscore must stand between two other characters: "1_000" passes, while "_1", "1_"
      // and "1__0" are refused. The end test comes before the look at the next character, which
      // keeps that index in range.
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

void require_catalogued_file_ids(db::Connection& catalog, const Json& entries) {
  if (!entries.is_array()) return;
  std::vector<std::int64_t> candidates;
  // Each id keeps a pointer to its entry so that a refusal can quote the value as it was sent; the
  // pointers hold because `entries` is not changed during the call.
  std::vector<std::pair<std::int64_t, const Json*>> named;  // in range and above 0
  std::vector<std::string> refused;
  for (const Json& entry : entries) {
    std::optional<std::int64_t> id;
    if (entry.is_number() || entry.is_boolean()) {
      id = util::integer_value(entry);
    } else if (entry.is_string()) {
      const std::string text = util::trim(entry.get<std::string>());
      id = util::integer_value(entry);
      // Digits beyond 64 bits are an id all the same, and one no file has.
      const bool numeral = !text.empty() &&
                           text.find_first_not_of("+-0123456789_") == std::string::npos &&
                           text.find_first_of("0123456789") != std::string::npos;
      if (!id && !numeral) continue;
    } else {
      continue;
    }
    // A numeral too large for 64 bits arrives here without an id and is refused together with 0
    // and negatives, before the catalog is asked.
    if (!id || *id <= 0) {
      refused.push_back(util::dumps(entry));
      continue;
    }
    candidates.push_back(*id);
    named.emplace_back(*id, &entry);
  }
  const std::vector<std::int64_t> known = db::catalogued_file_ids(catalog, candidates);
  const std::set<std::int64_t> present(known.begin(), known.end());
  // Unknown ids are added after the entries refused above, so the message does not follow the
  // order of the list: for [7, 0] with no file 7 it names 0, then 7.
  for (const auto& [id, entry] : named) {
    if (!present.count(id)) refused.push_back(util::dumps(*entry));
  }
  if (refused.empty()) return;
  constexpr std::size_t kShown = 10;
  std::string listed;
  for (std::size_t i = 0; i < refused.size() && i < kShown; ++i) {
    listed += (i ? ", " : "") + refused[i];
  }
  // With 12 refused entries the message quotes ten and ends in "and 2 more".
  if (refused.size() > kShown) listed += " and " + std::to_string(refused.size() - kShown) + " more";
  throw HttpError(400, "File ids must name files in the catalog; these do not: " + listed + ".");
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
  // An unknown file and a missing key both give null. The key is tested first because reading a
  // const row with [] needs it to be there.
  if (it == facts.end() || !it->second.contains(key)) return nullptr;
  return it->second[key];
}

std::string path_between(const std::string& path, std::string_view prefix,
                         std::string_view suffix) {
  // A path that does not start with `prefix` gives an empty text, which callers reading an id then
  // refuse as no number.
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rest = path.substr(prefix.size());
  if (!suffix.empty() && rest.size() >= suffix.size() &&
      rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
    rest.resize(rest.size() - suffix.size());
  }
  return rest;
}

Json ok_false_body(const std::string& message) {
  Row body = Row::object();
  body["ok"] = false;
  body["error"] = message;
  return body;
}

FailureRules ok_false_failures(std::vector<KindAnswer> step_kinds) {
  return {.kinds = std::move(step_kinds),
          .body = [](const FailureAnswer& failed) { return ok_false_body(failed.message); }};
}

}  // namespace lumatrove::server
