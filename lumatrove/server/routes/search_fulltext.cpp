// GET /search: the plain full-text search over the catalog's text index, with its filters, the
// duplicate collapse and the newest-first listing for a text-less filtered request.
#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>
#include <variant>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/search/facet_state.h"
#include "lumatrove/models/media_categories.h"
#include "lumatrove/search/query_terms.h"
#include "lumatrove/search/result_filters.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/search/type_facets.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/search.h"
#include "lumatrove/server/routes/search_engine.h"
#include "lumatrove/server/routes/search_filters.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;
constexpr std::int64_t kMinBatch = 20;
constexpr std::int64_t kScanCapFactor = 20;

struct SearchParams {
  std::string q;
  std::int64_t limit = kDefaultLimit;
  std::optional<std::int64_t> repository_id;
  std::optional<std::string> status;
  std::optional<std::string> file_type;
  std::int64_t offset = 0;
  std::optional<std::int64_t> modified_after;
  std::optional<std::int64_t> modified_before;
  bool collapse = false;
  std::vector<std::string> include_types;
  std::vector<std::string> exclude_types;
  std::optional<std::vector<std::int64_t>> within_ids;
  std::optional<std::string> scope;
  // What the query's terms could not be resolved to here, one sentence each.
  std::vector<std::string> notices;

  // Removed files are searched only when the status filter asks for them.
  bool asks_for_removed() const { return status == "removed"; }

  bool browse_filters_active() const {
    return repository_id || status || file_type || modified_after || modified_before ||
           !include_types.empty() || !exclude_types.empty() || within_ids.has_value();
  }
};

template <std::size_t N>
std::vector<std::string> names(const std::array<const char*, N>& values) {
  return {values.begin(), values.end()};
}

