// The window shell: backend hand-over, window, quit bookkeeping and the page's stopping notice.
#include "lumatrove/launcher/shell.h"
#include "lumatrove/server/access.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>

#include "lumatrove/launcher/notices.h"
#include "lumatrove/launcher/shell_cocoa.h"
#include "lumatrove/launcher/shell_windows.h"
#include "lumatrove/server/http.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/html.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/queue.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::launcher {

namespace {

using Clock = std::chrono::steady_clock;
// The longest single wait in the loops that read the ready queue or wait on the backend. Between
// waits they look at their deadline or stop request, so either is noticed roughly 250 ms late at
// most.
constexpr auto kQueueWait = std::chrono::milliseconds(250);
// Shorter than the script's own 5 s time-out on purpose of order: after 1.5 s the quit moves on to
// the server's stop even if the page has not answered yet.
constexpr auto kStoppingPageWait = std::chrono::milliseconds(1500);
constexpr double kStoppingScriptTimeout = 5.0;
// Marks "no exit code yet" inside a plain atomic int. ShellState::code() turns it into an empty
// optional, so INT_MIN itself cannot be reported as a code.
constexpr int kNoCode = INT_MIN;

logging::Logger shell_log() {
  return logging::get_logger("shell");
}

// Fractions of a millisecond are cut off, not rounded: 1.5 gives 1500 ms and 0.0004 gives 0 ms.
std::chrono::milliseconds millis(double secs) {
  return std::chrono::milliseconds(static_cast<long long>(secs * 1000.0));
}

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

// A call into the window, the layer or the page whose failure must never stop the shell.
template <class F>
void guarded(std::string_view where, F&& call) noexcept {
  try {
    call();
  } catch (...) {
    util::log_swallowed_failure(shell_log(), where);
  }
}

// Leaves exactly one slash at the end, so "health" or "status" can be appended directly. "a//"
// becomes "a/", and an empty text becomes "/".
std::string with_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

// "quit: busy=... asked=... answer=...", the way the quit decision is logged.
void log_quit(bool busy, bool asked, std::optional<bool> answer) {
  shell_log().info(std::string("quit: busy=") + py_bool(busy) + " asked=" + py_bool(asked) +
                   " answer=" + (answer ? py_bool(*answer) : "None"));
}

// What the backend hands to the window side: an address, or a ("reused" | "waiting", text) pair.
struct ReadyItem {
  // An address ends the wait for good, a waiting text opens the window on the waiting page first,
  // and reused ends this shell without a window.
  enum class Kind { address, reused, waiting };
  Kind kind;
  std::string text;
};

// Everything the shell's threads share. The flags are atomics; the base address and the notices
// sit behind the one lock.
struct ShellState {
  window::Toolkit* toolkit = nullptr;
  std::optional<ShellLayer> layer;
  HttpGet http_get;
  HttpPost http_post;
  double join_timeout = kJoinTimeout;
  std::function<void(int)> leave;

  // An empty optional in the queue is the backend's end marker. It differs from a get_for that
  // timed out, which returns no item at all, so readers must test both levels.
  util::BoundedQueue<std::optional<ReadyItem>> ready;
  // The threads, all started on the shell's own thread. The backend (the whole server) is left to
  // end by itself where the shell returns before it; the watchers stop with the shell.
  util::Thread backend;
  util::Thread backend_watch;
  util::Thread await_ready;
  // Written by the backend thread before it queues its end marker, so a reader that has seen the
  // marker also finds the code.
  std::atomic<int> exit_code{kNoCode};
  // Set by the shell's thread before the platform layer is installed and before the two watcher
  // threads start, which is why they use it without the lock.
  std::shared_ptr<window::Window> window;

  // Set once a quit is decided. The backend watcher then leaves the window to the quit under way
  // instead of treating the server's end as a stop by itself.
  std::atomic<bool> approved{false};
  std::atomic<bool> vetoed{false};
  // While set, a closing event is not turned into hiding the window, even for a layer whose close
  // button only hides it.
  std::atomic<bool> terminating{false};
  // Set before the watcher closes the window, so on_closing lets that close through without a
  // question.
  std::atomic<bool> backend_exited{false};
  // Keeps the outcome of the busy check for later steps, which choose between the two stopping
  // messages without asking the server again.
  std::atomic<bool> busy_at_quit{false};
  // Together with close_done this splits one close into two events: the first is refused while the
  // quit thread works, and the one that thread raises at the end is let through.
  std::atomic<bool> closing_later{false};
  std::atomic<bool> close_done{false};

