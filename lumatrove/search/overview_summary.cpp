// Shaping of the collection overview from the overview queries' raw counts.
#include "lumatrove/search/overview_summary.h"

#include <algorithm>
#include <cmath>

#include "lumatrove/db/overview_queries.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Turns raw counts per category, year, camera and repository into the JSON rows of an overview,
// adding shares and labels. This list fixes which categories are counted and in what order they
// appear. Numbers are read through member_int and whole, which turn missing or unreadable values
// into 0, and shares go through overview_pct. The builders work on copies and leave their inputs
// unchanged.
const std::vector<std::pair<std::string, std::string>> kCategoryOrder = [] {
  std::vector<std::pair<std::string, std::string>> order;
  for (const char* key : db::kOverviewCategories) {
    order.emplace_back(key, db::overview_category_label(key));
  }
  return order;
}();

namespace {

// A whole number from a number or digit text; 0 otherwise.
std::int64_t whole(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The fraction is cut off, so 3.9 counts as 3. NaN and infinity are caught first because
    // converting them to an integer is undefined.
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
  }
  if (value.is_string()) {
    try {
      // stoll stops at the first character that is not part of the number, so "12 files" counts as
      // 12. Text without a leading number, or with one out of range, throws and ends up as 0.
      return std::stoll(util::trim(value.get_ref<const std::string&>()));
    } catch (const std::exception&) {
      util::log_swallowed_failure(logging::named_logger("lumatrove.search.overview_summary"),
                                  "overview count", value.get_ref<const std::string&>(),
                                  "counted as 0", logging::Level::DEBUG);
    }
  }
  return 0;
}

std::int64_t member_int(const Json& map, const char* key) {
  if (!map.is_object()) return 0;
  const auto it = map.find(key);
  return it == map.end() ? 0 : whole(*it);
}

}  // namespace

// 1 of 3 gives 33.3. The guard avoids dividing by zero for an empty collection. Nothing is
// clamped, so a part larger than the whole gives more than 100.
double overview_pct(std::int64_t part, std::int64_t whole_count) {
  if (whole_count <= 0) return 0.0;
  return util::round_half_even(static_cast<double>(part) / static_cast<double>(whole_count) * 100.0,
                               1);
}

Json build_overview(const Json& counts, const std::optional<std::vector<Json>>& repositories) {
  std::int64_t total_files = 0;
  std::int64_t total_size = 0;
  // The totals need a pass of their own, since each share below divides by the finished
  // total_files. Keys of `counts` outside kCategoryOrder add nothing to the totals.
  for (const auto& [key, label] : kCategoryOrder) {
    const Json entry = counts.is_object() ? counts.value(key, Json()) : Json();
    total_files += member_int(entry, "count");
    total_size += member_int(entry, "size_bytes");
  }
  Json categories = Json::array();
  for (const auto& [key, label] : kCategoryOrder) {
    const Json entry = counts.is_object() ? counts.value(key, Json()) : Json();
    const std::int64_t count = member_int(entry, "count");
    categories.push_back(Json{{"key", key},
                              {"label", label},
                              {"count", count},
                              {"size_bytes", member_int(entry, "size_bytes")},
                              {"pct", overview_pct(count, total_files)}});
  }
  Json out = Json::object();
  out["total_files"] = total_files;
  out["total_size_bytes"] = total_size;
  out["categories"] = std::move(categories);
  // No list leaves the key out altogether, while an empty list gives an empty array.
  if (repositories) {
    Json repos = Json::array();
    for (const Json& repo : *repositories) {
      Json copy = repo;
      // Repository shares use the same total as the categories. Entries that are not objects are
      // passed on as they are, so the array keeps its length and order.
      if (copy.is_object())
        copy["pct"] = overview_pct(member_int(repo, "total_files"), total_files);
      repos.push_back(std::move(copy));
    }
    out["repositories"] = std::move(repos);
  }
  return out;
}

std::optional<std::string> category_label(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return db::overview_category_label(*key);
}

std::vector<Json> build_timeline_summary(const std::vector<Json>& year_rows) {
  std::vector<Json> rows;
  for (const Json& row : year_rows) {
    if (!row.is_object()) continue;
    const Json year = row.value("year", Json());
    if (year.is_null() || (year.is_string() && year.get_ref<const std::string&>().empty())) {
      continue;
    }
    rows.push_back(Json{{"year", year.is_string() ? year.get<std::string>() : year.dump()},
                        {"count", member_int(row, "count")}});
  }
  // The peak is taken after rows without a year are dropped, so the tallest remaining row reaches
  // 100.0: counts 5 and 20 give 25.0 and 100.0. If all counts are 0, the peak stays 0 and each
  // share is 0.0.
  std::int64_t peak = 0;
  for (const Json& row : rows) peak = std::max(peak, row["count"].get<std::int64_t>());
  for (Json& row : rows) row["pct_of_peak"] = overview_pct(row["count"].get<std::int64_t>(), peak);
  return rows;
}

std::vector<Json> build_camera_summary(const std::vector<Json>& camera_rows,
                                       std::optional<std::int64_t> limit) {
  std::vector<Json> rows;
  for (const Json& row : camera_rows) {
    if (!row.is_object()) continue;
    const Json raw = row.value("label", Json());
    const std::string label =
        raw.is_null() ? std::string()
                      : util::trim(raw.is_string() ? raw.get<std::string>() : raw.dump());
    if (label.empty()) continue;
    rows.push_back(Json{{"label", label}, {"count", member_int(row, "count")}});
  }
  // The cut comes after blank labels are dropped, so those do not use up places. Rows keep their
  // input order and the first ones survive; a limit of 0 empties the list.
  if (limit && *limit >= 0 && rows.size() > static_cast<std::size_t>(*limit)) {
    rows.resize(static_cast<std::size_t>(*limit));
  }
  return rows;
}

std::vector<Json> merge_repository_details(const std::vector<Json>& repositories,
                                           const std::map<std::int64_t, Json>& details) {
  std::vector<Json> out;
  for (const Json& repo : repositories) {
    Json copy = repo;
    if (copy.is_object()) {
      // Both start as null so that a repository without details still gets all three keys.
      Json dominant = nullptr;
      Json last_scan = nullptr;
      const auto it = details.find(member_int(repo, "repository_id"));
      if (it != details.end() && it->second.is_object()) {
        dominant = it->second.value("dominant_type", Json());
        last_scan = it->second.value("last_scan_at", Json());
      }
      copy["dominant_type"] = dominant;
      // The dereference relies on category_label returning a value whenever it is given a key.
      copy["dominant_type_label"] =
          dominant.is_string() ? Json(*category_label(dominant.get<std::string>())) : Json(nullptr);
      copy["last_scan_at"] = last_scan;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace lumatrove::search
