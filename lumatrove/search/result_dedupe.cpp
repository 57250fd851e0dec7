// Merging repeated rows of a result page.
#include "lumatrove/search/result_dedupe.h"

#include <cmath>

#include "lumatrove/util/number_format.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

// Folds the rows of a result page that stand for the same file into the first of them. Each row is
// reduced to an identity, looked up among the identities already kept, and either appended or
// merged field by field into the earlier row. This comparison decides what counts as the same
// file: as soon as either side has a file id only the ids are compared, so a row with an id never
// equals one known only by path. Percentages are recomputed after all merging, because a later row
// can still raise a score.
bool ResultIdentity::operator==(const ResultIdentity& other) const {
  if (file_id || other.file_id) return file_id == other.file_id;
  return path == other.path && drive_id == other.drive_id;
}

// Tries the file id first and falls back to the path when the id is missing, not positive or not a
// whole number. A row with file_id 0 and path "/a" is therefore identified by its drive and path.
std::optional<ResultIdentity> result_identity(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  if (const auto it = item.find("file_id"); it != item.end()) {
    std::optional<std::int64_t> id;
    if (it->is_number_integer()) {
      id = it->get<std::int64_t>();
    } else if (it->is_string()) {
      id = util::parse_decimal_digits(it->get_ref<const std::string&>());
    }
    if (id && *id > 0) return ResultIdentity{id, nullptr, {}};
  }
  if (const auto it = item.find("path"); it != item.end() && it->is_string()) {
    const auto& path = it->get_ref<const std::string&>();
    // A missing drive_id becomes null and takes part in the comparison, so two rows without a
    // drive can match, but a row without one does not match the same path on drive 1.
    if (!path.empty()) return ResultIdentity{std::nullopt, item.value("drive_id", Json()), path};
  }
  return std::nullopt;
}

namespace {

bool is_none(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() || it->is_null();
}

// The larger of two comparable values (numbers with numbers, text with text); `current` when
// they cannot be compared.
Json larger(const Json& current, const Json& candidate) {
  const bool numbers = current.is_number() && candidate.is_number();
  const bool texts = current.is_string() && candidate.is_string();
  if (!numbers && !texts) return current;
  // On a tie the current value stays, which keeps the first row's representation.
  return candidate > current ? candidate : current;
}

// A missing or null score in the entry is filled from the repeat, and a null in the repeat never
// erases a score already there.
void merge_score(Json& entry, const Json& repeat, const char* key) {
  const auto it = repeat.find(key);
  if (it == repeat.end()) return;
  if (is_none(entry, key)) {
    entry[key] = *it;
  } else if (!it->is_null()) {
    entry[key] = larger(entry[key], *it);
  }
}

// The entry's own values come first and new ones follow in the repeat's order: ["ocr"] merged with
// ["gps", "ocr"] gives ["ocr", "gps"]. An entry value that is not an array is replaced.
void merge_list(Json& entry, const Json& repeat, const char* key) {
  const auto it = repeat.find(key);
  if (it == repeat.end() || !it->is_array() || it->empty()) return;
  Json united = Json::array();
  auto add = [&](const Json& value) {
    // Comparing whole JSON values lets the same union work for strings and for structured items.
    for (const Json& kept : united) {
      if (kept == value) return;
    }
    united.push_back(value);
  };
  if (const auto own = entry.find(key); own != entry.end() && own->is_array()) {
    for (const Json& value : *own) add(value);
  }
  for (const Json& value : *it) add(value);
  entry[key] = std::move(united);
}

void merge_provider_scores(Json& entry, const Json& repeat) {
  const auto it = repeat.find("per_provider_scores");
  if (it == repeat.end() || !it->is_object()) return;
  Json scores = Json::object();
  if (const auto own = entry.find("per_provider_scores"); own != entry.end() && own->is_object()) {
    scores = *own;
  }
  for (const auto& [provider, score] : it->items()) {
    const auto have = scores.find(provider);
    if (have == scores.end() || have->is_null()) {
      scores[provider] = score;
    } else if (!score.is_null()) {
      scores[provider] = larger(*have, score);
    }
  }
  entry["per_provider_scores"] = std::move(scores);
}

// Zero and false are not empty, only a missing key, null, "" and an empty array or object are.
bool is_empty_value(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() || it->is_null() ||
         (it->is_string() && it->get_ref<const std::string&>().empty()) ||
         ((it->is_array() || it->is_object()) && it->empty());
}

void merge_first_non_empty(Json& entry, const Json& repeat, const char* key) {
  // The second test also proves that the key exists in `repeat`, which the const subscript
  // requires.
  if (is_empty_value(entry, key) && !is_empty_value(repeat, key)) entry[key] = repeat[key];
}

}  // namespace

std::pair<std::vector<Json>, std::int64_t> dedupe_search_results(const std::vector<Json>& results) {
  std::vector<Json> out;
  if (results.empty()) return {out, 0};
  out.reserve(results.size());
  // (identity, index into `out`) of each retained entry. A page is small, so a linear search
  // keeps the identity free of hashing rules.
  std::vector<std::pair<ResultIdentity, std::size_t>> retained;
  for (const Json& item : results) {
    const auto identity = result_identity(item);
    // Without an identity there is nothing to compare, so such rows are kept as they are and never
    // merged.
    if (!identity) {
      out.push_back(item);
      continue;
    }
    std::optional<std::size_t> at;
    for (const auto& [seen, index] : retained) {
      if (seen == *identity) {
        at = index;
        break;
      }
    }
    if (!at) {
      // The size is read before the push, so it is the index the new row is about to get.
      retained.emplace_back(*identity, out.size());
      out.push_back(item);
      continue;
    }
    // The merged row stays at its first position even when its score rises, as nothing here sorts
    // the list again.
    Json& entry = out[*at];
    merge_score(entry, item, "score");
    merge_score(entry, item, "score_pct");
    for (const char* key : {"matched_sources", "explanations", "match_context"}) {
      merge_list(entry, item, key);
    }
    merge_provider_scores(entry, item);
    merge_first_non_empty(entry, item, "snippet");
    merge_first_non_empty(entry, item, "content_class");
  }
  for (const auto& [identity, index] : retained) {
    Json& entry = out[index];
    const auto score = entry.find("score");
    // Runs for every retained row, repeated or not, and replaces the merged percentage with one
    // that agrees with the final score: 0.734 gives 73. A row without score_pct does not gain one.
    if (score != entry.end() && score->is_number() && entry.contains("score_pct")) {
      entry["score_pct"] =
          static_cast<std::int64_t>(util::round_half_even(score->get<double>() * 100.0));
    }
  }
  // Counts the rows merged away: ten rows in and seven out give 3.
  const auto collapsed =
      static_cast<std::int64_t>(results.size()) - static_cast<std::int64_t>(out.size());
  return {std::move(out), collapsed < 0 ? 0 : collapsed};
}

}  // namespace lumatrove::search
