// The packaged app's entry and start decision.
#include "lumatrove/launcher/app_entry.h"
#include "lumatrove/server/access.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "lumatrove/db/catalog_check.h"
#include "lumatrove/launcher/shell.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/system/version.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"
#include "lumatrove/window/module.h"

namespace lumatrove::launcher {

namespace {

// Takes the packaged app from its arguments to a running server and an exit code. app_program_main
// answers a help request, then runs the window shell if the toolkit loads, or else app_main.
// app_main parses the options, creates the folders, sets up logging in them and lets decide_start
// choose between a normal launch and run_setup_server. The setup road plans a port, starts a
// watcher that waits for the health page, and then serves on the calling thread. The watcher and
// that thread share one SetupOutput, whose lock orders their lines and which goes silent when
// serving ends.
const char* py_bool(bool value) {
  return value ? "True" : "False";
}

int parse_port(const std::string& text) {
  const auto invalid = [&text] {
    return AppUsageError("argument --port: invalid int value: '" + text + "'");
  };
  std::size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used);
  } catch (const std::logic_error&) {  // no number, or one beyond long
    throw invalid();
  }
  // stol stops quietly at the first character that is no digit, so the whole text must have been
  // used: "80x" uses 2 of 3 characters and is refused.
  if (used != text.size()) throw invalid();
  return static_cast<int>(value);
}

// The setup road's printed lines, for the command line's launch; the packaged app has no terminal
// and passes no stream. Once serving is over the watcher's lines are dropped.
class SetupOutput {
 public:
  explicit SetupOutput(std::ostream* out) : out_(out) {}
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    // The flag is read under the same lock that end() takes, so a watcher that wakes late cannot
    // write to the stream once end() has returned.
    if (!out_ || over_) return;
    *out_ << text << '\n';
    out_->flush();
  }
  void end() {
    std::lock_guard lock(mu_);
    over_ = true;
  }

 private:
  std::mutex mu_;
  std::ostream* out_;
  bool over_ = false;
};

}  // namespace

// The default host and port are written out in this text, while parsing takes them from
// AppOptions; a changed default has to be changed in both places.
const char* const kAppHelpText =
    "usage: Lumatrove [-h] [--host HOST] [--port PORT] [--no-browser] [--vision {auto,on,off}] "
    "[--safe-mode]\n"
    "\n"
    "Lumatrove desktop app\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --host HOST           address the app's server binds (default: 127.0.0.1)\n"
    "  --port PORT           preferred port; a free nearby one is taken when it is busy (default: "
    "8765)\n"
    "  --no-browser          do not open the page when the server is ready\n"
    "  --vision {auto,on,off}\n"
    "                        vision search: auto, on or off (default: auto)\n"
    "  --safe-mode           core functions only: no vision, no optional heavy components\n";

// Starts from the defaults and overwrites them from left to right, so the last of a repeated
// option wins. The header's promise to ignore unknown arguments rests on the if chain having no
// final else.
AppOptions parse_args(const std::vector<std::string>& argv) {
  AppOptions options;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string name = argv[i];
    std::optional<std::string> inline_value;
    // Only names starting with two dashes are split, and at the first equals sign: "--host=a=b"
    // gives the name "--host" and the value "a=b". "--host=" gives an empty value, which still
    // counts as given.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Call this at most once per option: without an inline value it moves i on to the next
    // argument, so that the loop does not read the value as an option of its own.
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argv.size()) throw AppUsageError("argument " + name + ": expected one argument");
      return argv[++i];
    };
    if (name == "--host") {
      options.host = value();
    } else if (name == "--port") {
      options.port = parse_port(value());
    } else if (name == "--vision") {
      const std::string mode = value();
      if (mode != "auto" && mode != "on" && mode != "off") {
        throw AppUsageError("argument --vision: invalid choice: '" + mode +
                            "' (choose from 'auto', 'on', 'off')");
      }
      // A switch written with a value, such as "--no-browser=1", matches neither this branch nor
      // the next and is ignored like an unknown argument.
      options.vision = mode;
    } else if (name == "--no-browser" && !inline_value) {
      options.no_browser = true;
    } else if (name == "--safe-mode" && !inline_value) {
      options.safe_mode = true;
    }
  }
  return options;
}