  std::mutex mu;
  std::optional<std::string> handed_url;  // the first address handed over
  std::vector<std::string> notices;
  std::string base_url;
  std::function<void()> quit_action;  // the page bridge's quit
  std::vector<util::Thread> quit_threads;

  std::string base() {
    std::lock_guard lock(mu);
    return base_url;
  }
  void set_base(const std::string& url) {
    std::lock_guard lock(mu);
    // The page's own address, its first-load key and place in the page aside.
    base_url = with_slash(url.substr(0, url.find_first_of("?#")));
  }
  bool handed() {
    std::lock_guard lock(mu);
    return handed_url.has_value();
  }
  std::optional<int> code() const {
    const int value = exit_code.load();
    if (value == kNoCode) return std::nullopt;
    return value;
  }

  // --- the backend's seams ---
  void hand_off(const std::string& url) {
    {
      // Test and store happen under one lock, so of two callers just one queues an address. The
      // put comes after the lock is released, so a slow queue cannot hold up other users of the
      // state.
      std::lock_guard lock(mu);
      if (handed_url) return;
      handed_url = url;
    }
    ready.put(ReadyItem{ReadyItem::Kind::address, url});
  }
  // Once an address has been handed over, waiting and reused texts seen here are dropped: the
  // window side needs nothing but the page then.
  void pair(ReadyItem::Kind kind, const std::string& text) {
    if (!handed()) ready.put(ReadyItem{kind, text});
  }
  void notice(const std::string& message) {
    std::lock_guard lock(mu);
    notices.push_back(message);
  }
  std::optional<std::string> last_notice() {
    std::lock_guard lock(mu);
    if (notices.empty()) return std::nullopt;
    return notices.back();
  }

  // Called once the shell returns: the watchers stop, a quit thread is given the join time-out
  // to finish, and a backend still serving (it was asked to stop, or never handed an address) is
  // left to end by itself.
  void end_threads() noexcept {
    // The watchers go first because backend_watch waits on the backend thread object, which is
    // joined or let go further down.
    backend_watch = util::Thread();
    await_ready = util::Thread();
    std::vector<util::Thread> quits;
    {
      std::lock_guard lock(mu);
      // The threads are moved out so that they are joined without the lock. A quit thread calls
      // base(), which takes the same lock, and would otherwise be stuck until the time-out.
      quits.swap(quit_threads);
    }
    for (util::Thread& quit : quits) {
      // The time-out applies to each thread in turn: with the default 15 s, two stuck quit threads
      // can hold the return for 30 s.
      quit.join_within(millis(join_timeout));
    }
    quits.clear();
    // Joined or left in place: a quit thread left to end may still be looking at it.
    if (backend.alive()) {
      // The backend's lambda holds the state through a shared pointer, so the queue, flags and
      // notices it still uses outlive run_shell.
      backend.leave_to_end();
    } else {
      backend.join();
    }
  }

  // --- quitting ---
  void shutdown_backend() {
    // The stop takes two requests: /health gives the running server's instance token, and
    // /shutdown is posted with it. Without an address, an object answer or a token the post is
    // skipped, but the wait at the end still happens.
    const std::string url = base();
    if (!url.empty()) {
      guarded("quit: asking the server to stop", [&] {
        const auto health = http_get(url + "health");
        if (!health || !health->is_object()) return;
        const auto it = health->find("instance");
        if (it == health->end() || it->is_null()) return;
        // A token that is not text is sent in its JSON spelling, so the number 42 goes out as
        // "42".
        const std::string token = it->is_string() ? it->get<std::string>() : it->dump();
        if (token.empty()) return;
        Json body = Json::object();
        body["token"] = token;
        const auto answer = http_post(url + "shutdown", body);
        shell_log().info(std::string("quit: shutdown requested (") +
                         (answer ? "accepted" : "no answer") + ")");
      });
    }
    // The wait is bounded and does not depend on the server's answer; a backend that ends sooner
    // ends the wait sooner.
    backend.wait_for(millis(join_timeout));
  }

