// Builds the `lumatrove` parser from the subcommand registry and dispatches to the handlers.
#include "lumatrove/cli/app.h"

#include <algorithm>
#include <array>
#include <exception>
#include <ostream>

#include "lumatrove/cli/common.h"
#include "lumatrove/cli/doctor_command.h"
#include "lumatrove/cli/duplicates_command.h"
#include "lumatrove/cli/enrich_command.h"
#include "lumatrove/cli/export_command.h"
#include "lumatrove/cli/launch_command.h"
#include "lumatrove/cli/preview_status_command.h"
#include "lumatrove/cli/repair_command.h"
#include "lumatrove/cli/repository_commands.h"
#include "lumatrove/cli/scan_command.h"
#include "lumatrove/cli/search_command.h"
#include "lumatrove/cli/serve_command.h"
#include "lumatrove/cli/status_reports.h"
#include "lumatrove/cli/support_bundle_command.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/text.h"

namespace lumatrove::cli {

namespace {

// The help listing's order; each command module adds its entry in standard_commands().
constexpr std::array<std::string_view, 20> kListingOrder = {
    "scan",       "search",        "collections",     "benchmark",      "benchmark-suite",
    "serve",      "vision-status", "location-status", "preview-status", "repair",
    "launch",     "doctor",        "support-bundle",  "repository-set", "repositories",
    "repository", "export",        "enrich",          "duplicates",     "timeline",
};

std::size_t listing_rank(std::string_view name) {
  const auto it = std::find(kListingOrder.begin(), kListingOrder.end(), name);
  return static_cast<std::size_t>(it - kListingOrder.begin());  // unknown names rank last
}

}  // namespace

void CommandRegistry::add(Command command) {
  if (command.name.empty()) throw ValueError("a subcommand needs a name");
  if (!command.handler) throw ValueError("subcommand without a handler: " + command.name);
  for (const auto& c : commands_) {
    if (c.name == command.name) throw ValueError("subcommand added twice: " + command.name);
  }
  const std::size_t rank = listing_rank(command.name);
  const auto at = std::find_if(commands_.begin(), commands_.end(),
                               [&](const Command& c) { return listing_rank(c.name) > rank; });
  commands_.insert(at, std::move(command));
}

CommandRegistry standard_commands() {
  CommandRegistry registry;
  // Each command module registers itself here.
  registry.add(scan_command());
  registry.add(search_command());
  registry.add(serve_command());
  registry.add(support_bundle_command());
  registry.add(repository_set_command());
  registry.add(repositories_command());
  registry.add(repository_command());
  registry.add(duplicates_command());
  registry.add(vision_status_command());
  registry.add(location_status_command());
  registry.add(preview_status_command());
  registry.add(repair_command());
  registry.add(launch_command());
  registry.add(doctor_command());
  registry.add(export_command());
  registry.add(enrich_command());
  return registry;
}

Parser build_parser(const VersionFn& version_fn, const CommandRegistry& registry) {
  if (!version_fn) throw ValueError("build_parser needs a version function");
  Parser parser{std::string(kProgramName), std::string(kDescription)};
  parser.add_action("--version", "show program's version number and exit",
                    [version_fn](std::ostream& out) { out << version_fn() << '\n'; });
  parser.add_subcommands("subcommand", /*required=*/true);
  for (const auto& command : registry.commands()) {
    Parser& sub = parser.add_subcommand(command.name, command.help);
    // The handler goes on first so that nested levels the set-up adds can override it.
    sub.set_handler(command.handler);
    if (command.setup) command.setup(sub);
  }
  return parser;
}

int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const VersionFn& version_fn, const CommandRegistry& registry) {
  const Parser parser = build_parser(version_fn, registry);
  Parser::Result parsed = parser.parse(args, out, err);
  if (parsed.exit_code) return *parsed.exit_code;
  const std::string where = util::join(parsed.args.command_path(), " ");
  if (!parsed.args.handler()) {
    write_error(err, where, "no handler for this command");
    return 1;
  }
  // The one place where an error no handler caught becomes an exit code and a message.
  try {
    return parsed.args.handler()(parsed.args, out, err);
  } catch (const std::exception& e) {
    out.flush();
    write_error(err, where, e.what());
  } catch (...) {
    out.flush();
    write_error(err, where, "unexpected error");
  }
  return 1;
}

int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const VersionFn& version_fn) {
  return run_main(args, out, err, version_fn, standard_commands());
}

}  // namespace lumatrove::cli
