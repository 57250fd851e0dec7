// `run_launch`: the careful start of a server on a catalog, from the checks to the exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "lumatrove/launcher/beta_launcher.h"
#include "lumatrove/launcher/instance_lock.h"
#include "lumatrove/launcher/port_plan.h"
#include "lumatrove/launcher/vision_decision.h"
#include "lumatrove/server/server.h"

namespace lumatrove::launcher {

namespace fs = std::filesystem;

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitDbMissing = 2;
inline constexpr int kExitDbInaccessible = 3;
inline constexpr int kExitNoPort = 4;
inline constexpr int kExitVisionRequired = 5;
inline constexpr int kExitCoreDependency = 6;
inline constexpr int kExitLockHeld = 7;
inline constexpr int kExitNotReady = 8;

inline constexpr double kHealthTimeout = 30.0;
inline constexpr double kLockSettleTimeout = 20.0;
inline constexpr double kLockSettlePoll = 0.5;
inline constexpr double kVisionWaitTimeout = 180.0;
inline constexpr double kHealthPoll = 0.25;
inline constexpr double kVisionPoll = 1.0;
inline constexpr const char* kSettleWaitMessage =
    "The copy of Lumatrove you just quit is still closing. Lumatrove opens here by itself as soon "
    "as it has finished, usually within a few seconds.";

struct LaunchOptions {
  std::optional<std::string> db{};  // nothing: LUMATROVE_DB, then the default catalog
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  std::string vision = "auto";
  bool safe_mode = false;
  bool no_browser = false;
  bool create_db = false;
  bool verbose = false;
  double health_timeout = kHealthTimeout;
  std::optional<fs::path> data_dir{};  // lock folder's data directory; nothing: the launcher's
  double lock_settle_timeout = kLockSettleTimeout;
};

// The packaged app's start decision (app_entry's decide_start); the launch takes it too when no
// catalog was named and none lies at the default place.
struct StartDecision {
  std::string mode;                      // "launch" or "setup"
  std::optional<std::string> catalogue;  // the recorded catalog; nothing on a first run
  std::string setup_reason{};            // "first-run" or "catalog-unusable: DETAIL"
  std::string prior_state{};             // the check state of a recorded catalog that failed
};

using ServeFn = std::function<void(const server::ServeOptions&, const server::ServeSeams&)>;
using UrlCallback = std::function<void(const std::string&)>;

// Every side effect of a launch; empty members take the real ones.
struct LaunchSeams {
  ServeFn serve_fn{};                                  // server::serve
  UrlCallback opener{};                                // default_opener
  HttpGet http_get{};                                  // http_get_json
  PortProbe port_free{};                               // port_available
  PidAlive pid_alive{};                                // default_pid_alive
  FindSpec find_spec{};                                // component_built_in
  std::function<bool()> model_cached_fn{};             // vision_model_cached
  std::function<bool()> fts5_fn{};                     // doctor::fts5_available
  std::function<void(std::function<void()>)> spawn{};  // a thread "lt-browser-open"
  std::function<void()> interrupt{};                   // ends this launch's serving
  UrlCallback notifier{};                              // notify_user
  std::function<void(double)> sleeper{};               // seconds
  std::function<double()> clock{};                     // monotonic seconds
  std::function<std::int64_t()> wall_clock{};          // epoch seconds, for the lock file
  std::ostream* out = nullptr;                         // standard output
  std::optional<fs::path> page_file{};                 // server::default_page_file()
  bool install_signal_handlers = true;
  UrlCallback waiting{};  // the window shell's callbacks
  UrlCallback reused{};
  std::optional<Env> env{};                         // process_env(): LUMATROVE_DB, the data folder
  std::function<StartDecision()> start_decision{};  // decide_start over `env`
};

// Checks the catalog, FTS5, the page file and vision, plans the port, takes the instance lock and
// serves until the server stops; or hands the user over to a copy that already serves this
// catalog. Prints its lines on `out`; returns one of the EXIT_* codes. Never throws.
//
// Without --db, LUMATROVE_DB and --create-db, and with no catalog at the default place, the
// packaged app's start decision is taken: a catalog recorded by the first-run setup is launched
// (source "config"); otherwise the server starts in setup mode, as the packaged app's does, so
// that the page creates or opens a catalog. A named catalog that is missing still ends with 2.
int run_launch(const LaunchOptions& options, const LaunchSeams& seams = {});

}  // namespace lumatrove::launcher
