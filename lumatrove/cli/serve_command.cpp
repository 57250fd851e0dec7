// The serve command: options, the loopback rule, logging, and the server's failures.
#include "lumatrove/cli/serve_command.h"

#include <filesystem>
#include <ostream>

#include "lumatrove/cli/common.h"
#include "lumatrove/util/log_folder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::cli {
namespace fs = std::filesystem;

// Starts the web server from parsed options and turns the outcome into an exit code. The host is
// checked before anything touches the disk, so a refused address leaves no folder or log behind.
// After that come the catalog's folder, the log beside it and the call to server::serve, in that
// order because the log needs the catalog's location. A std::exception from the server ends as
// exit 1, and serve_command wraps the whole as a registry entry whose handler holds the seams.
int cmd_serve(const ParsedArgs& options, std::ostream& out, std::ostream& err,
              const server::ServeSeams& seams) {
  const std::string host = options.text("host").value_or("127.0.0.1");
  if (!server::is_loopback_host(host)) {
    write_error(err, "serve",
                "--host " + host +
                    " is not a loopback address; Lumatrove serves only this computer "
                    "(127.0.0.1, ::1 or localhost), so your archive is never open to the "
                    "network.");
    return 2;
  }
  const std::string db_path = resolve_db_path(options.text("db"));
  const fs::path db_file(db_path);
  // A bare file name such as "a.db" has no parent path, so there is no folder to create.
  if (db_file.has_parent_path()) {
    std::error_code ec;
    util::create_private_directories(db_file.parent_path(), ec);
  }
  // Remembered because the handler below may write to the log only when it was really set up; with
  // configure_logging off, the set-up call is not even made.
  const bool logging_ready =
      seams.configure_logging && logging::configure_logging(logging::catalog_log_data_dir(db_file));

  server::ServeOptions serve_options;
  serve_options.host = host;
  serve_options.port = static_cast<int>(options.integer("port").value_or(8765));
  serve_options.db_path = db_path;
  serve_options.enable_vision = options.flag("enable_vision");
  // Asked for by name, so the model's missing files may be fetched once.
  serve_options.allow_vision_download = serve_options.enable_vision;
  // The seams are const, so the default output stream is filled into a copy.
  server::ServeSeams run_seams = seams;
  if (!run_seams.out) run_seams.out = &out;
  try {
    server::serve(serve_options, run_seams);
  } catch (const std::exception& e) {
    if (logging_ready) {
      logging::get_logger().error(std::string("serve: fatal error\n") + error_kind_name(e) + ": " +
                                  e.what());
    }
    // Pushes out what the server already printed before the error line goes to the other stream.
    out.flush();
    write_error(err, "serve", e.what());
    return 1;
  }
  return 0;
}

Command serve_command(server::ServeSeams seams) {
  Command command;
  command.name = "serve";
  command.help = "Start the web UI server.";
  command.setup = [](Parser& p) {
    p.add_option("--host")
        .metavar("HOST")
        .default_value(std::string("127.0.0.1"))
        .help("Address to bind (a loopback address; default: 127.0.0.1).");
    p.add_option("--port")
        .metavar("PORT")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{8765})
        .help("Port to bind (default: 8765).");
    p.add_option("--db").metavar("DB_PATH").help(
        "Catalog file (default: ~/.lumatrove/lumatrove.db).");
    p.add_flag("--enable-vision",
               "Load the vision model and embed images in the background (off by default).");
  };
  command.handler = [seams = std::move(seams)](const ParsedArgs& options, std::ostream& out,
                                               std::ostream& err) {
    return cmd_serve(options, out, err, seams);
  };
  return command;
}

}  // namespace lumatrove::cli