// Three outcomes: no configured catalog gives setup with "first-run", a catalog that passes the
// check gives launch, and one that fails gives setup with its path and state kept, so that the
// setup server can be told which catalog was there before.
StartDecision decide_start(const std::optional<Row>& config, const Env& env) {
  const Row content = config ? *config : paths::load_app_config(std::nullopt, env);
  const auto catalogue = paths::configured_catalogue(content, env);
  if (!catalogue) return StartDecision{"setup", std::nullopt, "first-run", ""};
  const db::DbResolution check = db::check_db(*catalogue, "config");
  if (check.state == db::kDbOk) return StartDecision{"launch", catalogue};
  return StartDecision{"setup", catalogue,
                       "catalog-unusable: " + (check.detail.empty() ? check.state : check.detail),
                       check.state};
}

int run_setup_server(const AppOptions& options, const StartDecision& decision,
                     const SetupSeams& seams) {
  const logging::Logger log = seams.log.value_or(logging::get_logger("app"));
  // Shared ownership, because the watcher holds a copy and may still be running after this
  // function has returned.
  const auto output = std::make_shared<SetupOutput>(seams.out);
  try {
    const HttpGet get = seams.http_get
                            ? seams.http_get
                            : HttpGet([](const std::string& url) { return http_get_json(url); });
    // The page opens with the key its first load trades for the page's cookie.
    const UrlCallback opener = [open = seams.opener ? seams.opener : UrlCallback(default_opener)](
                                   const std::string& url) { open(server::with_page_key(url)); };
    const std::function<double()> clock = seams.clock ? seams.clock : util::monotonic_now;
    const std::function<void(double)> sleeper = seams.sleeper ? seams.sleeper : [](double secs) {
      std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    };
    // Checked before a port is planned or a thread started, so a refused host leaves nothing
    // behind.
    if (!server::is_loopback_host(options.host)) {
      log.error("setup: refusing to serve on " + options.host + ": not a loopback address");
      return kExitError;
    }
    std::error_code ec;
    const fs::path suggested = seams.suggested_catalogue.value_or(paths::default_catalogue_path());
    // The error code form does not throw on a file system error; the path is then used as it was
    // given. The resulting text serves both the port plan and the server's db_path, so the two
    // name the catalog alike.
    const fs::path absolute = fs::absolute(suggested, ec);
    const std::string suggested_text = (ec ? suggested : absolute).string();

    PortPlan plan;
    // This inner try keeps a failed port plan apart from the other failures: it returns
    // kExitNoPort, where the outer handler would return kExitError.
    try {
      plan = plan_port(
          options.host, options.port, suggested_text,
          seams.port_free ? seams.port_free : PortProbe(port_available),
          [get](const std::string& host, int port) { return probe_instance(host, port, get); });
    } catch (const std::exception& e) {
      log.error(std::string("setup: no free port: ") + e.what());
      output->line(std::string("No free local port was found: ") + e.what());
      return kExitNoPort;
    }
    if (plan.action == "reuse") {
      const std::string url = app_url(options.host, plan.port);
      log.info("setup: reusing running instance at " + url);
      output->line("Lumatrove was already running with this catalog.");
      output->line("Server: " + url);
      if (!options.no_browser) {
        output->line("Opening the interface…");
        try {
          opener(url);
        } catch (...) {
          util::log_swallowed_failure(log, "setup: opening the page");
        }
      }
      return kExitOk;
    }
    // Built from the planned port, which can differ from options.port when the preferred one is
    // busy.
    const std::string url = app_url(options.host, plan.port);
    const std::string health_url =
        "http://" + options.host + ":" + std::to_string(plan.port) + "/health";
    log.info("setup: starting first-run server on " + url + " (" + decision.setup_reason + ")");
    output->line("Server: " + url);

    // Copied out of options so that the watcher captures plain values and holds no reference into
    // the caller's objects, which it may outlive.
    const double timeout = options.health_timeout;
    const bool no_browser = options.no_browser;
    auto watcher = [get, opener, clock, sleeper, log, url, health_url, timeout, no_browser,
                    output] {
      const double deadline = clock() + timeout;
      while (clock() < deadline) {
        const auto doc = get(health_url);
        // An absent answer, a document that is no object, or a missing server_ready all count as
        // not ready yet, and polling goes on until the deadline.
        if (doc && doc->is_object() && doc->value("server_ready", Json(false)) == true) {
          output->line("Lumatrove is ready: create or open a catalog in the page.");
          if (!no_browser) {
            output->line("Opening the interface…");
            try {
              opener(url);
            } catch (...) {
              util::log_swallowed_failure(log, "setup: opening the page");
            }
          }
          return;
        }
        sleeper(kHealthPoll);
      }
      // Running out of time is only reported: the watcher ends here, and the server is neither
      // stopped nor its exit code changed.
      log.error("setup: server did not become ready within " +
                std::to_string(static_cast<long>(timeout)) + "s");
      output->line("Lumatrove did not become ready within " +
                   std::to_string(static_cast<long>(timeout)) +
                   " seconds; see the log for details.");
    };
    // The watcher has to start before serve is called, because serve holds this thread until
    // serving is over.
    if (seams.spawn) {
      seams.spawn(watcher);
    } else {
      default_spawn(watcher);
    }

    bool vision_after_setup = false;
    try {
      vision_after_setup = seams.vision_decider
                               ? seams.vision_decider(options.vision, options.safe_mode).enable
                               : decide_vision(options.vision, options.safe_mode).enable;
    } catch (...) {
      // Visual search is optional, so a failed decision turns it off and setup goes on.
      util::log_swallowed_failure(log, "setup: vision decision", "visual search stays off");
      vision_after_setup = false;
    }
    log.info(std::string("setup: visual search after setup: ") +
             (vision_after_setup ? "on" : "off"));

    server::ServeOptions serve_options;
    serve_options.host = options.host;
    serve_options.port = plan.port;
    serve_options.db_path = suggested_text;
    // Vision stays off while setup is being served; the decision made above travels separately in
    // vision_after_setup.
    serve_options.enable_vision = false;
    serve_options.vision_after_setup = vision_after_setup;
    serve_options.safe_mode = options.safe_mode;
    serve_options.setup_mode = true;
    serve_options.setup_reason = decision.setup_reason;
    serve_options.setup_prior_catalogue = decision.catalogue;
    serve_options.setup_prior_state = decision.prior_state;
    server::ServeSeams serve_seams;
    serve_seams.stop_on_signals = seams.stop_on_signals;
    serve_seams.page = seams.page_file;
    if (seams.out) serve_seams.out = seams.out;
    const ServeFn serve = seams.serve_fn ? seams.serve_fn : ServeFn(server::serve);
    serve(serve_options, serve_seams);
    // Silences the watcher first, so that none of its lines can land after or inside the closing
    // line, which is written to the stream directly.
    output->end();
    if (seams.out) {
      *seams.out << "Lumatrove stopped.\n";
      seams.out->flush();
    }
    return kExitOk;
  } catch (const std::exception& e) {
    output->end();
    log.error(std::string("setup: server failed: ") + e.what());
    if (seams.out) {
      *seams.out << "Lumatrove could not start: " << e.what() << '\n';
      seams.out->flush();
    }
    return kExitError;
  }
}

