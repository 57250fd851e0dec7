// The window shell against a recording toolkit, a scripted backend and scripted loopback answers.
#include "lumatrove/launcher/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "lumatrove/system/paths.h"
#include "lumatrove/util/json.h"
#include "tests/launcher/fake_toolkit.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::launcher {
namespace {

using namespace std::chrono_literals;
using testing::FakeToolkit;
using testing::FakeWindow;

// Drives run_shell from start to exit code with a fake toolkit in place of a window system, a
// scripted function in place of the backend and canned loopback answers. ShellWorld holds these
// parts and the shutdown signal that joins them: a posted request sets it, which ends the default
// backend and silences the loopback. A test typically replaces the backend, the toolkit's start
// steps or some layer hooks, runs the shell and then reads what was recorded. Since the backend
// has its own thread, the order of events is forced with signals. The last test calls the busy
// check directly.
constexpr const char* kUrl = "http://127.0.0.1:8765/";

// The seams capture this object, so it has to outlive every thread that may still call them. The
// lock guards the three record lists, because the callbacks need not run on the test's thread;
// tests read the notice lists directly only after the run has returned.
class ShellWorld {
 public:
  FakeToolkit toolkit;
  // Atomic because a loop step may flip it while the loopback answers are read on another thread.
  std::atomic<bool> busy{false};
  // Set by a post and never reset, so one world serves one run.
  util::Signal shutdown;
  std::mutex mu;
  std::vector<std::string> posts;  // "URL BODY"
  std::vector<std::string> notices;
  std::vector<std::string> crashes;
  testing::TempDir dir;
  // The launch on the backend thread; by default it hands over the address and serves until the
  // shell asks the server to stop.
  std::function<int(const LaunchSeams&)> backend = [this](const LaunchSeams& seams) {
    seams.opener(kUrl);
    // The limit turns a shell that never asks for the stop into a failed expectation instead of a
    // hang.
    shutdown.wait_for(10s);
    return 0;
  };

  ShellSeams seams(std::optional<ShellLayer> layer = std::nullopt) {
    ShellSeams s;
    s.toolkit = &toolkit;
    // Skips the command line and goes straight to the shell's own launch function with default
    // options, which reaches the scripted backend through run_launch below.
    s.entry_main = [](const std::vector<std::string>&, const AppMainSeams& app) {
      return app.run_launch_fn(LaunchOptions{});
    };
    // Reads the backend member at the time of the call, so a test may still replace it after the
    // seams are built.
    s.run_launch = [this](const LaunchOptions&, const LaunchSeams& ls) { return backend(ls); };
    s.http_get = [this](const std::string& url) -> std::optional<Json> {
      if (shutdown.is_set()) return std::nullopt;  // a stopped server answers nothing
      if (url == std::string(kUrl) + "health")
        return Json{{"app", "lumatrove"}, {"instance", "tok-1"}};
      // The busy state is spelt with a capital, so the quit question comes up only if the check
      // ignores case.
      if (url == std::string(kUrl) + "status") return Json{{"state", busy ? "Running" : "idle"}};
      if (url == std::string(kUrl) + "enrichment/preview/status") return Json{{"running", false}};
      return std::nullopt;
    };
    s.http_post = [this](const std::string& url, const Json& body) -> std::optional<Json> {
      {
        std::lock_guard lock(mu);
        posts.push_back(url + " " + body.dump());
      }
      // Set after the post is recorded, so that a backend woken by it, and the test after it, find
      // the post in the list. From here on http_get gives no answers.
      shutdown.set();
      return Json::object();
    };
    s.notifier = [this](const std::string& m) { record(notices, m); };
    s.crash_notifier = [this](const std::string& m) { record(crashes, m); };
    // Both limits are in seconds and leave ample room, so only a stuck run reaches them.
    s.ready_timeout = 10.0;
    s.join_timeout = 5.0;
    s.storage_path = dir / "webview";
    s.platform_default = false;
    s.layer = std::move(layer);
    return s;
  }

  int run(std::optional<ShellLayer> layer = std::nullopt) {
    return run_shell({}, seams(std::move(layer)));
  }

