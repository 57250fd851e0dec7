// `serve`: the one blocking entry point of the web server, from the start-up banner to the
// shut-down report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/http_server.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/server/state.h"

namespace lumatrove::server {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string db_path;  // in setup mode only the suggested path
  bool enable_vision = false;
  bool allow_vision_download = false;  // the user asked for vision: see ServerOptions
  bool safe_mode = false;
  std::optional<std::string> instance_token{};
  std::optional<std::string> vision_disabled_reason{};
  bool setup_mode = false;
  std::string setup_reason{};
  std::optional<std::string> setup_prior_catalogue{};
  std::string setup_prior_state{};
  bool vision_after_setup = false;
  // The data folder of a launcher that chose one: the log, the secret's file and the page that
  // opens the app go there. Nothing: the log goes to the data folder of the environment or beside
  // the catalog, the secret to the application-support folder.
  std::optional<std::filesystem::path> data_dir{};
};

// What serve uses from outside; the defaults are the real program's.
struct ServeSeams {
  ServerSeams state{};
  std::ostream* out = nullptr;                  // nullptr: standard output
  // Whether `out` is a terminal that only its owner reads; nothing: standard output is asked
  // when `out` is null, any other stream counts as none.
  std::optional<bool> out_is_terminal{};
  std::optional<std::filesystem::path> page{};  // default: default_page_file()
  unsigned idle_timeout_secs = kIdleTimeoutSecs;
  unsigned request_deadline_secs = kRequestDeadlineSecs;
  std::size_t max_body_bytes = kMaxRequestBodyBytes;
  bool configure_logging = true;
  // Interrupt and termination signals end the serve loop.
  bool stop_on_signals = true;
  // Called on the serve thread once the listener is bound, with the state and the bound port.
  std::function<void(LumatroveServer&, std::uint16_t)> on_listening{};
};

// True for a numeric loopback address (127.0.0.0/8, ::1) and for "localhost".
bool is_loopback_host(const std::string& host);

using paths::default_page_file;

// The lines printed about the catalog before the server starts; prints nothing, never throws.
std::vector<std::string> db_startup_banner(const std::string& db_path);

// The route table of a running server, in dispatch order.
Router build_router(LumatroveServer& srv, const std::filesystem::path& page_file);

// "[shutdown] workers: " and the report's entries by name ("scan=stopped, ..."), or "none
// running".
std::string shutdown_report_line(const std::map<std::string, std::string>& report);

// Runs the server until an interrupt or POST /shutdown stops it, then stops the workers against
// one 20 s deadline and returns. Throws ValueError for a host that is not a loopback address and
// RuntimeError when the address cannot be bound (before the page's address is printed).
void serve(const ServeOptions& options, const ServeSeams& seams = {});

}  // namespace lumatrove::server
