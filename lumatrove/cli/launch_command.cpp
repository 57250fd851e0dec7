// The launch command: options and the hand-off to the launcher.
#include "lumatrove/cli/launch_command.h"

#include <ostream>

namespace lumatrove::cli {

// Copies the parsed options into the launcher's record and hands control to either the diagnosis
// or the start, whose result becomes the exit code. The output stream travels inside the seam
// records, and the command entry keeps its own copies of those records in the handler. Options are
// read under the names the parser derives from their long form, `--safe-mode` as `safe_mode`, so
// renaming an option means changing both places.
launcher::LaunchOptions launch_options_from(const ParsedArgs& options) {
  launcher::LaunchOptions launch;
  // No fallback is applied here: an option that was not given is passed on as absent, and the
  // launcher picks the catalog.
  launch.db = options.text("db");
  // The fallbacks in this function cover a name that is registered but holds no value; a name that
  // was never registered throws in ParsedArgs::get instead.
  launch.host = options.text("host").value_or(launcher::kDefaultHost);
  launch.port = static_cast<int>(options.integer("port").value_or(launcher::kDefaultPort));
  launch.vision = options.text("vision").value_or("auto");
  launch.safe_mode = options.flag("safe_mode");
  launch.no_browser = options.flag("no_browser");
  launch.create_db = options.flag("create_db");
  launch.verbose = options.flag("verbose");
  launch.health_timeout = options.decimal("health_timeout").value_or(launcher::kHealthTimeout);
  return launch;
}

int cmd_launch(const ParsedArgs& options, std::ostream& out, const launcher::LaunchSeams& seams,
               const launcher::DiagnoseSeams& diagnose_seams) {
  const launcher::LaunchOptions launch = launch_options_from(options);
  // `--json` is read only on this branch and has no effect on a normal start.
  if (options.flag("diagnose")) {
    launcher::DiagnoseSeams with_out = diagnose_seams;
    // A stream already set in the seams wins over `out`. The change is made on a copy because the
    // caller's record is const and may serve further calls.
    if (!with_out.out) with_out.out = &out;
    return launcher::run_diagnose(launch, options.flag("json"), with_out);
  }
  launcher::LaunchSeams with_out = seams;
  if (!with_out.out) with_out.out = &out;
  return launcher::run_launch(launch, with_out);
}

Command launch_command(launcher::LaunchSeams seams, launcher::DiagnoseSeams diagnose_seams) {
  Command command;
  command.name = "launch";
  command.help = "Start Lumatrove carefully on a catalog and open its page.";
  command.setup = [](Parser& p) {
    p.add_option("--db").metavar("DB_PATH").help(
        "Catalog file (default: $LUMATROVE_DB, then lumatrove.db in the data folder, then the "
        "catalog chosen in the page's first-run setup, which starts when there is none); a "
        "missing catalog is never created unless --create-db.");
    p.add_option("--host")
        .metavar("HOST")
        .default_value(std::string(launcher::kDefaultHost))
        .help("Address to bind (a loopback address; default: 127.0.0.1).");
    p.add_option("--port")
        .metavar("PORT")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{launcher::kDefaultPort})
        .help(
            "Preferred port (default: 8765); a free nearby port is taken when it is busy, and no "
            "running program is ever stopped.");
    p.add_option("--vision")
        .choices({"auto", "on", "off"})
        .default_value(std::string("auto"))
        .help(
            "auto: vision when its runtime and a downloaded model are available; on: required "
            "(allows the one-time model download); off: no vision.");
    p.add_flag("--safe-mode",
               "Core functions only: no vision, no optional heavy components, no catalog changes "
               "by start-up probes.");
    p.add_flag("--no-browser", "Do not open the page when the server is ready.");
    p.add_flag("--create-db", "Allow creating an empty catalog when the file does not exist.");
    p.add_flag("--diagnose",
               "Print the start-up readiness report instead of starting (read-only).");
    p.add_flag("--json", "With --diagnose: the report as JSON.");
    p.add_flag("--verbose", "Show full private paths and more start-up detail.");
    p.add_option("--health-timeout")
        .metavar("SECS")
        .type(ValueType::kDecimal)
        .default_value(launcher::kHealthTimeout)
        .help("How long to wait for the server to become ready (default: 30).");
  };
  // The records are moved into the closure so they live as long as the command; capturing
  // references would leave them dangling once this function returns. The error stream stays
  // unnamed because cmd_launch takes only `out`.
  command.handler = [seams = std::move(seams), diagnose_seams = std::move(diagnose_seams)](
                        const ParsedArgs& options, std::ostream& out, std::ostream&) {
    return cmd_launch(options, out, seams, diagnose_seams);
  };
  return command;
}

}  // namespace lumatrove::cli
