// `lumatrove launch`: the careful start of the app on a catalog, or its read-only diagnosis.
#pragma once

#include <iosfwd>

#include "lumatrove/cli/command.h"
#include "lumatrove/launcher/diagnose.h"
#include "lumatrove/launcher/launch.h"

namespace lumatrove::cli {

// The options as a LaunchOptions record (data_dir and lock_settle_timeout keep their defaults).
launcher::LaunchOptions launch_options_from(const ParsedArgs& options);

// run_diagnose with --diagnose (and --json), otherwise run_launch; returns the launcher's code.
// Everything is printed on `out`; `seams` reach the launcher (tests).
int cmd_launch(const ParsedArgs& options, std::ostream& out,
               const launcher::LaunchSeams& seams = {},
               const launcher::DiagnoseSeams& diagnose_seams = {});

// The `launch` entry of the subcommand registry.
Command launch_command(launcher::LaunchSeams seams = {},
                       launcher::DiagnoseSeams diagnose_seams = {});

}  // namespace lumatrove::cli
