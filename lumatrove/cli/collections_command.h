// `lumatrove collections`: save, list, run, delete and export the catalog's saved searches
// (named queries that give current results every time they run).
#pragma once

#include <iosfwd>

#include "lumatrove/cli/command.h"

namespace lumatrove::cli {

// Runs ACTION with its ARGs. Exit 0 on success; 1 with one message on `err` for a missing
// catalog, missing or non-integer arguments, an unknown id, a failed delete or a failed write.
// Only a query the full-text engine cannot parse exports nothing; a catalog that fails throws,
// for the program's boundary to report, and the run is then not recorded.
int cmd_collections(const ParsedArgs& options, std::ostream& out, std::ostream& err);

Command collections_command();

}  // namespace lumatrove::cli
