// The packaged app's start: per-user folders and logging, the start decision, and either a normal
// launch or the server in setup mode for the first-run flow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/launcher/launch.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::launcher {

inline constexpr double kSetupHealthTimeout = 30.0;

struct AppOptions {
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  bool no_browser = false;
  std::string vision = "auto";  // "auto", "on" or "off"
  bool safe_mode = false;
  double health_timeout = kSetupHealthTimeout;
};

// A malformed value of a known option; `what()` is the usage message.
class AppUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The help that -h and --help print (the program starts nothing then).
extern const char* const kAppHelpText;

// --host, --port, --no-browser, --vision {auto,on,off} and --safe-mode ("--opt VALUE" or
// "--opt=VALUE"); arguments it does not know are ignored (the system may add its own). Throws
// AppUsageError for a port that is no number or a vision value outside the three.
AppOptions parse_args(const std::vector<std::string>& argv);

// "launch" with the recorded catalog when it passes the check; otherwise "setup" ("first-run"
// without a recorded absolute catalog path). `config` replaces the app config file's content.
// Never throws.
StartDecision decide_start(const std::optional<Row>& config = std::nullopt,
                           const Env& env = process_env());

// The side effects of the setup road; empty members take the real ones.
struct SetupSeams {
  ServeFn serve_fn{};
  UrlCallback opener{};
  HttpGet http_get{};
  PortProbe port_free{};
  std::function<void(std::function<void()>)> spawn{};  // default_spawn
  std::function<void(double)> sleeper{};
  std::function<double()> clock{};
  std::optional<logging::Logger> log{};  // the "app" logger
  std::function<VisionDecision(const std::string& mode, bool safe_mode)> vision_decider{};
  std::optional<fs::path> suggested_catalogue{};  // paths::default_catalogue_path()
  bool stop_on_signals = true;
  // The command line's launch passes these: its lines go to `out` (the packaged app only logs),
  // and the server serves `page_file`.
  std::ostream* out = nullptr;
  std::optional<fs::path> page_file{};
};

// Serves the first-run flow on the suggested catalog's planned port, or hands over to a copy that
// already serves that catalog; returns 0, 1 (the server failed) or 4 (no free port). Never throws.
int run_setup_server(const AppOptions& options, const StartDecision& decision,
                     const SetupSeams& seams = {});

// What main calls; empty members take the real ones.
struct AppMainSeams {
  std::function<int(const LaunchOptions&)> run_launch_fn{};
  std::function<int(const AppOptions&, const StartDecision&)> run_setup_fn{};
  std::function<StartDecision()> decide_fn{};
  std::function<void()> ensure_dirs{};  // paths::ensure_user_dirs; throws filesystem_error
  std::function<void(const fs::path& log_dir)> configure_logging_fn{};
  std::ostream* err = nullptr;  // standard error
};

// The app entry: folders, logging, the start line, the decision, then the launch or setup road;
// returns the process exit code (2 for a usage error).
int app_main(const std::vector<std::string>& argv, const AppMainSeams& seams = {});

// The entry program's road: the window shell when the window toolkit loads and can open a
// display; otherwise the warning line and the browser road (app_main). Returns the exit code.
int app_program_main(const std::vector<std::string>& argv);

// Flushes both standard streams, shuts logging down and ends the process with `code` at once,
// without the normal exit clean-up (daemon threads may still run). Never returns.
[[noreturn]] void leave(int code);

}  // namespace lumatrove::launcher
