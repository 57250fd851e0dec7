// The beta launch command, the terminal-side partner of the double-click launch script: whether
// the isolated runtime folder is still provisioned, the provision hash, the provision marker, and
// the simplest launch of the server on the launcher's default catalog.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/cli/parser.h"
#include "lumatrove/launcher/launch.h"

namespace lumatrove::cli {

inline constexpr const char* kBetaProgram = "lumatrove-beta";
inline constexpr const char* kBetaDescription = "Private-beta launch/setup helper for Lumatrove.";

// "http://HOST:PORT/status": the server's status route, which answers once it serves.
std::string beta_health_url(const std::string& host, int port);

struct WaitSeams {
  launcher::UrlCallback opener{};
  std::function<std::optional<int>(const std::string& url)> http_get{};  // http_get_status
  std::function<void(double)> sleeper{};
  std::function<double()> clock{};  // monotonic seconds
  // Where the server's secret file is read for the page's key (default: the application-support
  // folder).
  std::optional<std::filesystem::path> data_dir{};
};

// Polls `status_url` (the first request at once, then every `interval`) until it answers 200,
// then opens `open_url` once and answers true; false past `timeout`, without opening anything.
bool wait_for_health(const std::string& status_url, const std::string& open_url,
                     const WaitSeams& seams, double timeout = 30.0, double interval = 0.25);

// The start banner's lines joined by line ends (no line end after the last).
std::string format_banner(const std::string& app_version, const std::string& build_commit,
                          const std::string& url, const std::string& data_dir,
                          const std::string& log_path, bool vision_enabled);

struct BetaRunSeams {
  launcher::ServeFn serve_fn{};                                          // server::serve
  launcher::UrlCallback opener{};                                        // default_opener
  std::function<std::optional<int>(const std::string& url)> http_get{};  // http_get_status
  launcher::PortProbe port_probe{};                                      // port_available
  std::function<void(std::function<void()>)> spawn{};                    // default_spawn
  double health_timeout = 30.0;
};

// Serves data_dir/"lumatrove.db" with vision off on the first free port from `port`, with the
// banner on `out` and the page opened once /status answers. The server keeps its log, its secret
// file and the page that opens the app in data_dir, so the log path the banner shows is the one
// written. 1 when no port is free; 0 when serving
// returns (the server's own failures are not caught here).
int beta_run_launch(const std::string& host, int port,
                    const std::optional<std::filesystem::path>& data_dir, std::ostream& out,
                    const BetaRunSeams& seams = {});

// The command's parser: `run` (also when no subcommand is given), `venv-status`,
// `requirements-hash`, `write-marker`.
Parser build_beta_parser();

// Runs the command on `args` (without the program name); returns the exit code. `write-marker`
// ends with 1 and the reason on `err` when the marker cannot be written.
int beta_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const BetaRunSeams& seams = {});

}  // namespace lumatrove::cli
