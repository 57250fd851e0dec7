// `lumatrove export`: the catalog as JSON, CSV or Markdown, on standard output or into a file.
#pragma once

#include <array>
#include <iosfwd>
#include <string_view>

#include "lumatrove/cli/command.h"

namespace lumatrove::cli {

// The formats `--format` offers, in help order.
inline constexpr std::array<std::string_view, 3> kExportFormats = {"json", "csv", "markdown"};

// Writes the export of the catalog (`--db` or the default) in `--format` with the repository,
// status and limit filters. With `--output` the text goes into that file unchanged and nothing is
// printed; otherwise onto `out`, followed by a line break when it lacks one. Exit 0; 1 for a
// missing catalog, an unknown repository or a failed write (one line on `err`). A failed export
// throws, for the program's boundary to report.
int cmd_export(const ParsedArgs& options, std::ostream& out, std::ostream& err);

Command export_command();

}  // namespace lumatrove::cli