// The order matters: usage errors are reported before any folder is created, and the folders must
// exist before logging is pointed at one of them. Until then errors can go only to the err stream.
int app_main(const std::vector<std::string>& argv, const AppMainSeams& seams) {
  std::ostream& err = seams.err ? *seams.err : std::cerr;
  AppOptions options;
  try {
    options = parse_args(argv);
  } catch (const AppUsageError& e) {
    err << "usage: Lumatrove [-h] [--host HOST] [--port PORT] [--no-browser] "
           "[--vision {auto,on,off}] [--safe-mode]\nLumatrove: error: "
        << e.what() << '\n';
    return 2;
  }
  fs::path log_dir;
  try {
    if (seams.ensure_dirs) {
      seams.ensure_dirs();
    } else {
      paths::ensure_user_dirs();
    }
    log_dir = paths::logs_dir();
  } catch (const std::exception& e) {
    err << "Lumatrove could not create its data folders: " << e.what() << '\n';
    return kExitError;
  }
  if (seams.configure_logging_fn) {
    seams.configure_logging_fn(log_dir);
  } else {
    logging::configure_logging(std::nullopt, log_dir);
  }
  const logging::Logger log = logging::get_logger("app");
  const Row build = lumatrove::build_info(false);
  log.info("app start: version=" + build.value("app_version", std::string()) +
           " commit=" + build.value("build_commit", std::string()) +
           " frozen=" + py_bool(paths::is_frozen()) + " packaged=" + py_bool(paths::is_packaged()));

  const StartDecision decision = seams.decide_fn ? seams.decide_fn() : decide_start();
  if (decision.mode == "launch") {
    log.info("app: launching with catalog " + decision.catalogue.value_or(""));
    LaunchOptions launch;
    launch.db = decision.catalogue;
    launch.host = options.host;
    launch.port = options.port;
    launch.vision = options.vision;
    launch.safe_mode = options.safe_mode;
    launch.no_browser = options.no_browser;
    // This road opens a recorded catalog; creating one belongs to the setup road.
    launch.create_db = false;
    launch.health_timeout = options.health_timeout;
    return seams.run_launch_fn ? seams.run_launch_fn(launch) : run_launch(launch);
  }
  log.info("app: entering setup mode (" + decision.setup_reason + ")");
  return seams.run_setup_fn ? seams.run_setup_fn(options, decision)
                            : run_setup_server(options, decision);
}

