// Builds the `lumatrove` parser from the subcommand registry and dispatches to the handlers.
#include "lumatrove/cli/app.h"

#include <algorithm>
#include <array>
#include <exception>
#include <ostream>

#include "lumatrove/cli/benchmark_commands.h"
#include "lumatrove/cli/collections_command.h"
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
#include "lumatrove/cli/timeline_command.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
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

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.cli.app");
  return logger;
}

template <class E>
bool is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}

bool any_exception(const std::exception&) {
  return true;
}

// How the boundary reports one kind of exception: the exit code, and whether it is a fault
// rather than something the user can put right (a fault is also logged, so that it leaves a
// trace beyond the terminal). The error line's text is the exception's message made safe for
// the terminal.
struct FailureForm {
  bool (*matches)(const std::exception&);
  int exit_code;
  bool unexpected;
};

// The boundary's one table, tried in order, most specific kind first. The named kinds are those
// commands raise on purpose about the input or the catalog's state; the last row takes every
// other standard exception.
constexpr std::array<FailureForm, 8> kFailureForms = {{
    {is<ValueError>, 1, false},
    {is<LookupError>, 1, false},
    {is<RuntimeError>, 1, false},
    {is<FileNotFoundError>, 1, false},
    {is<NotADirectoryError>, 1, false},
    {is<ScanAlreadyRunningError>, 1, false},
    {is<db::NewerSchemaError>, 1, false},
    {any_exception, 1, true},
}};

// Anything thrown that is not a standard exception.
constexpr int kForeignExitCode = 1;
constexpr std::string_view kForeignMessage = "unexpected error";

struct FailureReport {
  int exit_code;
  std::string message;
  bool unexpected;
};

// Call inside a catch block: the report for the exception being handled.
FailureReport report_current_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    const FailureForm& form = *std::find_if(kFailureForms.begin(), kFailureForms.end(),
                                            [&e](const FailureForm& f) { return f.matches(e); });
    return {form.exit_code, terminal_text(e.what()), form.unexpected};
  } catch (...) {
    return {kForeignExitCode, std::string(kForeignMessage), true};
  }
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
  registry.add(benchmark_command());
  registry.add(benchmark_suite_command());
  registry.add(collections_command());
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
  registry.add(timeline_command());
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
  } catch (...) {
    const FailureReport report = report_current_failure();
    if (report.unexpected) {
      util::log_swallowed_failure(log(), "lumatrove " + where,
                                  "exit code " + std::to_string(report.exit_code),
                                  logging::Level::ERROR);
    }
    out.flush();
    write_error(err, where, report.message);
    return report.exit_code;
  }
}

int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const VersionFn& version_fn) {
  return run_main(args, out, err, version_fn, standard_commands());
}

}  // namespace lumatrove::cli
