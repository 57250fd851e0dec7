// The launch road: checks, port plan, instance lock, serving, and the readiness watcher.
#include "lumatrove/launcher/launch.h"
#include "lumatrove/server/access.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "lumatrove/admin/doctor.h"
#include "lumatrove/db/catalog_check.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/launcher/app_entry.h"
#include "lumatrove/launcher/notices.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::launcher {

namespace {

// Runs a notice, opener or observer callback whose failure must not stop the launch; a failure is
// logged once with `where`.
template <class F>
void best_effort(std::string_view where, F&& call) noexcept {
  // The function is noexcept, so an exception that got past the catch-all would end the process.
  try {
    call();
  } catch (...) {
    util::log_swallowed_failure(logging::get_logger("launch"), where);
  }
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return util::dumps(value);
}

// What the launching thread and the watcher share. Once the serving is over the watcher writes
// nothing more and its waits end at once.
class LaunchShared {
 public:
  // The stream is kept by reference. After end() the watcher returns before it touches the stream,
  // so a watcher that outlives the launch does not write to one that may be gone.
  explicit LaunchShared(std::ostream& out) : out_(out) {}

  // A line from the launching thread.
  void print(const std::string& text) {
    std::lock_guard lock(mu_);
    out_ << text << '\n';
    out_.flush();
  }
  // A line from the watcher; dropped once serving is over. Answers whether it was written.
  bool watcher_line(const std::string& text) {
    // The flag is tested under the same mutex that end() takes, so once end() has returned no
    // further watcher line can appear.
    std::lock_guard lock(mu_);
    if (over_) return false;
    out_ << text << '\n';
    out_.flush();
    return true;
  }
  void flush() {
    std::lock_guard lock(mu_);
    try {
      out_.flush();
    } catch (...) {
      util::log_swallowed_failure(logging::get_logger("launch"), "flushing the launch output");
    }
  }
  // Sleeps up to `secs`, less when serving ends meanwhile.
  void sleep(double secs) {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting as well, so a sleep that begins after end() returns
    // at once.
    cv_.wait_for(lock, std::chrono::duration<double>(secs), [this] { return over_; });
  }
  bool over() {
    std::lock_guard lock(mu_);
    return over_;
  }
  void end() {
    std::lock_guard lock(mu_);
    over_ = true;
    cv_.notify_all();
  }
  // The server's stop, once it listens; an interrupt asked for earlier stops it at once.
  void listening(std::function<void()> stop) {
    // Storing the stop function and reading the request happen in one locked step, and interrupt()
    // does the reverse in one step. Whichever comes first, the other side sees it and the stop is
    // not lost. The call itself is made after the mutex is freed, so a stop function that comes
    // back to this object cannot deadlock.
    bool now = false;
    {
      std::lock_guard lock(mu_);
      stop_serving_ = stop;
      now = stop_requested_;
    }
    if (now && stop) stop();
  }
  void interrupt() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      stop_requested_ = true;
      // Copied under the lock and called outside it. Before the server listens the copy is empty,
      // and stop_requested_ alone carries the request to listening().
      stop = stop_serving_;
    }
    if (stop) stop();
  }

  // Both flags are set by the watcher and read by the launching thread without the mutex, hence
  // atomic. They decide the exit code in serve().
  std::atomic<bool> core_ready{false};
  std::atomic<bool> vision_required_failed{false};

 private:
  std::ostream& out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;
  bool stop_requested_ = false;
  // Empty until the server listens, and emptied again once serving has ended.
  std::function<void()> stop_serving_;
};

// The real side effects behind every seam that was left empty.
struct Effects {
  ServeFn serve_fn;
  UrlCallback opener;
  HttpGet http_get;
  PortProbe port_free;
  PidAlive pid_alive;
  FindSpec find_spec;
  std::function<bool()> model_cached_fn;
  std::function<bool()> fts5_fn;
  std::function<void()> interrupt;
  UrlCallback notifier;
  std::function<void(double)> sleeper;
  std::function<double()> clock;
  std::function<std::int64_t()> wall_clock;
};