  // Decides the quit without stopping anything. An idle app is approved without a question; a busy
  // one asks through the layer's confirm_quit or else the toolkit. It blocks the calling thread
  // for the status requests and the dialog.
  bool decide_quit() {
    bool busy = false;
    const std::string url = base();
    if (!url.empty()) {
      try {
        busy = work_running(url, http_get);
      } catch (...) {
        util::log_swallowed_failure(shell_log(), "quit: asking whether work runs",
                                    "quitting without asking");
        busy = false;
      }
    }
    busy_at_quit = busy;
    std::optional<bool> answer;
    if (busy) {
      answer = true;  // a question that cannot be asked never traps the user in the app
      guarded("quit: asking for confirmation", [&] {
        answer = layer && layer->confirm_quit ? layer->confirm_quit(kQuitTitle, kQuitMessage)
                                              : toolkit->confirm(kQuitTitle, kQuitMessage);
      });
    }
    log_quit(busy, busy, answer);
    // Dereferencing is valid because the answer was set to true before the question whenever busy
    // is true. It becomes false only by a dialog that really returned false.
    if (busy && !*answer) {
      vetoed = true;
      return false;
    }
    approved = true;
    return true;
  }

  // The synchronous quit: the caller waits for the question and then for the server's stop, so the
  // window's thread stands still if it is the caller.
  bool quit_path() {
    const bool quit = decide_quit();
    if (quit) shutdown_backend();
    return quit;
  }

