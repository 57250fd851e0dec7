// The beta launch command.
#include "lumatrove/cli/beta_command.h"
#include "lumatrove/server/access.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "lumatrove/launcher/app_mode.h"
#include "lumatrove/launcher/beta_launcher.h"
#include "lumatrove/launcher/port_plan.h"
#include "lumatrove/system/version.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"

namespace lumatrove::cli {

namespace {

// A missing key and a value that is not a string both give an empty string, which format_banner
// later prints as "unknown".
std::string text_member(const Row& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// Version and build commit of this build, without asking a version-control tool.
std::pair<std::string, std::string> build_identity() {
  // Both values come from one build_info call, so the banner and the venv hash describe the same
  // build.
  const Row build = lumatrove::build_info(false);
  return {text_member(build, "app_version"), text_member(build, "build_commit")};
}

// The three venv subcommands all go through here, so the hash that write-marker records is
// computed the same way as the one venv-status checks. Version and commit are inputs as well as
// the --requirements value.
std::string expected_hash(const ParsedArgs& args) {
  const auto [version, commit] = build_identity();
  return launcher::requirements_hash(args.text("requirements").value_or(""), version, commit);
}

}  // namespace

std::string beta_health_url(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port) + "/status";
}

// Polls status_url until it answers 200, then opens open_url once and returns true; returns false
// when time runs out. With instant probes, a timeout of 1.0 and an interval of 0.4, it probes at
// 0, 0.4, 0.8 and 1.2 and gives up after the last.
bool wait_for_health(const std::string& status_url, const std::string& open_url,
                     const WaitSeams& seams, double timeout, double interval) {
  const auto get = seams.http_get ? seams.http_get : [](const std::string& url) {
    return launcher::http_get_status(url);
  };
  // A monotonic clock keeps the deadline in place when the wall clock is changed during the wait.
  const auto clock = seams.clock ? seams.clock : util::monotonic_now;
  const auto sleeper = seams.sleeper ? seams.sleeper : [](double secs) {
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  };
  const double deadline = clock() + timeout;
  while (true) {
    if (get(status_url) == 200) {
      // The page opens with the key its first load trades for the page's cookie.
      if (seams.opener) seams.opener(server::with_page_key(open_url, seams.data_dir));
      return true;
    }
    // Checked after the probe, so even a zero timeout gets one attempt.
    if (clock() >= deadline) return false;
    sleeper(interval);
  }
}

// The text ends with the closing rule and no newline; the caller adds it.
std::string format_banner(const std::string& app_version, const std::string& build_commit,
                          const std::string& url, const std::string& data_dir,
                          const std::string& log_path, bool vision_enabled) {
  const std::string rule(66, '=');
  return rule + "\n  Lumatrove " + (app_version.empty() ? "unknown" : app_version) + " (commit " +
         (build_commit.empty() ? "unknown" : build_commit) + ")\n  Local URL:   " + url +
         "\n  Data dir:    " + data_dir + "\n  Log file:    " + log_path + "\n  Vision:      " +
         (vision_enabled ? "enabled" : "disabled (default; no model download)") +
         "\n  To stop:     press Control-C in this window.\n" + rule;
}

// Blocks for as long as the server runs. Returns 1 only when choosing a port throws, which happens
// before the watcher starts or the data folder is created.
int beta_run_launch(const std::string& host, int port,
                    const std::optional<std::filesystem::path>& data_dir, std::ostream& out,
                    const BetaRunSeams& seams) {
  const std::filesystem::path dir = data_dir.value_or(launcher::default_data_dir());
  int chosen = 0;
  try {
    chosen = launcher::choose_port(
        host, port,
        seams.port_probe ? seams.port_probe : launcher::PortProbe(util::port_available));
  } catch (const std::exception& e) {
    out << "lumatrove: " << e.what() << '\n';
    return 1;
  }
  if (chosen != port) {
    out << "lumatrove: port " << port << " is in use; using " << chosen << " instead.\n";
  }
  const std::string url = launcher::app_url(host, chosen);
  const std::string log_path = launcher::log_path_for(dir).string();
  const auto [version, commit] = build_identity();
  out << format_banner(version, commit, url, dir.string(), log_path, false) << '\n';
  // Serving blocks below, so buffered text might otherwise stay unseen until the server stops.
  out.flush();

  WaitSeams wait;
  // The directory is captured by value because the callback is copied into the watcher, which may
  // outlive this call.
  wait.opener = seams.opener ? seams.opener : launcher::UrlCallback([dir](const std::string& url) {
    launcher::WindowSeams window;
    window.data_dir = dir;
    launcher::open_window(url, window);
  });
  wait.data_dir = dir;
  // Set here because the fallback inside wait_for_health does not pass the data directory to the
  // probe.
  wait.http_get = seams.http_get ? seams.http_get : [dir](const std::string& url) {
    return launcher::http_get_status(url, 1.0, dir);
  };
  const std::string status_url = beta_health_url(host, chosen);
  const double timeout = seams.health_timeout;
  // Once serving is over the watcher writes nothing more: `out` may be gone by then.
  struct Output {
    // Guards the pointer below and is held during the write, so the stream cannot be withdrawn
    // halfway through a message.
    std::mutex mu;
    std::ostream* out;
  };
  // Shared ownership keeps the mutex and pointer valid for a watcher still polling after this
  // function returns.
  auto shared = std::make_shared<Output>();
  shared->out = &out;
  auto watcher = [wait, status_url, url, timeout, log_path, shared] {
    try {
      // The wait runs without the lock; holding it would make shutdown wait for up to the whole
      // timeout.
      if (wait_for_health(status_url, url, wait, timeout)) return;
      std::lock_guard lock(shared->mu);
      if (!shared->out) return;
      *shared->out << "lumatrove: server did not become ready within " << static_cast<long>(timeout)
                   << "s; see the log at " << log_path << '\n';
      shared->out->flush();
    } catch (...) {
      // An exception escaping a thread's function would end the process, so a failed probe or
      // opener is only logged and the server keeps running.
      util::log_swallowed_failure(logging::get_logger("launch"), "beta launch: readiness watcher");
    }
  };
  // Must come before serving, which does not return until the server stops.
  if (seams.spawn) {
    seams.spawn(watcher);
  } else {
    launcher::default_spawn(watcher);
  }

  server::ServeOptions options;
  options.host = host;
  // The chosen port, not the requested one, so the server listens where the banner and the probe
  // point.
  options.port = chosen;
  options.db_path = launcher::db_path_for(dir).string();
  options.data_dir = dir;
  // The server creates a missing catalog; its folder must exist for that.
  std::error_code made;
  // The error_code overload does not throw on failure, so serving is attempted either way.
  std::filesystem::create_directories(dir, made);
  options.enable_vision = false;
  const launcher::ServeFn serve =
      seams.serve_fn ? seams.serve_fn : launcher::ServeFn(server::serve);
  server::ServeSeams serve_seams;
  serve_seams.out = &out;
  // A destructor clears the stream even when serving throws.
  struct Over {
    std::shared_ptr<Output> shared;
    ~Over() {
      std::lock_guard lock(shared->mu);
      shared->out = nullptr;
    }
  } over{shared};
  serve(options, serve_seams);
  return 0;
}

Parser build_beta_parser() {
  Parser parser(kBetaProgram, kBetaDescription);
  // Optional, so that a bare call parses and beta_main can treat it as "run".
  parser.add_subcommands("command", /*required=*/false);
  Parser& run = parser.add_subcommand("run", "Launch the local server and open the UI.");
  run.add_option("--host").default_value(std::string(launcher::kDefaultHost));
  run.add_option("--port")
      .type(ValueType::kInteger)
      .default_value(static_cast<std::int64_t>(launcher::kDefaultPort));
  run.add_option("--data-dir");
  Parser& status =
      parser.add_subcommand("venv-status", "Print 'valid' or 'needs-provision' for a venv.");
  status.add_option("--venv").required();
  status.add_option("--requirements").required();
  Parser& hash = parser.add_subcommand("requirements-hash", "Print the expected venv hash.");
  hash.add_option("--requirements").required();
  Parser& marker = parser.add_subcommand("write-marker", "Record the provisioned venv hash.");
  marker.add_option("--venv").required();
  marker.add_option("--requirements").required();
  return parser;
}

// Parser exits are returned unchanged; otherwise the result is 0, 1 for a failed marker write or
// launch, or 2 for an unhandled command.
int beta_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              const BetaRunSeams& seams) {
  const Parser parser = build_beta_parser();
  Parser::Result parsed = parser.parse(args, out, err);
  if (parsed.exit_code) return *parsed.exit_code;
  const ParsedArgs& a = parsed.args;
  const std::string command = a.text("command").value_or("run");
  if (command == "requirements-hash") {
    out << expected_hash(a) << '\n';
    return 0;
  }
  if (command == "venv-status") {
    // The parser requires both options, so the venv value is present when dereferenced.
    out << launcher::venv_status(*a.text("venv"), expected_hash(a)) << '\n';
    return 0;
  }
  if (command == "write-marker") {
    std::string error;
    if (!launcher::write_marker(*a.text("venv"), expected_hash(a), std::nullopt, &error)) {
      err << kBetaProgram << " write-marker: could not write the provision marker: " << error
          << '\n';
      return 1;
    }
    return 0;
  }
  if (command != "run") return 2;
  // With no subcommand, the options of "run" may be absent from the parsed arguments, so each is
  // tested with has() before it is read.
  const std::string host =
      a.has("host") ? a.text("host").value_or(launcher::kDefaultHost) : launcher::kDefaultHost;
  const int port = a.has("port")
                       ? static_cast<int>(a.integer("port").value_or(launcher::kDefaultPort))
                       : launcher::kDefaultPort;
  // Left empty without --data-dir, which makes beta_run_launch use the launcher's default
  // directory.
  std::optional<std::filesystem::path> data_dir;
  if (a.has("data_dir")) {
    if (auto text = a.text("data_dir")) data_dir = *text;
  }
  return beta_run_launch(host, port, data_dir, out, seams);
}

}  // namespace lumatrove::cli
