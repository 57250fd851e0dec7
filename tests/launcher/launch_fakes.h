// A scripted world for run_launch: ports, loopback answers, clock, serving and the page opener.
#pragma once

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lumatrove/launcher/launch.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::testing {

// A file that passes the catalog check: the SQLite header and a little more.
inline std::string sqlite_bytes() {
  // The 15 characters and the NUL form the 16-byte magic string, and 84 more bytes fill the
  // 100-byte SQLite header. The NUL is added separately because a string built from a literal ends
  // at the first NUL. This is no database that SQLite could query.
  return std::string("SQLite format 3") + std::string(1, '\0') + std::string(84, 'x');
}

// Tests set the script members, call run() and then read what was recorded. The seams capture this
// object by pointer, so it must outlive the launch, and changes made after seams() still take
// effect.
class LaunchWorld {
 public:
  LaunchWorld() {
    page = dir.write("ui/index.html", "<html></html>");
    catalog = dir.write("catalog.db", sqlite_bytes()).string();
    options.db = catalog;
    options.data_dir = dir / "data";
  }

  // Answers of the loopback routes, by address ("http://127.0.0.1:8765/health").
  std::map<std::string, Json> answers;
  // A hook that may replace the answer of a GET (clock-dependent answers).
  std::function<std::optional<Json>(const std::string&)> get_hook;
  std::set<int> busy_ports;
  // With every process reported dead, a lock left by an earlier holder looks stale unless a test
  // replaces this.
  std::function<bool(long, std::optional<std::int64_t>)> pid_alive = [](long, auto) {
    return false;
  };
  bool vision_components = false;
  bool fts5 = true;
  // Serving: runs the watcher (as the server would while it serves), then ends or throws.
  std::function<void()> serve_failure;

  TempDir dir;
  std::filesystem::path page;
  std::string catalog;
  launcher::LaunchOptions options;

  // Seconds on the fake clock, moved only by the sleeper, so waits and timeouts pass without real
  // time going by.
  double now = 1000.0;
  int sleeps = 0;
  std::vector<std::string> gets;
  std::vector<int> probed_ports;
  std::vector<std::string> opened;
  std::vector<std::string> notices;
  std::vector<std::string> reused_urls;
  int interrupts = 0;
  std::optional<server::ServeOptions> served;
  bool watcher_ran = false;
  std::ostringstream out;

  // extra is merged at the top level only: a "vision" member in it replaces the whole vision
  // object, not single fields.
  void ready_health(int port, Json extra = Json::object()) {
    Json doc = {{"app", "lumatrove"},
                {"status", "ready"},
                {"server_ready", true},
                {"vision", {{"state", "disabled"}, {"disabled_reason", "off for the test"}}},
                {"capabilities", {{"heic_previews", true}, {"ocr", false}}}};
    for (auto& [key, value] : extra.items()) doc[key] = value;
    answers[url(port, "/health")] = doc;
  }
  // Scripts the answers alone; the port still counts as free until the test also adds it to
  // busy_ports.
  void copy_serving(int port, const std::string& db_path) {
    answers[url(port, "/health")] = {{"app", "lumatrove"}, {"status", "ready"}};
    answers[url(port, "/status")] = {{"app_version", "1.0"}, {"db_path", db_path}};
  }
  static std::string url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  launcher::LaunchSeams seams() {
    launcher::LaunchSeams s;
    s.serve_fn = [this](const server::ServeOptions& o, const server::ServeSeams&) {
      served = o;
      if (watcher) {
        watcher_ran = true;
        // Taken out and cleared before it runs, so a body that spawns another can store it without
        // destroying the function being executed.
        auto body = std::move(watcher);
        watcher = nullptr;
        body();
      }
      if (serve_failure) serve_failure();
    };
    s.opener = [this](const std::string& u) { opened.push_back(u); };
    s.http_get = [this](const std::string& u) -> std::optional<Json> {
      gets.push_back(u);
      if (get_hook) {
        // A hook that returns nothing falls through to answers, so it cannot silence an address
        // listed there.
        if (auto hooked = get_hook(u)) return hooked;
      }
      const auto it = answers.find(u);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
    s.port_free = [this](const std::string&, int port) {
      probed_ports.push_back(port);
      return busy_ports.count(port) == 0;
    };
    s.pid_alive = [this](long pid, std::optional<std::int64_t> at) { return pid_alive(pid, at); };
    s.find_spec = [this](const std::string&) { return vision_components; };
    s.model_cached_fn = [] { return false; };
    s.fts5_fn = [this] { return fts5; };
    // No thread is started: the body waits here until serve_fn runs it on the caller's thread,
    // which keeps the order of events fixed. A second spawn before that replaces the first.
    s.spawn = [this](std::function<void()> body) { watcher = std::move(body); };
    s.interrupt = [this] { ++interrupts; };
    s.notifier = [this](const std::string& m) { notices.push_back(m); };
    s.sleeper = [this](double secs) {
      ++sleeps;
      now += secs;
    };
    s.clock = [this] { return now; };
    s.wall_clock = [] { return std::int64_t{1700000000}; };
    s.out = &out;
    s.page_file = page;
    // Handlers are process-wide and would stay in place for the test runner.
    s.install_signal_handlers = false;
    return s;
  }

  int run() { return launcher::run_launch(options, seams()); }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // Compares whole lines, so a message with anything before or after it does not match.
  bool printed(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::function<void()> watcher;
};

}  // namespace lumatrove::testing