  // Runs the page's stopping notice on a thread of its own: the toolkit's script call waits for
  // the page's answer, which only the window's thread delivers, so it never runs there.
  void show_stopping(const std::string& message) {
    // Dumping the message as JSON gives a quoted, escaped script literal, so quotes in it cannot
    // end the string early. A page without ltShowStopping, such as the waiting page, answers
    // 'no-ui' instead of raising an error.
    const std::string script =
        "window.ltShowStopping ? ltShowStopping(" + Json(message).dump() + ") : 'no-ui'";
    // The thread gets its own share of the window, since it may still be waiting for the script
    // after this function has returned.
    auto win = window;
    try {
      util::Thread thread("lt-stopping-page", [win, script](std::stop_token) {
        guarded("quit: the stopping page", [&] {
          if (win) win->evaluate_script(script, kStoppingScriptTimeout);
        });
      });
      // The script's own time-out ends a page that does not answer; the quit goes on meanwhile.
      thread.join_within(kStoppingPageWait);
    } catch (...) {
      util::log_swallowed_failure(shell_log(), "quit: starting the stopping page");
    }
  }
};

using State = std::shared_ptr<ShellState>;

// Runs the body on a thread that end_threads later joins. If the thread cannot be started, the
// body runs on the caller's thread, so the quit happens later rather than not at all.
void start_quit_thread(const State& s, std::function<void()> body) {
  try {
    std::lock_guard lock(s->mu);
    // Room is made before the thread starts. A failed allocation then leaves no running thread
    // behind, and the fallback cannot run the body a second time.
    s->quit_threads.reserve(s->quit_threads.size() + 1);
    s->quit_threads.emplace_back("lt-quit", [body](std::stop_token) { guarded("quit", body); });
  } catch (...) {
    util::log_swallowed_failure(shell_log(), "quit: starting its thread", "quitting here",
                                logging::Level::WARNING);
    // The lock was already released when the try block was left. This matters because the body
    // reads the base address under the same lock.
    body();
  }
}

// The deferred quit once it is decided: the stopping page, the server's stop, then the end of
// the process or the layer's completion of the quit.
void go(const State& s, const std::string& message) {
  // Must be set before the server is asked to stop, or the backend watcher would take the stop for
  // an unexpected one and close the window itself.
  s->approved = true;
  start_quit_thread(s, [s, message] {
    s->show_stopping(message);
    s->shutdown_backend();
    // `leave` wins over the layer's completion. Either comes after the server's stop was requested
    // and waited for, since the process may end here.
    if (s->leave) {
      s->leave(0);
    } else if (s->layer && s->layer->finish_terminate) {
      guarded("quit: completing the deferred quit", [&] { s->layer->finish_terminate(); });
    }
  });
}

// The layer's members choose the route. Without finish_terminate the quit is settled before
// returning; with an asynchronous question and a cancel call the answer arrives in a callback;
// otherwise the question blocks and just the stop is deferred. The layer must exist, which holds
// because only its own install receives this function.
TerminateReply on_terminate(const State& s) {
  s->terminating = true;
  const ShellLayer& layer = *s->layer;
  if (!layer.finish_terminate) {
    const bool quit = s->quit_path();
    if (!quit) {
      // After a refusal the flags go back, so the next closing event is judged as an ordinary
      // close again and not as part of a quit.
      s->terminating = false;
      s->vetoed = false;
    }
    return quit ? TerminateReply::now : TerminateReply::cancel;
  }
  if (layer.confirm_quit_async && layer.cancel_terminate) {
    // The busy check is repeated here instead of calling decide_quit, because that one would ask
    // its question synchronously.
    bool busy = false;
    const std::string url = s->base();
    if (!url.empty()) {
      try {
        busy = work_running(url, s->http_get);
      } catch (...) {
        util::log_swallowed_failure(shell_log(), "quit: asking whether work runs",
                                    "quitting without asking");
        busy = false;
      }
    }
    s->busy_at_quit = busy;
    if (!busy) {
      log_quit(false, false, std::nullopt);
      go(s, kStoppingIdle);
      return TerminateReply::later;
    }
    // The caller is told "later" and the callback settles it: yes starts the quit thread, no calls
    // cancel_terminate. The callback holds the state itself, so it may arrive after this function
    // returned.
    layer.confirm_quit_async(kQuitTitle, kQuitMessage, [s](bool answer) {
      log_quit(true, true, answer);
      if (answer) {
        go(s, kStoppingBusy);
      } else {
        s->terminating = false;
        s->vetoed = false;
        guarded("quit: cancelling the deferred quit", [&] { s->layer->cancel_terminate(); });
      }
    });
    return TerminateReply::later;
  }
  if (!s->decide_quit()) {
    s->terminating = false;
    s->vetoed = false;
    return TerminateReply::cancel;
  }
  go(s, s->busy_at_quit ? kStoppingBusy : kStoppingIdle);
  return TerminateReply::later;
}

// The two steps are guarded separately, so a window that fails to show does not keep the layer
// from its own restore.
void on_reopen(const State& s) {
  guarded("reopen: showing the window", [&] { s->window->show(); });
  if (s->layer && s->layer->show_window) {
    guarded("reopen: the layer's restore", [&] { s->layer->show_window(); });
  }
}

// The window's closing event; false keeps the window.
bool on_closing(const State& s) {
  // The server is already gone, so there is nothing to ask or stop.
  if (s->backend_exited) return true;
  const bool quit_under_way = s->terminating || s->approved;
  if (s->layer && !s->layer->close_quits_app && !quit_under_way) {
    guarded("close: hiding the window", [&] { s->window->hide(); });
    return false;
  }
  if (s->layer && s->layer->close_quits_app) {
    // The order of these tests carries the two-step close. The first event passes both, asks,
    // starts the thread and is refused; repeated clicks stop at closing_later; the thread's own
    // close finds close_done and goes through.
    if (s->close_done) return true;
    if (s->closing_later) return false;
    if (!s->decide_quit()) return false;
    s->closing_later = true;
    start_quit_thread(s, [s] {
      s->show_stopping(s->busy_at_quit ? kStoppingBusy : kStoppingIdle);
      s->shutdown_backend();
      // Must come before the close call, whose closing event would otherwise be refused by
      // closing_later and leave the window open.
      s->close_done = true;
      guarded("close: closing the window", [&] { s->window->close(); });
    });
    return false;
  }
  // Without a layer there is no deferred route, so the closing event itself waits for the question
  // and the server's stop.
  return s->quit_path();
}

// Shows the newest notice the launch left, or a text naming the code. A backend that has not ended
// yet, as after the time-out, counts as kExitError.
int startup_failed(const State& s, const UrlCallback& notifier) {
  const int code = s->code().value_or(kExitError);
  const std::string message =
      s->last_notice().value_or("The log has the reason (exit code " + std::to_string(code) + ").");
  guarded("startup notice", [&] { notifier(message); });
  return code;
}

}  // namespace

std::string webview2_missing_message() {
  return std::string(
             "Lumatrove needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
             "computer. Install it from Microsoft (") +
         kWebview2DownloadUrl +
         ") or run the Lumatrove installer again, then start Lumatrove. Lumatrove does not "
         "download anything itself.";
}

std::string crash_message(const std::string& logs_dir) {
  return "Lumatrove ran into a problem and had to close. Your catalog is safe: everything "
         "finished before the stop is kept. Open Lumatrove again to continue. If this happens "
         "again, use Create Support Report\u2026 in the Scan area to send the details; the log is "
         "in " +
         logs_dir + ".";
}

