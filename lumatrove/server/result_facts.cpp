// The facts shown beside every file listed like a search result.
#include "lumatrove/server/result_facts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/search/content_class.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {

namespace {

const logging::Logger& logger() {
  // The function-local static is built once, on the first failure logged, and shared by later
  // calls.
  static const logging::Logger log = logging::get_logger("server.result_facts");
  return log;
}

// A missing key gives a reference to one shared null, so callers can test the type directly, and
// find() leaves the row without a new entry. For a present key the reference points into the row
// and is valid only while that entry is.
const Json& member(const Row& row, const char* key) {
  static const Json kNull;
  const auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

}  // namespace

std::optional<std::string> classify_row(const db::ResultRow& row,
                                        const ContentClassifier& classify) {
  // Calling an empty std::function would throw std::bad_function_call, so a missing classifier is
  // turned into "no class" here.
  if (!classify) return std::nullopt;
  return classify(row.mime_type, row.filename, search::content_meta(row));
}

std::string file_availability(std::optional<bool> drive_connected, bool drive_seen_before,
                              std::string_view path) {
  return db::file_availability(drive_connected, drive_seen_before, path);
}

std::map<std::int64_t, Row> fetch_unified_file_meta(db::Connection& conn,
                                                    const std::vector<std::int64_t>& file_ids) {
  std::map<std::int64_t, Row> facts;
  if (file_ids.empty()) return facts;
  try {
    for (const auto& [id, one] : db::read_result_facts(conn, file_ids)) facts[id] = to_json(one);
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "result facts read", "no facts");
    // The exception can come after some rows were already converted. Clearing makes the result all
    // or nothing, so a caller does not take a partial map for a complete one.
    facts.clear();
  }
  return facts;
}

void add_copy_facts(db::Connection& conn, std::vector<Row>& rows) {
  std::vector<std::int64_t> ids;
  for (const Row& row : rows) {
    const Json& id = member(row, "file_id");
    // Rows without an integer id are left out of the query but not out of the result: the second
    // loop still gives them both keys, as null.
    if (id.is_number_integer()) ids.push_back(id.get<std::int64_t>());
  }
  std::map<std::int64_t, std::int64_t> group_of;
  std::map<std::int64_t, std::int64_t> live;
  try {
    group_of = db::duplicate_groups_of_files(conn, ids);
    // Several files can share a group, so the set reduces the ids first: files 1, 2 and 3 in
    // groups 7, 7 and 9 ask for the counts of 7 and 9 only.
    std::set<std::int64_t> groups;
    for (const auto& [file, group] : group_of) groups.insert(group);
    live = db::live_duplicate_member_counts(conn, {groups.begin(), groups.end()});
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "copy facts read", "rows without copy counts");
    // If the second query throws, group_of is already filled. Emptying it sends every row down the
    // null branch, and live needs no clearing because it is consulted only after a hit in
    // group_of.
    group_of.clear();
  }
  for (Row& row : rows) {
    const Json& id = member(row, "file_id");
    const auto g = id.is_number_integer() ? group_of.find(id.get<std::int64_t>()) : group_of.end();
    if (g == group_of.end()) {
      row["duplicate_group_id"] = nullptr;
      row["duplicate_count"] = nullptr;
      continue;
    }
    const auto n = live.find(g->second);
    row["duplicate_group_id"] = g->second;
    // A group with no entry in the counts gives 0, not null. Null is kept for a row with no known
    // group, so the two cases stay distinct.
    row["duplicate_count"] = n == live.end() ? 0 : n->second;
  }
}

std::map<std::int64_t, std::string> fetch_content_class(db::Connection& conn,
                                                        const std::vector<std::int64_t>& file_ids,
                                                        const ContentClassifier& classify) {
  std::map<std::int64_t, std::string> classes;
  if (file_ids.empty() || !classify) return classes;
  try {
    for (const auto& [id, row] : db::read_result_rows(conn, file_ids)) {
      if (auto label = classify_row(row, classify)) classes[id] = std::move(*label);
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "content class read", "no content classes");
    classes.clear();
  }
  return classes;
}

CardFacts fetch_card_facts(db::Connection& conn, const std::vector<std::int64_t>& file_ids,
                           const ContentClassifier& classify) {
  CardFacts card;
  if (file_ids.empty()) return card;
  try {
    // One read feeds both maps, where calling the two separate functions would read the rows
    // twice. The price is a shared failure: an exception from the classifier also discards the
    // facts gathered so far.
    for (const auto& [id, row] : db::read_result_rows(conn, file_ids)) {
      card.facts[id] = to_json(db::result_facts_of(row));
      if (auto label = classify_row(row, classify)) card.classes[id] = std::move(*label);
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "card facts read", "no facts or content classes");
    card = {};
  }
  return card;
}

Json unified_thumb(std::int64_t file_id, const Json& mime_type) {
  if (!mime_type.is_string()) return nullptr;
  const std::string& mime = mime_type.get_ref<const std::string&>();
  bool previewable =
      mime.starts_with("image/") || mime.starts_with("audio/") || mime.starts_with("video/");
  if (!previewable) {
    // The PDF comparison works on a trimmed, lower-cased copy, so " Application/PDF " passes,
    // while the prefixes above must match the text exactly as given. Taking unsigned char matters
    // because std::tolower is undefined for negative values other than EOF.
    std::string folded = util::trim(mime);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    previewable = folded == "application/pdf";
  }
  if (!previewable) return nullptr;
  return "/thumbnail/" + std::to_string(file_id);
}

}  // namespace lumatrove::server