std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day))
      .time_since_epoch()
      .count();
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int digits_value(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Days since 1970-01-01 of an ISO-8601 calendar date (YYYY-MM-DD or YYYYMMDD) or week date
// (YYYY-Www[-D] or YYYYWww[D]); nothing for anything else.
std::optional<std::int64_t> iso_date_days(std::string_view text) {
  if (text.size() < 7 || !all_digits(text.substr(0, 4))) return std::nullopt;
  const int year = digits_value(text.substr(0, 4));
  if (year < 1) return std::nullopt;
  std::string_view rest = text.substr(4);
  const bool extended = rest.front() == '-';
  if (extended) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == 'W') {
    rest.remove_prefix(1);
    if (rest.size() < 2 || !all_digits(rest.substr(0, 2))) return std::nullopt;
    const int week = digits_value(rest.substr(0, 2));
    rest.remove_prefix(2);
    int weekday = 1;
    if (!rest.empty()) {
      if (extended) {
        if (rest.front() != '-') return std::nullopt;
        rest.remove_prefix(1);
      }
      if (rest.size() != 1 || !all_digits(rest)) return std::nullopt;
      weekday = rest.front() - '0';
    }
    if (weekday < 1 || weekday > 7) return std::nullopt;
    const std::int64_t jan4 = days_from_civil(year, 1, 4);
    // 1970-01-01 was a Thursday: weekday index from Monday 0.
    const std::int64_t jan4_weekday = ((jan4 % 7) + 7 + 3) % 7;
    const std::int64_t week1_monday = jan4 - jan4_weekday;
    const std::int64_t next_week1 =
        days_from_civil(year + 1, 1, 4) - (((days_from_civil(year + 1, 1, 4) % 7) + 7 + 3) % 7);
    const std::int64_t weeks_in_year = (next_week1 - week1_monday) / 7;
    if (week < 1 || week > weeks_in_year) return std::nullopt;
    return week1_monday + (week - 1) * 7 + (weekday - 1);
  }
  std::string_view month_text, day_text;
  if (extended) {
    if (rest.size() != 5 || rest[2] != '-') return std::nullopt;
    month_text = rest.substr(0, 2);
    day_text = rest.substr(3, 2);
  } else {
    if (rest.size() != 4) return std::nullopt;
    month_text = rest.substr(0, 2);
    day_text = rest.substr(2, 2);
  }
  if (!all_digits(month_text) || !all_digits(day_text)) return std::nullopt;
  const auto ymd = std::chrono::year(year) / std::chrono::month(digits_value(month_text)) /
                   std::chrono::day(digits_value(day_text));
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// Epoch seconds of a timestamp (a whole number of at least 0) or an ISO date's midnight UTC.
std::optional<std::int64_t> parse_time_bound(const std::string& trimmed) {
  if (const auto n = parse_int_text(trimmed); n && *n >= 0) return *n;
  if (const auto days = iso_date_days(trimmed)) return *days * 86400;
  return std::nullopt;
}

// The checked parameters, or the 400 answer of the first that fails.
std::variant<SearchParams, Response> read_params(const Request& request, CatalogService& catalogs,
                                                 UserStoreService* stores) {
  SearchParams p;
  p.q = request.param("q").value_or("");
  if (const auto raw = request.param("limit")) {
    p.limit = parse_int_text(*raw).value_or(kDefaultLimit);
  }
  // The unfiltered search asks the index for limit + 1 hits: keep the page within the bounds
  // every other listing route uses.
  p.limit = std::clamp<std::int64_t>(p.limit, 1, kMaxLimit);
  if (const auto raw = request.param("repository_id")) {
    const auto id = parse_int_text(*raw);
    if (!id) {
      return error_response(
          400, "Invalid repository_id " + util::py_repr(*raw) + ": must be an integer.");
    }
    if (*id < 1) {
      return error_response(400,
                            "repository_id must be a positive integer, got " + util::py_repr(*raw));
    }
    p.repository_id = *id;
  }
  if (const auto raw = request.param("status")) {
    const auto& valid = kSearchableFileStatuses;
    if (std::find(valid.begin(), valid.end(), *raw) == valid.end()) {
      return error_response(400, "Invalid status " + util::py_repr(*raw) +
                                     ". Must be one of: " + sorted_choices(names(valid)));
    }
    p.status = *raw;
  }
  if (const auto raw = request.param("file_type")) {
    const auto& valid = kSearchableFileTypes;
    if (std::find(valid.begin(), valid.end(), *raw) == valid.end()) {
      return error_response(400, "Invalid file_type " + util::py_repr(*raw) +
                                     ". Must be one of: " + sorted_choices(names(valid)));
    }
    p.file_type = *raw;
  }
  if (const auto raw = request.param("offset")) {
    const auto n = parse_int_text(*raw);
    if (!n) {
      return error_response(
          400, "Invalid offset " + util::py_repr(*raw) + ": must be a non-negative integer.");
    }
    if (*n < 0) {
      return error_response(400,
                            "offset must be a non-negative integer, got " + std::to_string(*n));
    }
    p.offset = *n;
  }
  for (const char* name : {"modified_after", "modified_before"}) {
    const auto raw = request.param(name);
    if (!raw) continue;
    const std::string trimmed = util::trim(*raw);
    const auto bound = parse_time_bound(trimmed);
    if (!bound) {
      return error_response(400, std::string("Invalid ") + name + " " + util::py_repr(trimmed) +
                                     ": must be a Unix timestamp (integer) or ISO-8601 date "
                                     "(YYYY-MM-DD).");
    }
    (std::string_view(name) == "modified_after" ? p.modified_after : p.modified_before) = *bound;
  }
  {
    const std::string lowered =
        util::to_lower_ascii(util::trim(request.param("collapse_duplicates").value_or("false")));
    if (lowered != "true" && lowered != "false" && lowered != "1" && lowered != "0") {
      return error_response(400, "Invalid collapse_duplicates " + util::py_repr(lowered) +
                                     ": must be 'true' or 'false'.");
    }
    p.collapse = lowered == "true" || lowered == "1";
  }
  p.include_types =
      search::normalize_type_filters(std::string_view(request.param("include_types").value_or("")));
  p.exclude_types =
      search::normalize_type_filters(std::string_view(request.param("exclude_types").value_or("")));
  if (const auto raw = request.param("within_ids"))
    p.within_ids = search::parse_id_list(std::string_view(*raw));
  p.scope = request.param("scope");

  // The query-language terms leave the text: those that resolve narrow the within-set; the rest
  // (a store that cannot be read, similar: terms) are searched as words, never handed to the
  // index as filters of columns it lacks.
  term_resolution::ResolvedTerms terms = fulltext_terms(catalogs, p.q, p.within_ids, stores);
  p.within_ids = std::move(terms.terms.within_ids);
  p.q = std::move(terms.full_text);
  p.notices = std::move(terms.notices);
  // Pasted text is cut to the bounds of every search before the index sees it: the index's work
  // grows faster than the text.
  p.q = search::bound_query(p.q).query;
  return p;
}

// The catalog conditions of the filters; the within-set is tested apart (see RowSource).
std::vector<db::SqlCondition> filter_conditions(const SearchParams& p) {
  std::vector<db::SqlCondition> out;
  if (p.repository_id) out.push_back({"d.id = ?", {*p.repository_id}});
  if (p.status) out.push_back({"f.status = ?", {*p.status}});
  if (p.file_type) out.push_back(db::file_type_condition(*p.file_type));
  if (p.modified_after) {
    out.push_back({"f.modified_at IS NOT NULL AND f.modified_at >= ?", {*p.modified_after}});
  }
  if (p.modified_before) {
    out.push_back({"f.modified_at IS NOT NULL AND f.modified_at < ?", {*p.modified_before}});
  }
  if (auto c = search::sql_type_include(p.include_types)) {
    out.push_back({c->clause, c->params});
  }
  if (auto c = search::sql_type_exclude(p.exclude_types)) {
    out.push_back({c->clause, c->params});
  }
  return out;
}

// The file's answer row; the drive's presence only decides the availability.
Row public_row(const db::SearchRouteRow& file, bool with_availability) {
  Row row = to_json(file);
  row["snippet"] = nullptr;
  if (with_availability) {
    row["repository_status"] =
        file_availability(file.is_connected, file.last_seen_at.has_value(), file.path);
  }
  row["snippet_source"] = nullptr;
  return row;
}

// One row per duplicate group: later members are dropped and counted, and a representative with
// a generic name gives way to a better-named member. The whole row is replaced, so every fact of
// a row (drive and availability included) is that of the member it names.
class DuplicateCollapse {
 public:
  explicit DuplicateCollapse(bool enabled) : enabled_(enabled) {}

  // Adds the row to `rows` unless it folds into its group's representative.
  void add(std::vector<Row>& rows, Row row) {
    if (!enabled_ || row["duplicate_group_id"].is_null()) {
      rows.push_back(std::move(row));
      return;
    }
    const std::int64_t group = row["duplicate_group_id"].get<std::int64_t>();
    const auto it = place_.find(group);
    if (it == place_.end()) {
      place_[group] = rows.size();
      rows.push_back(std::move(row));
      return;
    }
    ++collapsed_;
    Row& rep = rows[it->second];
    const int rep_quality = models::score(rep["filename"].get<std::string>());
    if (rep_quality < 0 && models::score(row["filename"].get<std::string>()) > rep_quality) {
      rep = std::move(row);
    }
  }

  std::int64_t collapsed() const { return collapsed_; }

  // Gives every row of a group the group's live member count (1 when it has none).
  void add_counts(db::Connection& conn, std::vector<Row>& rows) const {
    if (!enabled_) return;
    std::set<std::int64_t> groups;
    for (const Row& r : rows) {
      if (!r["duplicate_group_id"].is_null()) groups.insert(r["duplicate_group_id"].get<int64_t>());
    }
    if (groups.empty()) return;
    const auto counts = db::live_duplicate_member_counts(conn, {groups.begin(), groups.end()});
    for (Row& r : rows) {
      if (r["duplicate_group_id"].is_null()) continue;
      const auto found = counts.find(r["duplicate_group_id"].get<std::int64_t>());
      r["duplicate_count"] = found == counts.end() ? 1 : found->second;
    }
  }

 private:
  bool enabled_;
  std::map<std::int64_t, std::size_t> place_;
  std::int64_t collapsed_ = 0;
};

struct Page {
  std::vector<Row> rows;
  std::int64_t next_offset = 0;
  bool has_more = false;
  std::int64_t collapsed = 0;
};

// Builds the rows of a batch of index hits under the filters, reading the batch's files in one
// statement; a hit whose file is filtered out has no row.
class RowSource {
 public:
  RowSource(db::Connection& conn, const SearchParams& p)
      : conn_(conn), conditions_(filter_conditions(p)) {
    if (p.within_ids)
      within_ = std::unordered_set<std::int64_t>(p.within_ids->begin(), p.within_ids->end());
  }

  // One entry per hit, in hit order: its row, or nothing.
  std::vector<std::optional<Row>> rows_for(const std::vector<db::FtsSnippetHit>& hits) {
    std::vector<std::int64_t> ids;
    for (const db::FtsSnippetHit& hit : hits) {
      const std::int64_t id = hit.file_id.value();
      if (!within_ || within_->count(id)) ids.push_back(id);
    }
    const auto found = ids.empty() ? std::map<std::int64_t, db::SearchRouteRow>{}
                                   : db::fetch_search_route_rows(conn_, ids, conditions_);
    std::vector<std::optional<Row>> out;
    out.reserve(hits.size());
    for (const db::FtsSnippetHit& hit : hits) {
      const std::int64_t id = hit.file_id.value();
      const auto it = (!within_ || within_->count(id)) ? found.find(id) : found.end();
      if (it == found.end()) {
        out.emplace_back();
        continue;
      }
      Row row = public_row(it->second, true);
      row["snippet"] = hit.fts_snippet ? Json(*hit.fts_snippet) : Json(nullptr);
      row["snippet_source"] = hit.snippet_source ? Json(*hit.snippet_source) : Json(nullptr);
      out.emplace_back(std::move(row));
    }
    return out;
  }

 private:
  db::Connection& conn_;
  std::vector<db::SqlCondition> conditions_;
  std::optional<std::unordered_set<std::int64_t>> within_;
};

// Two statements for the hits and their snippets, one for their files.
Page unfiltered_search(db::Connection& conn, const SearchParams& p) {
  Page page;
  std::vector<db::FtsSnippetHit> hits =
      db::fts_search_with_snippets(conn, p.q, p.limit + 1, p.offset, p.asks_for_removed());
  page.has_more = static_cast<std::int64_t>(hits.size()) > p.limit;
  if (page.has_more) hits.resize(static_cast<std::size_t>(p.limit));
  page.next_offset = p.offset + static_cast<std::int64_t>(hits.size());
  RowSource source(conn, p);
  for (auto& row : source.rows_for(hits)) {
    if (row) page.rows.push_back(std::move(*row));
  }
  return page;
}

// Reads hits in batches until the page is full, the stream ends or the scan cap is reached;
// next_offset is the raw stream position just past the last hit consumed. Each batch costs the
// same three statements, and the cap bounds the batches to 20 a page.
Page filtered_search(db::Connection& conn, const SearchParams& p) {
  Page page;
  const std::int64_t batch = std::max(p.limit, kMinBatch);
  const std::int64_t cap = p.limit * kScanCapFactor;
  RowSource source(conn, p);
  DuplicateCollapse collapse(p.collapse);
  std::int64_t position = p.offset;
  std::int64_t scanned = 0;
  page.next_offset = p.offset;
  bool ended = false;
  bool full = false;
  while (static_cast<std::int64_t>(page.rows.size()) < p.limit && scanned < cap && !full) {
    const std::vector<db::FtsSnippetHit> hits =
        db::fts_search_with_snippets(conn, p.q, batch, position, p.asks_for_removed());
    if (hits.empty()) {
      ended = true;
      page.next_offset = position;
      break;
    }
    std::vector<std::optional<Row>> rows = source.rows_for(hits);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const std::int64_t at = position + static_cast<std::int64_t>(i);
      if (static_cast<std::int64_t>(page.rows.size()) >= p.limit) {
        page.next_offset = at;
        full = true;
        break;
      }
      ++scanned;
      if (rows[i]) collapse.add(page.rows, std::move(*rows[i]));
      page.next_offset = at + 1;
    }
    if (full) break;
    position += static_cast<std::int64_t>(hits.size());
    if (static_cast<std::int64_t>(hits.size()) < batch) {
      ended = true;
      page.next_offset = position;
      break;
    }
  }
  page.has_more = !ended && static_cast<std::int64_t>(page.rows.size()) >= p.limit;
  collapse.add_counts(conn, page.rows);
  page.collapsed = collapse.collapsed();
  return page;
}