std::string waiting_page(const std::string& message) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Lumatrove</title>"
         "<meta name=\"color-scheme\" content=\"light dark\"><style>"
         "html,body{height:100%;margin:0}"
         "body{display:flex;align-items:center;justify-content:center;min-height:100vh;"
         "font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif;"
         "background:#f6f5f2;color:#1d1d1f}"
         "main{max-width:34em;padding:24px}"
         "h1{font-size:22px;font-weight:600;margin:0 0 8px}"
         "p{margin:0;color:#5b5b60}"
         "@media (prefers-color-scheme: dark){body{background:#1c1c1e;color:#f2f2f4}"
         "p{color:#a1a1a8}}"
         "</style></head><body><main role=\"status\" aria-live=\"polite\"><h1>" +
         util::html_escape(kWaitingTitle) + "</h1><p>" + util::html_escape(message) +
         "</p></main></body></html>\n";
}

std::optional<ShellLayer> platform_layer() {
  try {
#if defined(_WIN32)
    return make_windows_layer();
#elif defined(__APPLE__)
    return make_cocoa_layer();
#else
    return std::nullopt;
#endif
  } catch (...) {
    util::log_swallowed_failure(shell_log(), "building the platform layer", "no layer");
    return std::nullopt;
  }
}

bool work_running(const std::string& base_url, const HttpGet& http_get) {
  try {
    // A running scan answers at once: "Running" is lower-cased, matches, and the second request is
    // not made. Any other outcome, a missing answer included, goes on to the preview.
    if (const auto status = http_get(base_url + "status"); status && status->is_object()) {
      const auto it = status->find("state");
      if (it != status->end() && it->is_string() &&
          util::to_lower(it->get<std::string>()) == "running") {
        return true;
      }
    }
    if (const auto preview = http_get(base_url + "enrichment/preview/status");
        preview && preview->is_object()) {
      const auto it = preview->find("running");
      return it != preview->end() && server::truth_value(*it);
    }
  } catch (...) {
    // A failed check counts as idle, so it leads to a quit without a question and not to an app
    // that cannot be closed.
    util::log_swallowed_failure(shell_log(), "quit: asking whether work runs", "counted as idle");
  }
  return false;
}

