// The search command's inner steps, exposed for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/cli/parser.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/search_rows.h"

namespace lumatrove::cli::detail {

// The catalog's full-text query with snippets (db::fts_search_with_snippets in the command), one
// page from `offset`; `include_removed` when the status filter asks for removed files.
using FullTextSearch = std::function<std::vector<db::FtsSnippetHit>(
    db::Connection&, std::string_view query, std::int64_t limit, std::int64_t offset,
    bool include_removed)>;

// The standard road of cmd_search, with the same exit codes; `full_text` gets the query with its
// query-language terms taken out (term_resolution::resolve_terms) and cut to search::bound_query's
// bounds.
int cmd_search_standard(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                        const CatalogOpeners& openers, const FullTextSearch& full_text);

// The fusion-engine road of cmd_search (`--unified`), with the same exit codes; the filters
// (already checked for the mode) apply to its results.
int cmd_search_unified(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                       const CatalogOpeners& openers);

// The result row of one file (file facts, its drive's labels and type) when it exists and passes
// every given filter; nothing otherwise. The type "other" matches files whose MIME type is
// missing or matches no other type's patterns; a date filter drops files without a modification
// time. Reads only; throws db::SqliteError when the query fails.
std::optional<db::FilteredFileRow> fetch_filtered_file_row(
    db::Connection& conn, std::int64_t file_id, std::optional<std::int64_t> repository_id,
    const std::optional<std::string>& status, const std::optional<std::string>& file_type,
    std::optional<std::int64_t> modified_after, std::optional<std::int64_t> modified_before);

// The drive's display name, else its volume label, else "Unknown".
std::string resolve_repository_label(const db::FilteredFileRow& row);

// True for MIME types that begin with "text/", "application/pdf", "application/json" or
// "application/xml".
bool mime_has_extractable_text(std::string_view mime);

}  // namespace lumatrove::cli::detail