  std::vector<std::string> shutdown_posts() {
    std::lock_guard lock(mu);
    return posts;
  }

 private:
  void record(std::vector<std::string>& into, const std::string& m) {
    std::lock_guard lock(mu);
    into.push_back(m);
  }
};

// The token is the instance value from the health answer, so a match shows that the shell read it
// from the server and sent it back. The space comes from the way http_post joins address and body.
const std::string kShutdownPost = std::string(kUrl) + "shutdown {\"token\":\"tok-1\"}";

// The backend reports a reused address instead of opening one. The shell must then activate the
// other copy exactly once and return 0 without starting a window of its own.
TEST(WindowShell, ReusedCopyIsBroughtForwardAndNoWindowOpens) {
  ShellWorld world;
  world.backend = [](const LaunchSeams& seams) {
    seams.reused("http://127.0.0.1:8765/");
    return 0;
  };
  int activations = 0;
  ShellLayer layer;
  layer.activate_running_instance = [&] {
    ++activations;
    return true;
  };
  EXPECT_EQ(world.run(layer), 0);
  EXPECT_EQ(activations, 1);
  EXPECT_TRUE(world.toolkit.windows.empty());
  EXPECT_FALSE(world.toolkit.run_options.has_value());
}

// The backend gives its waiting text first and holds the address back until the loop runs, while a
// second thread plays the user and closes the window after the address has loaded. This order
// shows that the page is swapped inside the one window.
TEST(WindowShell, WaitingPageGivesWayToThePageOnceTheAddressComes) {
  ShellWorld world;
  world.backend = [&world](const LaunchSeams& seams) {
    seams.waiting("The copy you quit <still> closes & soon ends.");
    // The address comes only once the window stands on its waiting page.
    world.toolkit.running.wait_for(10s);
    seams.opener(kUrl);
    world.shutdown.wait_for(10s);
    return 0;
  };
  std::thread user([&world] {
    // If the loop never starts, the thread leaves without touching a window that may not exist,
    // and the join below still returns.
    if (!world.toolkit.running.wait_for(10s)) return;
    auto window = world.toolkit.window();
    // Closing before the load would quit from the waiting page and leave the list of loads empty.
    if (window->loaded.wait_for(10s)) window->user_close();
  });
  const int code = world.run();
  user.join();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(world.toolkit.windows.size(), 1u);
  const FakeWindow& window = *world.toolkit.windows.front();
  EXPECT_EQ(window.spec.url, "");
  EXPECT_NE(window.spec.html.find("<h1>Opening Lumatrove\u2026</h1>"), std::string::npos);
  // The waiting text is escaped before it goes into the page: "<still>" becomes "&lt;still&gt;"
  // and "&" becomes "&amp;", so a message cannot add markup.
  EXPECT_NE(window.spec.html.find("&lt;still&gt; closes &amp; soon"), std::string::npos);
  EXPECT_NE(window.spec.html.find("role=\"status\" aria-live=\"polite\""), std::string::npos);
  EXPECT_EQ(world.toolkit.windows.front()->loads(), std::vector<std::string>{kUrl});
  EXPECT_EQ(world.shutdown_posts(), std::vector<std::string>{kShutdownPost});
  EXPECT_EQ(world.toolkit.run_options->storage_path, world.dir / "webview");
  EXPECT_FALSE(world.toolkit.run_options->private_mode);
  EXPECT_FALSE(world.toolkit.loop_timed_out);
}

// The user closes the waiting page and the backend hands its address only after the shell has
// returned: nothing may load it into the window that is gone, and the backend, still serving, is
// left to end by itself rather than waited for.
TEST(WindowShell, WaitingPageWatcherStopsWithTheShell) {
  ShellWorld world;
  util::Signal release;
  auto backend_done = std::make_shared<util::Signal>();
  world.backend = [&world, &release, backend_done](const LaunchSeams& seams) {
    seams.waiting("Still opening.");
    if (world.toolkit.running.wait_for(10s)) world.toolkit.window()->user_close();
    // The backend is still held here when run_shell returns, since release is set only after that
    // call.
    release.wait_for(10s);
    seams.opener(kUrl);
    backend_done->set();
    return 0;
  };
  auto seams = world.seams();
  // Makes the shell give up on the held backend after a tenth of a second instead of this world's
  // usual five.
  seams.join_timeout = 0.1;
  run_shell({}, seams);
  EXPECT_FALSE(backend_done->is_set());  // the backend was not waited for
  release.set();
  // This wait also keeps world and release alive until the backend, which holds both by reference,
  // has finished using them.
  ASSERT_TRUE(backend_done->wait_for(10s));
  ASSERT_EQ(world.toolkit.windows.size(), 1u);
  // Leaves a leftover watcher 600 ms to load the late address; a check made at once could miss it.
  EXPECT_FALSE(world.toolkit.windows.front()->loaded.wait_for(600ms));
  EXPECT_TRUE(world.toolkit.windows.front()->loads().empty());
}

TEST(WindowShell, BusyQuitCancelledKeepsTheWindowAndConfirmedStopsTheServer) {
  ShellWorld world;
  world.busy = true;
  // One answer per question, in order: the first close is cancelled, the second confirmed.
  world.toolkit.confirm_answers = {false, true};
  std::vector<std::string> posts_after_cancel;
  bool open_after_cancel = false;
  world.toolkit.at_start = {
      [&world] { world.toolkit.window()->user_close_now(); },
      [&] {
        // The state left by the cancelled close has to be noted here, before the next close is
        // confirmed, posts the shutdown and destroys the window.
        posts_after_cancel = world.shutdown_posts();
        open_after_cancel = !world.toolkit.window()->destroyed.is_set();
        world.toolkit.window()->user_close_now();
      },
  };
  EXPECT_EQ(world.run(), 0);
  EXPECT_TRUE(open_after_cancel);
  EXPECT_TRUE(posts_after_cancel.empty());
  // The fake records a question as title, bar and message. Finding it twice shows that a cancelled
  // quit is asked about afresh.
  const std::string question = std::string(kQuitTitle) + "|" + kQuitMessage;
  EXPECT_EQ(world.toolkit.confirms, (std::vector<std::string>{question, question}));
  EXPECT_EQ(world.shutdown_posts(), std::vector<std::string>{kShutdownPost});
  EXPECT_TRUE(world.crashes.empty());
}

TEST(WindowShell, IdleQuitAsksNothing) {
  ShellWorld world;
  world.toolkit.at_start = {[&world] { world.toolkit.window()->user_close(); }};
  EXPECT_EQ(world.run(), 0);
  EXPECT_TRUE(world.toolkit.confirms.empty());
  EXPECT_EQ(world.shutdown_posts(), std::vector<std::string>{kShutdownPost});
  // The address came without a waiting text before it, so the window opens on it directly and
  // needs no later load.
  EXPECT_EQ(world.toolkit.windows.front()->spec.url, kUrl);
}

// The launch returns 8 without calling the opener, so there is nothing to show and its code
// becomes the exit code. One notice appears: the backend's own if it gave one, otherwise a
// fallback that names the code.
TEST(WindowShell, BackendThatEndsBeforeHandingAnAddressOpensNoWindow) {
  struct Case {
    const char* name;
    std::optional<std::string> notice;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"with a notice", "Lumatrove could not start because a previous copy is still running.",
       "Lumatrove could not start because a previous copy is still running."},
      {"without one", std::nullopt, "The log has the reason (exit code 8)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWorld world;
    world.backend = [&c](const LaunchSeams& seams) {
      if (c.notice) seams.notifier(*c.notice);
      return 8;
    };
    EXPECT_EQ(world.run(), 8);
    EXPECT_TRUE(world.toolkit.windows.empty());
    EXPECT_EQ(world.notices, std::vector<std::string>{c.shown});
    // Ending before an address was handed over counts as a failed start, so the crash notice stays
    // out of it.
    EXPECT_TRUE(world.crashes.empty());
  }
}

// No user acts here: the backend's return closes the window, and its code is passed on. Code 0
// ends quietly, while 1 brings one crash notice that names the log folder.
TEST(WindowShell, BackendStoppingByItselfClosesTheWindowAndAFailureBringsTheCrashNotice) {
  for (const int backend_code : {0, 1}) {
    SCOPED_TRACE(backend_code);
    ShellWorld world;
    world.backend = [&world, backend_code](const LaunchSeams& seams) {
      seams.opener(kUrl);
      // Makes the backend end under a running loop rather than before the window is up.
      world.toolkit.running.wait_for(10s);
      return backend_code;  // the page's own quit, or a server that died
    };
    EXPECT_EQ(world.run(), backend_code);
    EXPECT_TRUE(world.toolkit.windows.front()->destroyed.is_set());
    // The backend has already ended, so there is no server left to ask for a stop.
    EXPECT_TRUE(world.shutdown_posts().empty());
    if (backend_code == 0) {
      EXPECT_TRUE(world.crashes.empty());
    } else {
      ASSERT_EQ(world.crashes.size(), 1u);
      EXPECT_EQ(world.crashes.front(), crash_message(paths::logs_dir().string()));
      EXPECT_NE(world.crashes.front().find("the log is in " + paths::logs_dir().string() + "."),
                std::string::npos);
    }
  }
}

// Where closing the window quits (Windows): the page's quit and the close button take the same
// deferred road; the stopping page runs off the window's thread; a second close is ignored.
TEST(WindowShell, CloseThatQuitsShowsTheStoppingPageOffTheWindowThread) {
  ShellWorld world;
  ShellLayer layer;
  layer.close_quits_app = true;
  int layer_questions = 0;
  layer.confirm_quit = [&](const std::string&, const std::string&) {
    ++layer_questions;
    return true;
  };
  std::string bridge_answer;
  world.toolkit.at_start = {[&] {
    bridge_answer = world.toolkit.window()->spec.bridge.at("quit")();
    world.toolkit.window()->user_close();  // while the first close is under way
  }};
  EXPECT_EQ(world.run(layer), 0);
  EXPECT_EQ(bridge_answer, "native");
  EXPECT_EQ(layer_questions, 0);  // nothing was running
  const auto scripts = world.toolkit.windows.front()->scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The script looks for the page's function before calling it, so a page without one yields
  // 'no-ui' instead of a script error.
  EXPECT_EQ(scripts[0].script,
            "window.ltShowStopping ? ltShowStopping(\"Closing Lumatrove\u2026\") : 'no-ui'");
  EXPECT_NE(scripts[0].thread, world.toolkit.loop_thread);
  EXPECT_EQ(world.shutdown_posts(), std::vector<std::string>{kShutdownPost});
  EXPECT_FALSE(world.toolkit.loop_timed_out);
}

// Both refusals come before the launch. A missing renderer ends with its own exit code and one
// notice, while a copy that loses the claim ends silently with 0.
TEST(WindowShell, LayerChecksEndTheStartBeforeAnyBackend) {
  struct Case {
    const char* name;
    bool runtime;
    bool claimed;
    int code;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"no web renderer", false, true, kExitNoRenderer, {webview2_missing_message()}},
      {"another copy runs", true, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWorld world;
    bool backend_ran = false;
    world.backend = [&](const LaunchSeams&) {
      backend_ran = true;
      return 0;
    };
    std::vector<std::string> keys;
    ShellLayer layer;
    layer.runtime_available = [&] { return c.runtime; };
    layer.claim_single_instance = [&](const std::string& key) {
      keys.push_back(key);
      return c.claimed;
    };
    EXPECT_EQ(world.run(layer), c.code);
    EXPECT_FALSE(backend_ran);
    EXPECT_EQ(world.notices, c.notices);
    EXPECT_TRUE(world.toolkit.windows.empty());
    // The claim is keyed by the application's data folder. The keys are compared only where the
    // renderer is present, so the first case does not pin whether a claim was tried.
    if (c.runtime) {
      EXPECT_EQ(keys, std::vector<std::string>{paths::app_support_dir().string()});
    }
  }
}

// The application's quit request where the layer defers it (macOS): closing only hides; a busy
// quit cancelled answers the deferred request with no; an idle one shows the stopping page, stops
// the server and lets the layer complete the quit.
TEST(WindowShell, DeferredApplicationQuit) {
  ShellWorld world;
  world.busy = true;
  // Filled by the install hook and called from the loop steps, where the test plays the system
  // asking the application to end.
  std::function<TerminateReply()> on_terminate;
  std::vector<std::string> calls;
  std::mutex calls_mu;
  auto call = [&](const std::string& what) {
    std::lock_guard lock(calls_mu);
    calls.push_back(what);
  };
  std::vector<TerminateReply> replies;
  ShellLayer layer;
  layer.install = [&](std::function<TerminateReply()> terminate, std::function<void()>,
                      const std::string& help_url) {
    on_terminate = std::move(terminate);
    call("install " + help_url);
  };
  layer.confirm_quit_async = [&](const std::string&, const std::string&,
                                 std::function<void(bool)> callback) {
    call("ask");
    // The callback is captured by copy because the hook has returned, and its parameter is gone,
    // by the time this turn runs.
    world.toolkit.post([&, callback] {  // Cancel, on a later turn; then a quit with nothing busy
      callback(false);
      world.busy = false;
      // Posted as one more turn, so that the second request does not start inside the answer to
      // the first.
      world.toolkit.post([&] { replies.push_back(on_terminate()); });
    });
  };
  layer.cancel_terminate = [&] { call("cancel"); };
  layer.finish_terminate = [&] {
    call("finish");
    world.toolkit.window()->close();  // the application ends, and its window with it
  };
  world.toolkit.at_start = {
      [&] { world.toolkit.window()->user_close_now(); },
      [&] { replies.push_back(on_terminate()); },
  };
  EXPECT_EQ(world.run(layer), 0);
  // Even the cancelled request is answered with later: the reply is due before the user has
  // decided, and cancel or finish settles it afterwards.
  EXPECT_EQ(replies, (std::vector<TerminateReply>{TerminateReply::later, TerminateReply::later}));
  EXPECT_EQ(world.toolkit.windows.front()->hides, 1);
  // "ask" appears once because the second request finds nothing busy, and "cancel" settles the
  // first request before "finish" settles the second.
  EXPECT_EQ(calls, (std::vector<std::string>{std::string("install ") + kHelpUrl, "ask", "cancel",
                                             "finish"}));
  const auto scripts = world.toolkit.windows.front()->scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].script.find("Closing Lumatrove"), std::string::npos);
  EXPECT_NE(scripts[0].thread, world.toolkit.loop_thread);
  EXPECT_EQ(world.shutdown_posts(), std::vector<std::string>{kShutdownPost});
}

