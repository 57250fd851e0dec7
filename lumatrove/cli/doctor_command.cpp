// The doctor command: options in, one report out.
#include "lumatrove/cli/doctor_command.h"

#include <ostream>

#include "lumatrove/cli/common.h"
#include "lumatrove/launcher/beta_launcher.h"

namespace lumatrove::cli {

int cmd_doctor(const ParsedArgs& options, std::ostream& out, std::ostream& /*err*/,
               const doctor::DoctorOptions& probes) {
  const auto [data_dir, db_path] = resolve_data_and_db(options);
  // Starting from a copy of the probes keeps the injected facts that no option covers, while the
  // assignments below replace the paths, host, port and vision flag. The caller's object stays
  // unchanged.
  doctor::DoctorOptions run = probes;
  run.data_dir = data_dir;
  run.db_path = db_path;
  // Both fallbacks equal the defaults registered in doctor_command, so options that carry no host
  // or port still probe the same place.
  run.host = options.text("host").value_or(launcher::kDefaultHost);
  run.port = static_cast<int>(options.integer("port").value_or(launcher::kDefaultPort));
  run.enable_vision = options.flag("enable_vision");
  const std::vector<doctor::CheckResult> results = doctor::run_checks(run);
  if (options.flag("json")) {
    util::DumpOptions dump;
    dump.indent = 2;
    dump.sort_keys = true;
    // The build facts reach the document through the copied probes; no option sets them.
    out << util::dumps(doctor::to_json(results, run.build_info), dump) << '\n';
  } else {
    out << doctor::format_text(results) << '\n';
  }
  // The code depends on the results alone, so the text and JSON forms of one run agree on it.
  return doctor::exit_code(results);
}

// The handler owns the probes for as long as the Command lives. cmd_doctor takes them by const
// reference, so repeated calls start from the same values.
Command doctor_command(doctor::DoctorOptions probes) {
  const auto setup = [](Parser& p) {
    p.add_flag("--json", "Print the JSON document instead of the text report.");
    p.add_option("--host")
        .metavar("HOST")
        .default_value(std::string(launcher::kDefaultHost))
        .help("Address whose port is probed (default: 127.0.0.1).");
    p.add_option("--port")
        .metavar("PORT")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{launcher::kDefaultPort})
        .help("Port that is probed (default: 8765).");
    p.add_option("--db").metavar("DB_PATH").help("Catalog to check.");
    p.add_option("--data-dir").metavar("DIR").help("Data directory to check.");
    p.add_flag("--enable-vision", "Report as if vision were enabled (vision is not started).");
  };
  return {"doctor", "Run first-run diagnostics (read-only; no server, no network).", setup,
          [probes = std::move(probes)](const ParsedArgs& options, std::ostream& out,
                                       std::ostream& err) {
            return cmd_doctor(options, out, err, probes);
          }};
}

}  // namespace lumatrove::cli