// The default interrupt and sleeper hold a shared_ptr to the shared state, so they stay usable in
// a watcher that outlives the Launch object. LaunchShared holds no Effects in return, so there is
// no ownership cycle.
Effects effects_for(const LaunchSeams& seams, const std::shared_ptr<LaunchShared>& shared) {
  Effects e;
  e.serve_fn = seams.serve_fn ? seams.serve_fn : ServeFn(server::serve);
  // Every page a launch opens carries the key its first load trades for the page's cookie.
  e.opener = [open = seams.opener ? seams.opener : UrlCallback(default_opener)](
                 const std::string& url) { open(server::with_page_key(url)); };
  e.http_get = seams.http_get ? seams.http_get
                              : HttpGet([](const std::string& url) { return http_get_json(url); });
  e.port_free = seams.port_free ? seams.port_free : PortProbe(port_available);
  e.pid_alive = seams.pid_alive ? seams.pid_alive : PidAlive(default_pid_alive);
  e.find_spec = seams.find_spec ? seams.find_spec : FindSpec(component_built_in);
  e.model_cached_fn =
      seams.model_cached_fn ? seams.model_cached_fn : [] { return vision_model_cached(); };
  e.fts5_fn = seams.fts5_fn ? seams.fts5_fn : doctor::fts5_available;
  e.interrupt = seams.interrupt ? seams.interrupt : [shared] { shared->interrupt(); };
  e.notifier =
      seams.notifier ? seams.notifier : UrlCallback([](const std::string& m) { notify_user(m); });
  // The default sleep is cut short by end(); a supplied sleeper replaces that, and the watcher
  // then notices the end only when the sleeper returns.
  e.sleeper = seams.sleeper ? seams.sleeper : [shared](double secs) { shared->sleep(secs); };
  // Two clocks for two uses: the monotonic one measures deadlines inside this process, while the
  // wall clock stamps the lock file, where another process must be able to compare it.
  e.clock = seams.clock ? seams.clock : util::monotonic_now;
  e.wall_clock = seams.wall_clock ? seams.wall_clock : util::epoch_seconds_now;
  return e;
}