Page browse(db::Connection& conn, const SearchParams& p) {
  Page page;
  std::vector<db::SqlCondition> conditions = filter_conditions(p);
  if (p.within_ids) {
    if (p.within_ids->empty()) {
      conditions.push_back({"0 = 1", {}});
    } else {
      db::SqlCondition in{"f.id IN (", {}};
      for (std::size_t i = 0; i < p.within_ids->size(); ++i) {
        in.clause += i ? ", ?" : "?";
        in.params.emplace_back((*p.within_ids)[i]);
      }
      in.clause += ")";
      conditions.push_back(std::move(in));
    }
  }
  std::vector<db::SearchRouteRow> rows =
      db::browse_search_route_rows(conn, conditions, p.limit + 1, p.offset);
  page.has_more = static_cast<std::int64_t>(rows.size()) > p.limit;
  if (page.has_more) rows.resize(static_cast<std::size_t>(p.limit));
  page.next_offset = p.offset + static_cast<std::int64_t>(rows.size());
  DuplicateCollapse collapse(p.collapse);
  for (const db::SearchRouteRow& row : rows) collapse.add(page.rows, public_row(row, false));
  collapse.add_counts(conn, page.rows);
  page.collapsed = collapse.collapsed();
  return page;
}

Response answer(const SearchParams& p, const std::string& received_q, Page page,
                const Row& facets) {
  Row out = Row::object();
  const std::size_t count = page.rows.size();
  out["query"] = received_q;
  out["results"] = std::move(page.rows);
  out["count"] = count;
  out["offset"] = p.offset;
  out["limit"] = p.limit;
  out["next_offset"] = page.next_offset;
  out["has_more"] = page.has_more;
  out["collapsed_count"] = page.collapsed;
  out["facets"] = facets;
  // Only when a term of the query could not be used: the answer says so beside its results.
  if (!p.notices.empty()) out["notices"] = p.notices;
  return json_response(200, out);
}

}  // namespace