TEST(WindowShell, WorkRunningReadsTheScanStateThenThePreviewJob) {
  struct Case {
    const char* name;
    std::optional<Json> status;
    std::optional<Json> preview;
    bool running;
  };
  // The scan state is compared without regard to case and is enough by itself. The preview's
  // running value counts by truthiness, so 1 means running and an empty string does not. A missing
  // answer or a state that is not text counts as idle, so a silent server does not make the quit
  // ask.
  const std::vector<Case> cases = {
      {"scan running in capitals", Json{{"state", "RUNNING"}}, std::nullopt, true},
      {"idle scan, preview job running", Json{{"state", "idle"}}, Json{{"running", 1}}, true},
      {"idle everywhere", Json{{"state", "complete"}}, Json{{"running", false}}, false},
      {"no answers", std::nullopt, std::nullopt, false},
      {"state not text", Json{{"state", 3}}, Json{{"running", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers two exact addresses, so a badly joined path, such as one with a doubled slash, gets
    // nothing and fails the cases that expect true.
    const HttpGet get = [&c](const std::string& url) -> std::optional<Json> {
      if (url == "http://h:1/status") return c.status;
      if (url == "http://h:1/enrichment/preview/status") return c.preview;
      return std::nullopt;
    };
    EXPECT_EQ(work_running("http://h:1/", get), c.running);
  }
}

}  // namespace
}  // namespace lumatrove::launcher
