// `lumatrove support-bundle`: option handling and the few lines around create_bundle.
#include "lumatrove/cli/support_bundle_command.h"

#include <algorithm>
#include <exception>
#include <ostream>

#include "lumatrove/cli/common.h"

namespace lumatrove::cli {

namespace {

// Turns parsed options into a BundleOptions, has the bundle written and reports the outcome as
// console lines and an exit code. support_bundle_command declares the options and their defaults,
// and cmd_support_bundle reads them back by the same names, so the two must change together.
// Errors go to `err` and end with 1; the path, the redaction reminder and the note on failed
// components go to `out` only after the writer has returned.
constexpr std::string_view kCommand = "support-bundle";

}  // namespace

int cmd_support_bundle(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                       const BundleWriter& write) {
  const auto [data_dir, db_path] = resolve_data_and_db(options);
  support_bundle::BundleOptions bundle;
  // Without --output the member keeps its BundleOptions default, leaving the choice of file name
  // to the bundle writer.
  if (const auto output = options.text("output")) bundle.output = *output;
  bundle.data_dir = data_dir;
  bundle.db_path = db_path;
  // The parser declares the same defaults for host and port, so these fallbacks matter to callers
  // that build ParsedArgs without it.
  bundle.host = options.text("host").value_or(support_bundle::kDefaultHost);
  bundle.port = static_cast<int>(options.integer("port").value_or(support_bundle::kDefaultPort));
  bundle.enable_vision = options.flag("enable_vision");
  bundle.redact_paths = options.flag("redact_paths");
  bundle.overwrite = options.flag("overwrite");

  support_bundle::BundleResult result;
  try {
    // An empty std::function tests false, so a call without `write` reaches the real bundle
    // writer.
    result = write ? write(bundle) : support_bundle::bundle_writer().create_bundle(bundle);
  } catch (const support_bundle::FileExistsError& e) {
    // Handlers are tried in order, so this one stands before the general one. Its message is
    // printed without the "failed to create bundle" prefix.
    write_error(err, kCommand, terminal_text(e.what()));
    return 1;
  } catch (const std::exception& e) {
    write_error(err, kCommand, "failed to create bundle: " + terminal_text(e.what()));
    return 1;
  }

  out << "Support bundle written to: " << terminal_text(result.path.string()) << '\n';
  if (bundle.redact_paths) {
    out << "Path redaction is ON; still review the bundle before sharing (logs can contain "
           "paths).\n";
  } else {
    out << "WARNING: path redaction was DISABLED; logs may contain private file paths. Review "
           "before sharing.\n";
  }
  // Only the exact status "error" counts. A failed component leaves the exit code at 0, because
  // the bundle itself was written.
  const auto failed = std::count_if(result.components.begin(), result.components.end(),
                                    [](const auto& c) { return c.status == "error"; });
  if (failed > 0) {
    out << "Note: " << failed
        << " diagnostic component(s) could not be collected; see manifest.json in the bundle.\n";
  }
  return 0;
}

Command support_bundle_command() {
  const auto setup = [](Parser& p) {
    p.add_option("--output")
        .metavar("PATH")
        .help(
            "File or folder for the bundle (default: a time-stamped file in the current "
            "folder).");
    p.add_flag("--redact-paths")
        .dest("redact_paths")
        .default_value(true)
        .help("Replace the home folder, the data directory and scanned roots (default).");
    // Shares the `redact_paths` destination with the flag above but stores false;
    // cmd_support_bundle sees a single value, true when neither flag is given.
    p.add_flag("--no-redact-paths")
        .dest("redact_paths")
        .stores(false)
        .help("Switch path redaction off.");
    p.add_flag("--overwrite").help("Replace an existing bundle at the output path.");
    p.add_option("--host")
        .metavar("HOST")
        .default_value(std::string(support_bundle::kDefaultHost))
        .help("Address recorded in the bundle.");
    p.add_option("--port")
        .metavar("PORT")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{support_bundle::kDefaultPort})
        .help("Port recorded in the bundle.");
    p.add_option("--db").metavar("DB_PATH").help("Catalog described in the bundle.");
    p.add_option("--data-dir").metavar("DIR").help("Data directory whose logs and state go in.");
    p.add_flag("--enable-vision")
        .help("Record vision as enabled by default in the configuration summary.");
  };
  // The lambda is needed because a default argument is not part of a function's type; calling
  // through it leaves `write` empty.
  return {std::string(kCommand), "Create a privacy-conscious diagnostics ZIP for bug reports.",
          setup, [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_support_bundle(options, out, err);
          }};
}

}  // namespace lumatrove::cli
