// The `search` subcommand: the catalog's full-text search with filters and duplicate collapse,
// or the fusion engine with diagnostics or score calibration, printed as text blocks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/cli/app.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/search/search_types.h"
#include "lumatrove/util/json.h"

namespace lumatrove::cli {

// The registry entry: name "search", its help line, its options and cmd_search.
Command search_command();

// Runs the search the options ask for. Returns 0 on success, on no results, on a missing catalog
// (after the hint), on a full-text query the catalog rejects and on an engine error (the last two
// with a line on `err`); 1 for a bad date, status, file type or repository id, an unknown
// repository or an unknown calibration name. Opens the catalog and applies the schema (which may
// create or migrate it); writes nothing else. Other catalog failures throw.
int cmd_search(const ParsedArgs& options, std::ostream& out, std::ostream& err);
// The fusion-engine road of cmd_search (`--unified`), with the same exit codes.
int _cmd_search_unified(const ParsedArgs& options, std::ostream& out, std::ostream& err);

// A date filter value: a whole number that is not negative as epoch seconds, or "YYYY-MM-DD" as
// midnight UTC of that day (blanks around it trimmed); nothing for anything else.
std::optional<std::int64_t> parse_search_date(std::string_view value);

// The result row of one file (file facts, its drive's labels and type) when it exists and passes
// every given filter; nothing otherwise. The type "other" matches files whose MIME type is
// missing or matches no other type's patterns; a date filter drops files without a modification
// time. Reads only; throws db::SqliteError when the query fails.
std::optional<Row> _fetch_filtered_file_row(db::Connection& conn, std::int64_t file_id,
                                            std::optional<std::int64_t> repository_id,
                                            const std::optional<std::string>& status,
                                            const std::optional<std::string>& file_type,
                                            std::optional<std::int64_t> modified_after,
                                            std::optional<std::int64_t> modified_before);

// The lines of one full-text result, each indented by two blanks, without a final line break.
std::string format_search_result(const Row& row);
// The lines of one fusion result with its 1-based rank, without a final line break.
std::string format_unified_result(const search::SearchResult& result, std::size_t rank);

// Nothing when the row has no "repository_id" member; else the drive's display name, else its
// volume label, else "Unknown".
std::optional<std::string> _resolve_repository_label(const Row& row);
// True for MIME types that begin with "text/", "application/pdf", "application/json" or
// "application/xml".
bool _mime_has_extractable_text(std::string_view mime);

}  // namespace lumatrove::cli