namespace {

Response fulltext_answer(CatalogService& srv, const Request& request, UserStoreService* stores) {
  auto checked = read_params(request, srv, stores);
  if (auto* refused = std::get_if<Response>(&checked)) return std::move(*refused);
  const SearchParams& p = std::get<SearchParams>(checked);
  const std::string received_q = request.param("q").value_or("");

  const Row facets = search::explain_facets(
      received_q, p.include_types, p.exclude_types,
      search::normalize_scope(p.scope, p.within_ids.has_value()),
      p.within_ids ? std::optional<std::int64_t>(p.within_ids->size()) : std::nullopt);

  const bool text_empty = util::trim(p.q).empty();
  if (text_empty && !p.browse_filters_active()) {
    Page none;
    none.next_offset = p.offset;
    return answer(p, received_q, std::move(none), facets);
  }
  try {
    ReadHandle read = srv.catalog()->reader();
    db::Connection& conn = read.conn();
    Page page;
    if (text_empty) {
      page = browse(conn, p);
    } else if (p.browse_filters_active() || p.collapse) {
      page = filtered_search(conn, p);
    } else {
      page = unfiltered_search(conn, p);
    }
    return answer(p, received_q, std::move(page), facets);
  } catch (const std::exception& e) {
    throw SearchFailed(e.what());
  }
}

Json fulltext_failure_body(const FailureAnswer& failed) {
  Row body = Row::object();
  body["error"] = failed.message;
  body["results"] = Json::array();
  body["count"] = 0;
  return body;
}

}  // namespace

Response serve_fulltext_search(CatalogService& srv, const Request& request,
                               UserStoreService* stores) {
  // The page asks the same searches again and again.
  return kept_search_answer(srv, request, "",
                            [&] { return fulltext_answer(srv, request, stores); });
}

void add_fulltext_search_route(Router& router, CatalogService& srv, UserStoreService* stores) {
  router
      .add("GET", "/search",
           [&srv, stores](const Request& request) {
             return serve_fulltext_search(srv, request, stores);
           })
      .answering({.kinds = {{&is_kind<SearchFailed>, 500, "", std::nullopt,
                             &fulltext_failure_body}}});
}

}  // namespace lumatrove::server
