// `lumatrove timeline`: list the stored timeline events, show one with sample files, re-detect
// the automatic ones, export one event's files as CSV or JSON. Its messages carry no program
// prefix.
#pragma once

#include <iosfwd>

#include "lumatrove/cli/command.h"

namespace lumatrove::cli {

// Runs the chosen subcommand (list when none). Exit 0 on success; 1 with one line on `err` when
// the catalog cannot be opened ("Error opening database: ...") or the event is absent. Other
// failures throw for the program's boundary.
int cmd_timeline(const ParsedArgs& options, std::ostream& out, std::ostream& err);

Command timeline_command();

}  // namespace lumatrove::cli