namespace {

// Without a display named in the environment the window toolkit could not open one: the module
// (the web engine and its hundred libraries) is then not worth loading.
window::ToolkitLoad load_window_toolkit() {
  const Platform platform = current_platform();
  // The two variables matter only where windows come from X11 or Wayland, so other platforms go
  // straight to loading the module.
  if ((platform == Platform::linux || platform == Platform::other) &&
      !names_a_display(process_env())) {
    window::ToolkitLoad none;
    none.error = "cannot open a display (DISPLAY=, WAYLAND_DISPLAY=)";
    return none;
  }
  return window::load_toolkit(window::window_module_candidates());
}

}  // namespace

int app_program_main(const std::vector<std::string>& argv) {
  // As every option parser does: -h or --help prints the help and starts nothing.
  for (const std::string& arg : argv) {
    // The whole list is scanned before anything is parsed, so help wins even beside a malformed
    // option: "--port x -h" prints the help and returns 0.
    if (arg == "-h" || arg == "--help") {
      std::cout << kAppHelpText;
      std::cout.flush();
      return 0;
    }
  }
  window::ToolkitLoad load = load_window_toolkit();
  if (!load.toolkit) {
    // File logging is not set up yet: with no handler the line goes to standard error alone.
    const std::string line =
        "native shell unavailable (" + load.error + "); using the browser window";
    logging::get_logger("app").warning(line);
    std::cerr << line << '\n';
    std::cerr.flush();
    return app_main(argv);
  }
  ShellSeams seams;
  // A plain pointer into load, which therefore has to stay in scope until run_shell returns.
  seams.toolkit = load.toolkit.get();
  seams.leave = leave;
  return run_shell(argv, seams);
}

// _exit runs no exit handlers or static destructors and flushes no stdio buffers, so output still
// held by the C and C++ streams would be lost without the flushes here. Logging is shut down last,
// just before the process ends.
void leave(int code) {
  std::fflush(stdout);
  std::cout.flush();
  std::fflush(stderr);
  std::cerr.flush();
  logging::reset_logging();
  ::_exit(code);
}

}  // namespace lumatrove::launcher
