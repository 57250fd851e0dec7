// The "why" payload of a result: the genuine reasons a file is among the results, read from one
// batched catalog query per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {
class Connection;
}

namespace lumatrove::search {

// Reason source key -> display label, in display order.
extern const std::vector<std::pair<std::string, std::string>> kSources;
// The display order of the source keys.
extern const std::vector<std::string> kSourceOrder;
// The label of a source key; the key itself when it is not registered.
std::string source_label(std::string_view source);

inline constexpr std::size_t kTextCap = 20000;
inline constexpr std::size_t kSnippetRadius = 60;
inline constexpr std::size_t kWhyIdChunk = 400;

// What the query's filter terms restrict.
struct QueryFilters {
  std::vector<std::string> people;
  std::vector<std::string> collections;
  std::vector<std::string> events;
  std::optional<std::string> date_label;  // "2024, month 3, day 5"
  // The files the person terms restricted the search to; a person reason is given only for
  // these, none at all when the terms restricted nothing.
  std::optional<std::set<std::int64_t>> person_files;
};

// File id -> (file id, file name) of the results in one duplicate group, in result order.
using DuplicateIndex = std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>>;

// {"badges": [], "reasons": [], "ranking": [], "count": 0}.
Json empty_why();

// One reason a file is among the results.
struct WhyReason {
  std::string source;  // a source key
  std::string sentence;
  std::optional<std::string> matched_text;
  std::vector<std::string> matched_terms;
  std::optional<std::string> snippet;
  std::optional<std::string> detail;

  // {"source", "label", "reason", "matched_text", "matched_terms", "snippet", "detail"}.
  Json to_json() const;
};

// The why payload of one result: its reasons in source order, one badge per source among them,
// and the ranking sentences. Empty by default.
struct WhyPayload {
  std::vector<std::string> badge_sources;  // distinct, in reason order
  std::vector<WhyReason> reasons;
  std::vector<std::string> ranking;

  // {"badges": [{"source", "label"}...], "reasons", "ranking", "count"}; empty_why() when empty.
  Json to_json() const;
};

// Adds "why" to every mapping in `results`, in place; other values are left alone. `query` is
// the text the engine ranked on, `raw_query` the user's whole text; `similar_ctx` holds
// "seed_ids" and "sim_by_id" (null when absent). Never throws: a failure for one item gives it
// the empty payload, a failure in the shared reads gives every item without one the empty
// payload. `filters`, when given, are the filter terms that restricted the results (a caller that
// resolves the terms leaves out those that restricted nothing); otherwise those of the raw query.
// Read only.
void attach_why(db::Connection& conn, std::vector<Json>& results, std::string_view query,
                std::string_view raw_query = {}, const Json& similar_ctx = nullptr,
                const std::optional<std::vector<std::string>>& include_types = std::nullopt,
                const std::optional<std::string>& category = std::nullopt,
                const std::optional<std::vector<std::int64_t>>& person_files = std::nullopt);

// attach_why with its shared reads done: `rows` are the results' catalog rows by file id (the
// members of fetch_why_rows) and `filters` the query's filter terms as already parsed; only the
// seed names of `similar_ctx` are read on `conn`. Never throws, as attach_why. Read only.
void attach_why_prepared(
    db::Connection& conn, std::vector<Json>& results, std::string_view query,
    const std::map<std::int64_t, db::ResultRow>& rows, const QueryFilters& filters,
    const Json& similar_ctx = nullptr,
    const std::optional<std::vector<std::string>>& include_types = std::nullopt,
    const std::optional<std::string>& category = std::nullopt);

// The why payload of each of `results` (the empty payload for a value that is no mapping), as
// attach_why_prepared attaches them. Never throws, as attach_why. Read only.
std::vector<WhyPayload> why_payloads_prepared(
    db::Connection& conn, const std::vector<Json>& results, std::string_view query,
    const std::map<std::int64_t, db::ResultRow>& rows, const QueryFilters& filters,
    const Json& similar_ctx = nullptr,
    const std::optional<std::vector<std::string>>& include_types = std::nullopt,
    const std::optional<std::string>& category = std::nullopt);

// The why payload of one result mapping; `row` is its catalog row with the explanation texts,
// as fetch_why_rows or read_result_rows read it (null when the file has none). Pure; may throw on
// malformed input (attach_why guards it).
WhyPayload build_why_payload(
    std::string_view query, const Json& item, const db::ResultRow* row,
    const QueryFilters& filters = {}, const Json& similar_ctx = nullptr,
    const std::map<std::int64_t, std::string>& seed_names = {},
    const DuplicateIndex& group_index = {},
    const std::optional<std::vector<std::string>>& include_types = std::nullopt,
    const std::optional<std::string>& category = std::nullopt);
// build_why_payload as its JSON.
Json build_why(std::string_view query, const Json& item, const db::ResultRow* row,
               const QueryFilters& filters = {}, const Json& similar_ctx = nullptr,
               const std::map<std::int64_t, std::string>& seed_names = {},
               const DuplicateIndex& group_index = {},
               const std::optional<std::vector<std::string>>& include_types = std::nullopt,
               const std::optional<std::string>& category = std::nullopt);

// The ranking sentences: breadth, strong file name, phrase, vision and ranking-mode moves.
// `reason_sources` are the badge sources of build_why (nothing: use the matched sources). Pure.
std::vector<std::string> build_ranking_reasons(
    const Json& item, const std::vector<std::string>& tokens,
    const std::vector<std::string>& phrases, const db::ResultRow* row,
    const std::optional<std::vector<std::string>>& reason_sources = std::nullopt);

// A cut of `text` (white space collapsed) around the first occurrence of any term, with every
// match marked "**...**", at most `max_len` characters plus the ellipses; nothing for blank text
// or when no term occurs. Pure.
std::optional<std::string> highlight_snippet(std::string_view text,
                                             const std::vector<std::string>& terms,
                                             std::size_t radius = kSnippetRadius,
                                             std::size_t max_len = 240);

// File id -> catalog row (files joined with file_metadata, extracted text capped at kTextCap):
// the file and the explanation texts, other members empty; for the ids that read as integers, in
// chunks of kWhyIdChunk; a failed chunk is skipped. Never throws. Read only.
std::map<std::int64_t, db::ResultRow> fetch_why_rows(db::Connection& conn,
                                                     const std::vector<Json>& file_ids);
// File id -> file name (empty for a null name); any failure gives an empty map. Read only.
std::map<std::int64_t, std::string> fetch_filenames(db::Connection& conn,
                                                    const std::vector<Json>& file_ids);
// The person, collection, event and date terms of the raw query. Never throws.
QueryFilters parse_query_filters(std::string_view raw_query);
// The filters record of terms already parsed; the date label as parse_query_filters makes it.
QueryFilters query_filters_of(std::vector<std::string> people, std::vector<std::string> collections,
                              std::vector<std::string> events,
                              const std::optional<std::int64_t>& year,
                              const std::optional<std::int64_t>& month,
                              const std::optional<std::int64_t>& day);

}  // namespace lumatrove::search
