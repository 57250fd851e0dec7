// The `search` subcommand: the catalog's full-text search with filters and duplicate collapse,
// or the fusion engine with diagnostics or score calibration, printed as text blocks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "lumatrove/cli/command.h"
#include "lumatrove/cli/common.h"
#include "lumatrove/db/search_rows.h"
#include "lumatrove/search/search_types.h"

namespace lumatrove::cli {

// The registry entry: name "search", its help line, its options and cmd_search.
Command search_command();
// The same, opening catalogs through `openers`.
Command search_command(CatalogOpeners openers);

// Runs the search the options ask for. Returns 0 on success, on no results, on a missing catalog
// (after the hint), on a full-text query the catalog rejects and on an engine error (the last two
// with a line on `err`); 1 for a bad date, status, file type or repository id, an unknown
// repository, an unknown calibration name or a catalog of a newer version; 2 (a usage error) for
// an option of the other mode: a unified-only option without `--unified`, or a filter with
// `--diagnostics`. With `--unified` the filters apply to the engine's results. Opens a current
// catalog read-only; only a catalog that needs migrating is opened for writing (and migrated).
// Other catalog failures throw.
int cmd_search(const ParsedArgs& options, std::ostream& out, std::ostream& err);
// The same, opening catalogs through `openers`.
int cmd_search(const ParsedArgs& options, std::ostream& out, std::ostream& err,
               const CatalogOpeners& openers);

// A date filter value: a whole number that is not negative as epoch seconds, or "YYYY-MM-DD" as
// midnight UTC of that day (blanks around it trimmed); nothing for anything else.
std::optional<std::int64_t> parse_search_date(std::string_view value);

// The lines of one full-text result with its snippet (none when empty), each indented by two
// blanks, without a final line break; catalog texts are made safe for the terminal.
std::string format_search_result(const db::FilteredFileRow& row,
                                 const std::optional<std::string>& snippet);
// The lines of one fusion result with its 1-based rank, without a final line break.
std::string format_unified_result(const search::SearchResult& result, std::size_t rank);

}  // namespace lumatrove::cli