// The errno of a system error: std::system_error's code, or the "[Errno N]" that the listener
// puts into its message.
std::optional<int> system_errno(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().value();
  const std::string_view what = e.what();
  const auto at = what.find("[Errno ");
  if (at == std::string_view::npos) return std::nullopt;
  int value = 0;
  bool digits = false;
  // "[Errno " is seven characters long, so parsing starts just after it: "[Errno 98] in use" gives
  // 9, then 9 * 10 + 8 = 98. With no digit there, the answer is empty rather than 0.
  for (std::size_t i = at + 7; i < what.size() && what[i] >= '0' && what[i] <= '9'; ++i) {
    value = value * 10 + (what[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

// The watcher works on its own copy of this structure, so it needs neither the Launch object nor
// the stack of serve(), both of which may be gone while it finishes a slow probe.
struct WatcherContext {
  std::shared_ptr<LaunchShared> shared;
  Effects effects;
  std::string health_url;
  std::string page_url;
  double health_timeout = kHealthTimeout;
  bool no_browser = false;
  bool vision_required = false;
};

// A missing, null or wrongly typed field reads as "unknown", so the callers can compare states
// without checking the document's shape.
std::string vision_state_of(const Json& health) {
  const auto it = health.find("vision");
  if (it == health.end() || !it->is_object()) return "unknown";
  const auto state = it->find("state");
  return state != it->end() && state->is_string() ? state->get<std::string>() : "unknown";
}

// A reason that states the state again ("off (model not downloaded yet; ...)") without it, for a
// line that has already said vision is off.
std::string without_off_state(const std::string& reason) {
  constexpr std::string_view kOff = "off (";
  // "off (no model)" has 14 characters: skipping the first 5 and dropping the last leaves the 8 of
  // "no model". The length test keeps "off ()" as it stands, so the result does not become empty.
  if (reason.size() > kOff.size() + 1 && reason.starts_with(kOff) && reason.ends_with(')')) {
    return reason.substr(kOff.size(), reason.size() - kOff.size() - 1);
  }
  return reason;
}

// Missing, null and empty values all give the fallback, so the printed line does not end after its
// colon. A value that is not a string is shown as JSON text.
std::string vision_text(const Json& health, const char* key, const std::string& fallback) {
  const auto it = health.find("vision");
  if (it == health.end() || !it->is_object()) return fallback;
  const auto value = it->find(key);
  if (value == it->end() || value->is_null()) return fallback;
  const std::string text = text_of(*value);
  return text.empty() ? fallback : text;
}

// Runs beside the blocking server: it polls the health address until the core is ready, prints the
// summary, opens the page, and then, when vision was required, waits for its outcome. It reports
// back to serve() through the two atomic flags and the interrupt.
void watch_readiness(const WatcherContext& ctx) {
  LaunchShared& shared = *ctx.shared;
  const Effects& fx = ctx.effects;
  std::optional<Json> health;
  const double deadline = fx.clock() + ctx.health_timeout;
  // A timeout of zero or less skips polling altogether and goes straight to the message about not
  // becoming ready.
  while (!shared.over() && fx.clock() < deadline) {
    auto doc = fx.http_get(ctx.health_url);
    if (doc && doc->is_object()) {
      const Json status = doc->value("status", Json(nullptr));
      // No answer, or another status, just means another round: the server may not be listening
      // yet.
      if (status == "ready" || status == "ready_with_warnings") {
        health = std::move(doc);
        break;
      }
    }
    fx.sleeper(kHealthPoll);
  }
  // This is reached on a timeout and also when serving ended first. In the second case
  // watcher_line() answers false, so the user gets no late notification about a launch that is
  // already over.
  if (!health) {
    const std::string message = "Lumatrove did not become ready within " +
                                std::to_string(static_cast<long>(ctx.health_timeout)) +
                                " seconds; see the log for details.";
    if (shared.watcher_line(message)) {
      best_effort("readiness notice", [&] { fx.notifier(message); });
    }
    return;
  }
  // Set before any line is printed: serve() uses it to tell a server that failed to start from one
  // that stopped after being ready.
  shared.core_ready = true;

  shared.watcher_line("Database: ready");
  std::string vision_state = vision_state_of(*health);
  shared.watcher_line("Vision: " + vision_state);
  const Json caps = health->value("capabilities", Json::object());
  const auto capability = [&](const char* key) {
    // Only a JSON true counts as available; a missing key, null or the text "true" does not.
    return caps.is_object() && caps.value(key, Json(false)) == true ? "available" : "unavailable";
  };
  shared.watcher_line(std::string("HEIC previews: ") + capability("heic_previews"));
  shared.watcher_line(std::string("OCR: ") + capability("ocr"));
  shared.watcher_line(std::string("Video metadata: ") + capability("video_metadata"));
  if ((*health)["status"] == "ready_with_warnings") {
    const Json warnings = health->value("warnings", Json::array());
    if (warnings.is_array()) {
      // Prints no more than five: with eight warnings, those at positions 0 to 4 appear.
      for (std::size_t i = 0; i < warnings.size() && i < 5; ++i) {
        shared.watcher_line("Warning: " + text_of(warnings[i]));
      }
    }
  }
  shared.watcher_line("Lumatrove is ready.");

  // A model that is still loading is not treated as limited. States other than "failed" and
  // "disabled", such as "unknown", get just the closing line about what still works.
  if (vision_state != "ready" && vision_state != "loading") {
    if (vision_state == "failed") {
      shared.watcher_line("Lumatrove is ready with limited visual search.");
      shared.watcher_line("Vision could not start: " +
                          vision_text(*health, "error", "the vision model could not initialise"));
    } else if (vision_state == "disabled") {
      shared.watcher_line("Lumatrove is ready with limited visual search.");
      shared.watcher_line("Vision is off: " + without_off_state(vision_text(
                                                  *health, "disabled_reason", "it is turned off")));
    }
    shared.watcher_line(
        "File search, metadata search, previews, OCR, Browse, and Duplicates remain available.");
  }

  // The line doubles as a check: when serving has already ended it is not written, and no page is
  // opened for a server that is gone.
  if (!ctx.no_browser && shared.watcher_line("Opening the interface…")) {
    best_effort("opening the page", [&] { fx.opener(ctx.page_url); });
  }

  // Keeps the document that explains the final vision state: the first answer, or the later one in
  // which the failure showed up.
  Json vision_doc = *health;
  // Only a launch that requires vision waits for it, and only while the outcome is open. If this
  // second wait runs out with no verdict, the server is left running.
  if (ctx.vision_required && vision_state != "ready" && vision_state != "failed") {
    const double vision_deadline = fx.clock() + kVisionWaitTimeout;
    while (!shared.over() && fx.clock() < vision_deadline) {
      // Sleeps first because the state was read moments ago.
      fx.sleeper(kVisionPoll);
      auto doc = fx.http_get(ctx.health_url);
      // A poll without a usable answer is no verdict on vision, so the wait goes on.
      if (!doc || !doc->is_object()) continue;
      const std::string state = vision_state_of(*doc);
      if (state == "ready") {
        shared.watcher_line("Vision: ready");
        return;
      }
      if (state == "failed") {
        vision_state = state;
        vision_doc = std::move(*doc);
        break;
      }
    }
  }
  if (ctx.vision_required && vision_state == "failed") {
    shared.watcher_line("Vision was required with --vision on but failed to initialise: " +
                        vision_text(vision_doc, "error", "unknown error"));
    shared.watcher_line("Shutting down.");
    // The flag goes up before the interrupt, because the interrupt lets the serving call return
    // and the launching thread then reads the flag to choose the exit code.
    shared.vision_required_failed = true;
    best_effort("interrupting the server", [&] { fx.interrupt(); });
  }
}

class Launch {
 public:
  // shared_ must be declared before fx_, since the effects are built from it. The options and
  // seams are kept by reference and must outlive this object, which run_launch() ensures by
  // keeping it local.
  Launch(const LaunchOptions& options, const LaunchSeams& seams)
      : options_(options),
        seams_(seams),
        shared_(std::make_shared<LaunchShared>(seams.out ? *seams.out : std::cout)),
        fx_(effects_for(seams, shared_)) {}

  int run();

 private:
  void print(const std::string& line) { shared_->print(line); }
  void hand_over(const std::string& url);
  int first_run(const StartDecision& decision, const Env& env);
  int serve(const std::string& db_path, int port, const VisionDecision& vision, InstanceLock& lock);

  const LaunchOptions& options_;
  const LaunchSeams& seams_;
  std::shared_ptr<LaunchShared> shared_;
  Effects fx_;
};

void Launch::hand_over(const std::string& url) {
  // An observer for reuse takes the place of opening the page, whatever no_browser says. It gets
  // the plain address; the page key is added by the opener alone.
  if (seams_.reused) {
    best_effort("hand-over observer", [&] { seams_.reused(url); });
    return;
  }
  if (!options_.no_browser) {
    print("Opening the interface…");
    best_effort("opening the page", [&] { fx_.opener(url); });
  }
  shared_->flush();
}

// The server in setup mode, on the packaged app's setup road with this launch's seams.
int Launch::first_run(const StartDecision& decision, const Env& env) {
  print(decision.setup_reason == "first-run"
            ? "No catalog has been chosen yet: the page will help you create or open one."
            : "The catalog chosen before cannot be used: the page will help you choose another.");
  AppOptions app;
  app.host = options_.host;
  app.port = options_.port;
  app.no_browser = options_.no_browser;
  app.vision = options_.vision;
  app.safe_mode = options_.safe_mode;
  app.health_timeout = options_.health_timeout;
  SetupSeams setup;
  setup.serve_fn = fx_.serve_fn;
  // This opener already adds the page key to the addresses it is given.
  setup.opener = fx_.opener;
  setup.http_get = fx_.http_get;
  setup.port_free = fx_.port_free;
  setup.spawn = seams_.spawn;
  // The seam itself is passed, possibly empty, rather than fx_.sleeper: the default there waits on
  // this launch's shared state, whose end() is not called on the setup road.
  setup.sleeper = seams_.sleeper;
  setup.clock = fx_.clock;
  // The effects are captured by value, so the decider does not depend on this Launch object.
  setup.vision_decider = [fx = fx_](const std::string& mode, bool safe_mode) {
    return decide_vision(mode, safe_mode, fx.find_spec, fx.model_cached_fn);
  };
  setup.suggested_catalogue = paths::default_catalogue_path(env);
  setup.stop_on_signals = seams_.install_signal_handlers;
  setup.out = seams_.out ? seams_.out : &std::cout;
  setup.page_file = seams_.page_file;
  return run_setup_server(app, decision, setup);
}

// The checks run from cheap to binding: address, catalog, search support, page file, vision, port,
// and the lock last. Each failure has its own exit code and returns before the lock file is
// written, so those early returns have nothing to undo.
int Launch::run() {
  print("Lumatrove starting…");
  if (!server::is_loopback_host(options_.host)) {
    print("--host " + options_.host +
          " is not a loopback address; Lumatrove serves only this computer (127.0.0.1, ::1 or "
          "localhost), so your archive is never open to the network.");
    return kExitError;
  }
  const Env env = seams_.env ? *seams_.env : process_env();
  auto [db_path, source] = db::resolve_db_argument(options_.db, env);
  db::DbResolution db = db::check_db(db_path, source);
  // No catalog named and none at the default place: the packaged app's start decision.
  std::optional<StartDecision> setup;
  // A path that was named by the user or the environment is not second-guessed here; it goes on to
  // the plain missing-file message below.
  if (source == "default" && db.state == db::kDbMissing && !options_.create_db) {
    StartDecision decision =
        seams_.start_decision ? seams_.start_decision() : decide_start(std::nullopt, env);
    if (decision.mode == "launch" && decision.catalogue) {
      source = "config";
      // The configured catalog goes through the same check, so it too can end as missing,
      // unreadable or empty below.
      db = db::check_db(*decision.catalogue, source);
    } else {
      setup = std::move(decision);
    }
  }
  if (setup) {
    print("Catalog: none chosen yet (" + setup->setup_reason + ")");
  } else {
    // A catalog about to be made is named in full: it is the file to look for afterwards.
    const bool created = db.state == db::kDbMissing && options_.create_db;
    print("Catalog: " + db::shorten(db.path, options_.verbose || created) +
          (source == "--db" ? std::string() : " (" + source + ")"));
  }
  if (!setup && db.state == db::kDbMissing && !options_.create_db) {
    print("The catalog database does not exist at this path.");
    print("Lumatrove will not create a blank catalog silently.");
    print("If this is a deliberate first run, start with --create-db;");
    print("otherwise pass the correct file with --db PATH.");
    return kExitDbMissing;
  }
  if (!setup && (db.state == db::kDbUnreadable || db.state == db::kDbNotWritable ||
                 db.state == db::kDbNotSqlite)) {
    print("The catalog database exists but cannot be used: " + db.detail);
    print("Fix the file permissions or pass a different --db PATH.");
    return kExitDbInaccessible;
  }
  // An empty file is only warned about; the launch goes on with it.
  if (!setup && db.state == db::kDbEmpty) {
    print(
        "Warning: the catalog file is zero bytes -- this is almost certainly not the catalog you "
        "intended to open.");
  }
  if (!fx_.fts5_fn()) {
    print(
        "The SQLite library this Lumatrove uses was built without full-text search: SQLite "
        "lacks FTS5, which search requires.");
    print("Install or build Lumatrove against a SQLite that includes FTS5 (3.30 or later).");
    return kExitCoreDependency;
  }
  const fs::path page = seams_.page_file.value_or(server::default_page_file());
  std::error_code ec;
  // The overload with an error code does not throw, so a path that cannot be examined is reported
  // like a missing page.
  if (!fs::is_regular_file(page, ec)) {
    print("The Lumatrove interface files are missing (" + page.string() + ").");
    print("The installation looks incomplete; re-extract Lumatrove.");
    return kExitCoreDependency;
  }
  // Setup branches off only here because its server also needs full-text search and the page file.
  // From this point on a catalog path is settled.
  if (setup) return first_run(*setup, env);
  const VisionDecision vision =
      decide_vision(options_.vision, options_.safe_mode, fx_.find_spec, fx_.model_cached_fn);
  if (vision.error) {
    print(*vision.error);
    return kExitVisionRequired;
  }

  const HttpGet get = fx_.http_get;
  // One probe serves both the port plan and the lock, so the two judge a running copy by the same
  // means.
  const InstanceProbe probe = [get](const std::string& host, int port) {
    return probe_instance(host, port, get);
  };
  PortPlan plan;
  try {
    plan = plan_port(options_.host, options_.port, db.path, fx_.port_free, probe);
  } catch (const std::exception& e) {
    util::log_swallowed_failure(logging::get_logger("launch"), "launch: planning the port",
                                "no free port");
    print(std::string("No free local port was found: ") + e.what());
    return kExitNoPort;
  }
  // Another copy already serves this catalog, so no lock is taken and no server is started.
  if (plan.action == "reuse") {
    print("Lumatrove was already running with this catalog.");
    const std::string url = app_url(options_.host, plan.port);
    print("Server: " + url);
    hand_over(url);
    return kExitOk;
  }
  if (plan.action == "fallback") {
    print("Note: " + plan.reason);
    print("Using port " + std::to_string(plan.port) + " instead.");
  }

  InstanceLockOptions lock_options;
  lock_options.host = options_.host;
  // The planned port is recorded, not the requested one. If 8765 was asked for and 8766 chosen, a
  // later launch must probe 8766 to find this server.
  lock_options.port = plan.port;
  lock_options.db_path = db.path;
  lock_options.pid_alive = fx_.pid_alive;
  lock_options.probe = probe;
  lock_options.clock = fx_.wall_clock;
  // The destructor does not remove the file, so once the lock is acquired serve() has to release
  // it on its return paths.
  InstanceLock lock(lock_path_for(db.path, options_.data_dir), lock_options);
  LockState state = lock.acquire();
  // This state means a live process that does not answer, either leaving or still starting, so a
  // short wait can settle it.
  if (state.status == "held-unverified") {
    print("A previous Lumatrove is still shutting down; waiting for it to finish…");
    if (seams_.waiting) {
      best_effort("settle-wait observer", [&] { seams_.waiting(kSettleWaitMessage); });
    }
    const double until = fx_.clock() + options_.lock_settle_timeout;
    // Each retry judges the file afresh. The loop ends early when the old holder is gone and the
    // lock is taken, when the holder starts answering ("held-live"), or when an error occurs.
    while (state.status == "held-unverified" && fx_.clock() < until) {
      fx_.sleeper(kLockSettlePoll);
      state = lock.acquire();
    }
  }
  // Tested after the wait, because the wait can end in this state too. The payload is present
  // whenever judge_locked() answers "held-live".
  if (state.status == "held-live") {
    const Json& holder = *state.payload;
    std::string host = holder.contains("host") ? text_of(holder["host"]) : "";
    if (host.empty()) host = options_.host;
    const Json port = holder.value("port", Json(nullptr));
    // The recorded port is preferred, because the holder may have fallen back to one that differs
    // from this launch's options.
    const std::string url =
        app_url(host, port.is_number_integer() ? port.get<int>() : options_.port);
    print("Lumatrove was already running with this catalog.");
    print("Server: " + url);
    hand_over(url);
    return kExitOk;
  }
  // What remains is a holder that stayed unverified through the whole wait, or an error such as a
  // folder that cannot be written; the detail text tells them apart.
  if (state.status != "acquired") {
    print(
        "Another Lumatrove launch appears to be in progress for this catalog and could not be "
        "verified as finished.");
    if (!state.detail.empty()) print("Details: " + state.detail);
    print(
        "If you are sure no other Lumatrove is running, remove the lock file shown above and "
        "start again. No process was touched.");
    best_effort("lock notice", [&] {
      fx_.notifier(
          "Lumatrove could not start because a previous copy is still running or still shutting "
          "down for this catalog. Wait a moment (or Quit the other copy), then try again.");
    });
    return kExitLockHeld;
  }
  // An acquired lock has a detail only when a stale one was replaced.
  if (options_.verbose && !state.detail.empty()) print("Lock: " + state.detail);
  // A missing catalog gets this far only with --create-db; without it the launch has already
  // returned.
  if (db.state == db::kDbMissing) {
    // The server creates the catalog; its folder must exist for that.
    util::create_private_directories(fs::path(db.path).parent_path(), ec);
  }
  return serve(db.path, plan.port, vision, lock);
}

int Launch::serve(const std::string& db_path, int port, const VisionDecision& vision,
                  InstanceLock& lock) {
  const std::string url = app_url(options_.host, port);
  print("Server: " + url);
  if (options_.safe_mode) print("Safe mode: optional components are disabled for this launch.");
  print("Vision: " + vision.reason);

  WatcherContext ctx;
  ctx.shared = shared_;
  ctx.effects = fx_;
  ctx.health_url = "http://" + options_.host + ":" + std::to_string(port) + "/health";
  ctx.page_url = url;
  ctx.health_timeout = options_.health_timeout;
  ctx.no_browser = options_.no_browser;
  ctx.vision_required = vision.require;
  // The watcher must start before the server, because the serving call below blocks until serving
  // is over.
  util::Thread watcher;
  // The context is copied into the closure, so the body stays valid after serve() has returned.
  auto body = [ctx] { watch_readiness(ctx); };
  try {
    if (seams_.spawn) {
      seams_.spawn(body);
    } else {
      watcher = util::Thread("lt-browser-open", [body](std::stop_token) { body(); });
    }
  } catch (const std::exception& e) {
    util::log_swallowed_failure(logging::get_logger("launch"), "launch: starting the page opener",
                                "the launch ends", logging::Level::ERROR);
    print(std::string("Lumatrove could not start: ") + e.what());
    // Without a watcher the launch is given up, and the lock has to go now or the next launch
    // would find it held.
    lock.release();
    return kExitError;
  }

  server::ServeOptions serve_options;
  serve_options.host = options_.host;
  serve_options.port = port;
  serve_options.db_path = db_path;
  serve_options.enable_vision = vision.enable;
  // Only --vision on asks for vision; "auto" turns it on only when the model is already here.
  serve_options.allow_vision_download = vision.enable && vision.require;
  serve_options.safe_mode = options_.safe_mode;
  // The server reports the same token that the lock file carries, which ties the running instance
  // to its lock.
  serve_options.instance_token = lock.token();
  // The printed reason is also handed to the server when vision is off.
  if (!vision.enable) serve_options.vision_disabled_reason = vision.reason;
  server::ServeSeams serve_seams;
  serve_seams.out = seams_.out ? seams_.out : &std::cout;
  serve_seams.page = seams_.page_file;
  serve_seams.stop_on_signals = seams_.install_signal_handlers;
  // A weak reference, so the callback does not keep the shared state alive and does nothing once
  // that state is gone.
  std::weak_ptr<LaunchShared> weak = shared_;
  serve_seams.on_listening = [weak](server::LumatroveServer& srv, std::uint16_t) {
    if (auto shared = weak.lock()) shared->listening(srv.instance().stop_serving_function());
  };

  int code = kExitOk;
  try {
    fx_.serve_fn(serve_options, serve_seams);
  } catch (const std::exception& e) {
    util::log_swallowed_failure(logging::get_logger("launch"), "launch: serving", "the launch ends",
                                logging::Level::ERROR);
    const auto error = system_errno(e);
    // The port plan only tested the port; another program can bind it before the server does, and
    // that case gets its own exit code.
    if (error && (*error == EADDRINUSE || *error == EADDRNOTAVAIL)) {
      print(std::string("The port was taken between the check and the start (") + e.what() +
            "). Try again.");
      code = kExitNoPort;
    } else if (error || !shared_->core_ready) {
      print(std::string("Lumatrove could not start: ") + e.what());
      code = kExitError;
    } else {
      print(std::string("Lumatrove stopped unexpectedly: ") + e.what());
      code = kExitError;
    }
  }
  // This has to come before the join: it wakes a sleeping watcher and silences it, so the wait
  // below is normally short.
  shared_->end();
  // Drops the server's stop function, so an interrupt from a watcher that finishes late has
  // nothing to call.
  shared_->listening({});
  // The watcher ends with the serving; one still inside a probe or the browser's start is left
  // to finish by itself.
  watcher.join_within(std::chrono::seconds(5));
  // Released only after serving has ended, so another launch cannot take the lock while this
  // server still uses the catalog.
  lock.release();

  // Comes first because an interrupt for failed vision lets the server return normally, and code
  // alone would then read as success.
  if (shared_->vision_required_failed) return kExitVisionRequired;
  // A server that returned without an error but was not seen ready, for example one stopped during
  // startup, is not reported as a success.
  if (code == kExitOk && !shared_->core_ready) return kExitNotReady;
  print("Lumatrove stopped.");
  return code;
}

}  // namespace

int run_launch(const LaunchOptions& options, const LaunchSeams& seams) {
  // The stream is chosen again here because building the Launch object can itself throw, and the
  // message must still reach the user.
  std::ostream& out = seams.out ? *seams.out : std::cout;
  try {
    Launch launch(options, seams);
    return launch.run();
  } catch (const std::exception& e) {
    util::log_swallowed_failure(logging::get_logger("launch"), "launch", "could not start",
                                logging::Level::ERROR);
    out << "Lumatrove could not start: " << e.what() << '\n';
  } catch (...) {
    util::log_swallowed_failure(logging::get_logger("launch"), "launch", "could not start",
                                logging::Level::ERROR);
    out << "Lumatrove could not start: unexpected error\n";
  }
  // The successful road returns earlier with its own code; this point is reached only after an
  // exception.
  out.flush();
  return kExitError;
}

}  // namespace lumatrove::launcher
