// The `lumatrove` program: its top-level parser, the subcommand registry and the entry routine.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/cli/command.h"
#include "lumatrove/cli/parser.h"

namespace lumatrove::cli {

// The parser's description line.
inline constexpr std::string_view kDescription =
    "Lumatrove \u2014 discover what's hiding on your hard drives.";

// Gives the version line ("Lumatrove 1.1.8 (commit unknown)"); called only for `--version`.
using VersionFn = std::function<std::string()>;

// The subcommands in help order. Known names take their place in the program's fixed listing
// order whatever order they are added in; other names follow in the order added.
class CommandRegistry {
 public:
  // Adds `command`. Throws ValueError on an empty or repeated name or a missing handler.
  void add(Command command);
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// The program's subcommands, in the order of the help listing.
CommandRegistry standard_commands();

// The complete parser: program "lumatrove", the description, `--version` (writes version_fn()
// and a line break to the output stream and ends with 0 during parsing) and one subcommand per
// registry entry under the dest "subcommand" (required). Throws ValueError on a bad set-up.
Parser build_parser(const VersionFn& version_fn, const CommandRegistry& registry);

// Runs the program on `args` (without the program name): parses, then calls the handler of the
// chosen subcommand (the deepest chosen level that has one) and returns its exit code; 0 or 2 when
// parsing ended the run. An exception escaping a handler becomes one error line on `err`
// ("lumatrove <subcommand>: <text>", the text being its message made safe for the terminal, or
// "unexpected error" for something that is no standard exception) and exit code 1; one that is
// not among the errors commands raise on purpose (bad values, unknown keys, forbidding states,
// missing paths, a newer catalog) is also logged with the subcommand. Never exits the process.
int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const VersionFn& version_fn, const CommandRegistry& registry);
// The same with standard_commands().
int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const VersionFn& version_fn);

}  // namespace lumatrove::cli
