// `lumatrove repair orientation`: estimates the orientation-repair candidates and, unless it is a
// dry run, runs the orientation-repair preview job on the calling thread and prints its counts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "lumatrove/cli/command.h"

namespace lumatrove::cli {

// Exit 0 after a dry run, when nothing needs checking, or when the job ends "complete" or
// "cancelled"; 1 for an unknown target or format, a missing or unopenable catalog, a job that
// could not start or one that ended otherwise.
int cmd_repair(const ParsedArgs& options, std::ostream& out, std::ostream& err);

Command repair_command();

}  // namespace lumatrove::cli