int run_shell(const std::vector<std::string>& argv, const ShellSeams& seams) {
  try {
    // Shared, because the backend, quit threads and window callbacks each hold the state and some
    // may outlast this call.
    auto s = std::make_shared<ShellState>();
    // Its destructor runs on every way out of the block, early returns and exceptions included, so
    // no return below has to end the threads itself.
    struct EndThreads {
      State s;
      ~EndThreads() { s->end_threads(); }
    } end_threads{s};
    s->toolkit = seams.toolkit;
    s->layer =
        seams.layer ? seams.layer : (seams.platform_default ? platform_layer() : std::nullopt);
    s->http_get = seams.http_get
                      ? seams.http_get
                      : HttpGet([](const std::string& url) { return http_get_json(url, 2.0); });
    s->http_post =
        seams.http_post ? seams.http_post : HttpPost([](const std::string& url, const Json& body) {
          return http_post_json(url, body, 5.0);
        });
    s->join_timeout = seams.join_timeout;
    s->leave = seams.leave;
    const std::optional<ShellLayer>& layer = s->layer;

    // 1. The notifiers.
    UrlCallback notifier = seams.notifier;
    if (!notifier) {
      // The layer's alert is copied into the notifier, which therefore does not depend on the
      // layer object.
      if (layer && layer->alert_error) {
        notifier = [alert = layer->alert_error](const std::string& m) { alert(kStartupTitle, m); };
      } else {
        notifier = [](const std::string& m) {
          notify_user(m, "Lumatrove", current_platform(), {}, true);
        };
      }
    }
    UrlCallback crash_notifier = seams.crash_notifier;
    if (!crash_notifier) {
      if (layer && layer->alert_error) {
        crash_notifier = [alert = layer->alert_error](const std::string& m) {
          alert(kCrashTitle, m);
        };
      } else {
        crash_notifier = [](const std::string& m) {
          notify_user(m, kCrashTitle, current_platform(), {}, true);
        };
      }
    }

    // 2. A web renderer, 3. one copy per data folder.
    if (layer && layer->runtime_available) {
      // Starts as true so that a check which throws does not block the start; only a clear "no"
      // ends the launch, before any backend thread exists.
      bool available = true;
      guarded("checking the web renderer", [&] { available = layer->runtime_available(); });
      if (!available) {
        guarded("runtime notice", [&] { notifier(webview2_missing_message()); });
        return kExitNoRenderer;
      }
    }
    if (layer && layer->claim_single_instance) {
      std::string key;
      try {
        key = paths::app_support_dir().string();
      } catch (...) {
        util::log_swallowed_failure(shell_log(), "single instance: the data folder", "no claim");
      }
      // An empty key means the data folder could not be found, and the launch goes on without a
      // claim. A refused claim ends this copy quietly with kExitOk.
      if (!key.empty() && !layer->claim_single_instance(key)) return kExitOk;
    }

    // 4. The backend.
    const auto entry_main = seams.entry_main ? seams.entry_main : app_main;
    const auto launch_fn = seams.run_launch ? seams.run_launch : run_launch;
    const auto setup_fn = seams.run_setup ? seams.run_setup : run_setup_server;
    AppMainSeams app;
    app.run_launch_fn = [s, launch_fn](const LaunchOptions& options) {
      LaunchSeams ls;
      // The launch's "open" step queues the address for the window in place of the default opener.
      ls.opener = [s](const std::string& url) { s->hand_off(url); };
      ls.install_signal_handlers = false;
      // Notices are only collected here, on the backend thread; startup_failed shows the last one
      // if no page comes.
      ls.notifier = [s](const std::string& m) { s->notice(m); };
      ls.waiting = [s](const std::string& m) { s->pair(ReadyItem::Kind::waiting, m); };
      ls.reused = [s](const std::string& url) { s->pair(ReadyItem::Kind::reused, url); };
      return launch_fn(options, ls);
    };
    app.run_setup_fn = [s, setup_fn](const AppOptions& options, const StartDecision& decision) {
      SetupSeams ss;
      ss.opener = [s](const std::string& url) { s->hand_off(url); };
      return setup_fn(options, decision, ss);
    };
    // The arguments are captured by value, since the backend may still run after run_shell has
    // returned.
    s->backend = util::Thread("lt-backend", [s, entry_main, app, argv](std::stop_token) {
      int code = kExitError;
      try {
        code = entry_main(argv, app);
      } catch (...) {
        util::log_swallowed_failure(shell_log(), "backend", "exit code 1", logging::Level::ERROR);
      }
      // The code is stored before the end marker is queued, so the shell's thread never sees the
      // end without its code.
      s->exit_code = code;
      s->ready.put(std::nullopt);
    });

    // 5. The backend's first answer.
    const auto deadline = Clock::now() + millis(seams.ready_timeout);
    std::optional<std::string> page_url;
    std::optional<std::string> waiting_message;
    // The loop ends on an address, a waiting text, the backend's end or the deadline. In the last
    // two cases both texts stay empty, which the next step treats as a failed start.
    while (Clock::now() < deadline && !page_url && !waiting_message) {
      auto item = s->ready.get_for(kQueueWait);
      if (!item) continue;
      if (!*item) break;  // the backend ended
      const ReadyItem& ready = **item;
      if (ready.kind == ReadyItem::Kind::reused) {
        if (layer && layer->activate_running_instance) {
          guarded("bringing the running copy forward", [&] { layer->activate_running_instance(); });
        }
        // Gives the backend time to finish and report its own code; if it has none by then, the
        // reuse counts as a success.
        s->backend.wait_for(millis(seams.join_timeout));
        return s->code().value_or(kExitOk);
      }
      if (ready.kind == ReadyItem::Kind::waiting) {
        waiting_message = ready.text;
      } else {
        page_url = ready.text;
      }
    }
    // 6.
    if (!page_url && !waiting_message) return startup_failed(s, notifier);
    // 7.
    if (page_url) s->set_base(*page_url);

    // 8. The page's storage.
    fs::path storage;
    if (seams.storage_path) {
      storage = *seams.storage_path;
    } else {
      try {
        storage = paths::app_support_dir() / "webview";
        util::create_private_directories(storage);
      } catch (...) {
        util::log_swallowed_failure(shell_log(), "creating the web storage folder",
                                    "the toolkit's default storage");
        // The path was assigned before the folder was created, so it must be emptied after a
        // failure; otherwise the toolkit would be given a folder that may not exist.
        storage.clear();
      }
    }

    // 9., 10. The window, with the page bridge where closing quits.
    window::WindowSpec spec;
    spec.title = kAppTitle;
    if (page_url) {
      spec.url = *page_url;
    } else {
      spec.html = waiting_page(*waiting_message);
    }
    spec.width = kWindowWidth;
    spec.height = kWindowHeight;
    spec.min_width = kWindowMinWidth;
    spec.min_height = kWindowMinHeight;
    spec.text_select = true;
    if (layer && layer->close_quits_app) {
      // The window does not exist yet while this specification is built, so the bridge looks up
      // its action at call time and answers "unsupported" until one is stored. The action is
      // copied under the lock and called outside it, because closing can lead to code that takes
      // the same lock.
      spec.bridge["quit"] = [s]() -> std::string {
        std::function<void()> action;
        {
          std::lock_guard lock(s->mu);
          action = s->quit_action;
        }
        if (!action) return "unsupported";
        action();
        return "native";
      };
    }
    window::WindowEvents events;
    events.closing = [s] { return on_closing(s); };
    // The page's key is removed from the address before it reaches the log.
    events.loaded = [](const std::string& url) {
      shell_log().info("window: loaded " + server::without_page_key(url));
    };
    s->window = s->toolkit->create_window(spec, events);
    {
      std::lock_guard lock(s->mu);
      // The page's quit only closes the window, so it takes the same path through on_closing as
      // the window's close button.
      s->quit_action = [s] { guarded("bridge: closing the window", [&] { s->window->close(); }); };
    }

    // 11.
    if (layer && layer->install) {
      guarded("installing the platform layer", [&] {
        layer->install([s] { return on_terminate(s); }, [s] { on_reopen(s); }, kHelpUrl);
      });
    }

    // 12. No window stays over a server that stopped by itself.
    s->backend_watch = util::Thread("lt-backend-watch", [s](std::stop_token stop) {
      while (!s->backend.wait_for(kQueueWait)) {
        if (stop.stop_requested()) return;
      }
      // Just an end that no quit approved is marked and closes the window here. The mark comes
      // first, so the closing event raised by the close is accepted.
      if (!s->approved) {
        s->backend_exited = true;
        guarded("closing the window after the backend ended", [&] { s->window->close(); });
      }
    });

    // 13. The waiting page gives way to the page once its address comes.
    if (!page_url) {
      // Uses the same deadline as the first wait, not a new one: with the default 120 s, a waiting
      // page opened after 20 s leaves 100 s for the address.
      s->await_ready = util::Thread("lt-await-ready", [s, deadline](std::stop_token stop) {
        while (Clock::now() < deadline) {
          if (stop.stop_requested()) return;  // the shell is over, and its window with it
          auto item = s->ready.get_for(kQueueWait);
          if (!item) continue;
          if (!*item) return;  // the backend ended: its watcher closes the window
          if ((*item)->kind != ReadyItem::Kind::address) continue;
          // The base address is stored before loading begins, so a quit during the load can
          // already reach the server.
          s->set_base((*item)->text);
          guarded("loading the page", [&] { s->window->load_url((*item)->text); });
          return;
        }
        guarded("closing the waiting window", [&] { s->window->close(); });
      });
    }

    // 14. The event loop.
    window::RunOptions run;
    run.storage_path = storage;
    run.private_mode = false;
    if (layer && layer->after_start) run.on_start = layer->after_start;
    s->toolkit->run(run);

    // 15.-18.
    if (!s->approved && !s->vetoed && s->backend.alive()) s->shutdown_backend();
    // No address ever came and no quit was approved, so the user is told why the start failed
    // instead of the window just vanishing.
    if (s->base().empty() && !s->approved) return startup_failed(s, notifier);
    const int code = s->code().value_or(kExitOk);
    // The crash notice needs both a backend that ended without an approved quit and a code other
    // than 0; a server that ended by itself with 0 closes the window without one.
    if (s->backend_exited && code != 0) {
      std::string logs = "the Lumatrove logs folder";
      try {
        logs = paths::logs_dir().string();
      } catch (...) {
        util::log_swallowed_failure(shell_log(), "crash notice: the logs folder");
      }
      guarded("crash notice", [&] { crash_notifier(crash_message(logs)); });
    }
    return code;
  } catch (...) {
    // The threads have already been dealt with here, since leaving the block destroyed the
    // EndThreads object before this handler ran.
    util::log_swallowed_failure(shell_log(), "window shell", "exit code 1", logging::Level::ERROR);
    return kExitError;
  }
}

}  // namespace lumatrove::launcher
