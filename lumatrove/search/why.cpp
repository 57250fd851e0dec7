// The "why" payload of a result: the genuine reasons a file is among the results, read from one
#include "lumatrove/search/why.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

std::string source_label(std::string_view source) {
  throw RuntimeError("not built");
}

Json empty_why() {
  throw RuntimeError("not built");
}

void attach_why(db::Connection& conn, std::vector<Json>& results, std::string_view query,
                std::string_view raw_query, const Json& similar_ctx,
                const std::optional<std::vector<std::string>>& include_types,
                const std::optional<std::string>& category) {
  throw RuntimeError("not built");
}

Json build_why(std::string_view query, const Json& item, const std::optional<Row>& row,
               const QueryFilters& filters, const Json& similar_ctx,
               const std::map<std::int64_t, std::string>& seed_names,
               const DuplicateIndex& group_index,
               const std::optional<std::vector<std::string>>& include_types,
               const std::optional<std::string>& category) {
  throw RuntimeError("not built");
}

std::vector<std::string> build_ranking_reasons(
    const Json& item, const std::vector<std::string>& tokens,
    const std::vector<std::string>& phrases, const std::optional<Row>& row,
    const std::optional<std::vector<std::string>>& reason_sources) {
  throw RuntimeError("not built");
}

std::optional<std::string> highlight_snippet(std::string_view text,
                                             const std::vector<std::string>& terms,
                                             std::size_t radius, std::size_t max_len) {
  throw RuntimeError("not built");
}

std::map<std::int64_t, Row> fetch_why_rows(db::Connection& conn,
                                           const std::vector<Json>& file_ids) {
  throw RuntimeError("not built");
}

std::map<std::int64_t, std::string> fetch_filenames(db::Connection& conn,
                                                    const std::vector<Json>& file_ids) {
  throw RuntimeError("not built");
}

QueryFilters parse_query_filters(std::string_view raw_query) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
