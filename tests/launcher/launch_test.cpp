/*
 * Runs whole launches of one catalog inside a LaunchWorld, which records printed lines, probed
 * ports, the served configuration, opened addresses, notices and sleeps. A test breaks or fills
 * the world first (catalog file, options, busy ports, canned health answers, another launch's
 * lock), then runs the launch and compares the exit code with what was recorded. A launch that
 * gets as far as serving needs a health answer on the port it finally takes, or it ends as not
 * ready. The lock file is what two launches of one catalog share: hold_lock plants one before a
 * run, and lock_file tells where to look for it afterwards.
 */
#include "lumatrove/launcher/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lumatrove/launcher/instance_lock.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "tests/launcher/launch_fakes.h"

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LaunchWorld;
using testing::ScopedEnv;

// Derives the path with lock_path_for from the absolute catalog path and the launch's data folder,
// so a planted lock lies where the launch will meet it, and a check for a missing lock looks at
// the right file.
fs::path lock_file(const LaunchWorld& w) {
  return lock_path_for(fs::absolute(w.catalog).string(), w.options.data_dir);
}

// Each row breaks one precondition of a world that would otherwise launch, so the exit code can be
// put down to that single change.
TEST(RunLaunch, RefusalsBeforeAnythingStarts) {
  struct Case {
    const char* name;
    // Applied to a fresh world before the run; it may change files on disk as well as options.
    std::function<void(LaunchWorld&)> arrange;
    int code;
    // One line that has to be among those printed; other lines around it are not checked here.
    std::string line;
  };
  // The vision row depends on the option being "on": with the same components missing and the
  // option left alone, the launch goes ahead with vision off, as
  // ServesUntilStoppedAndReportsReadiness shows.
  const Case cases[] = {
      {"missing catalog", [](LaunchWorld& w) { fs::remove(w.catalog); }, kExitDbMissing,
       "Lumatrove will not create a blank catalog silently."},
      {"not a SQLite file",
       [](LaunchWorld& w) { w.dir.write("catalog.db", "hello, not a database"); },
       kExitDbInaccessible,
       "The catalog database exists but cannot be used: file exists but is not a SQLite "
       "database"},
      {"no FTS5", [](LaunchWorld& w) { w.fts5 = false; }, kExitCoreDependency,
       "The SQLite library this Lumatrove uses was built without full-text search: SQLite lacks "
       "FTS5, which search requires."},
      {"page file missing", [](LaunchWorld& w) { fs::remove(w.page); }, kExitCoreDependency,
       "The installation looks incomplete; re-extract Lumatrove."},
      {"vision required without its components", [](LaunchWorld& w) { w.options.vision = "on"; },
       kExitVisionRequired,
       "Vision was required with --vision on but cannot start: missing libtorch, clip. Install "
       "with: " +
           vision_install_command()},
      {"a host other than loopback", [](LaunchWorld& w) { w.options.host = "0.0.0.0"; }, kExitError,
       "--host 0.0.0.0 is not a loopback address; Lumatrove serves only this computer "
       "(127.0.0.1, ::1 or localhost), so your archive is never open to the network."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so a catalog deleted for one row is back for the next.
    LaunchWorld w;
    c.arrange(w);
    EXPECT_EQ(w.run(), c.code);
    EXPECT_TRUE(w.printed(c.line)) << w.out.str();
    // A refusal has to come before the port check, the lock and the server. Were it later, a
    // launch that cannot work could leave a lock behind and get in the way of the next one.
    EXPECT_THAT(w.probed_ports, IsEmpty());
    EXPECT_FALSE(w.served.has_value());
    EXPECT_FALSE(fs::exists(lock_file(w)));
  }
}

TEST(RunLaunch, MissingCatalogPrintsTheFourLinesOrIsCreatedWhenAsked) {
  LaunchWorld w;
  fs::remove(w.catalog);
  EXPECT_EQ(w.run(), kExitDbMissing);
  // ElementsAre compares the complete output, so an added line or a changed order fails too.
  EXPECT_THAT(w.lines(), ElementsAre("Lumatrove starting…", "Catalog: " + w.catalog,
                                     "The catalog database does not exist at this path.",
                                     "Lumatrove will not create a blank catalog silently.",
                                     "If this is a deliberate first run, start with --create-db;",
                                     "otherwise pass the correct file with --db PATH."));

  // A second world, because the first has already printed its refusal and lost its catalog.
  LaunchWorld create;
  // Neither "new" nor "folder" exists yet, so creating the catalog has to create its parent
  // folders as well.
  const std::string nested = (create.dir / "new" / "folder" / "lt.db").string();
  create.options.db = nested;
  create.options.create_db = true;
  // Without this answer the launch would create the catalog but end with kExitNotReady.
  create.ready_health(8765);
  // The new catalog is named by its full path, even in the home folder.
  const ScopedEnv home("HOME", create.dir.path().c_str());
  EXPECT_EQ(create.run(), kExitOk);
  EXPECT_TRUE(create.printed("Catalog: " + nested)) << create.out.str();
  ASSERT_TRUE(create.served.has_value());
  EXPECT_EQ(create.served->db_path, nested);
  EXPECT_TRUE(fs::is_directory(fs::path(nested).parent_path()));
}

TEST(RunLaunch, ServesUntilStoppedAndReportsReadiness) {
  LaunchWorld w;
  // Six warnings go in and the output below ends at w5: the list is cut after five to keep the
  // readiness report short.
  w.ready_health(8765, {{"status", "ready_with_warnings"},
                        {"warnings", {"w1", "w2", "w3", "w4", "w5", "w6"}}});
  EXPECT_EQ(w.run(), kExitOk);
  ASSERT_TRUE(w.served.has_value());
  EXPECT_EQ(w.served->port, 8765);
  EXPECT_EQ(w.served->db_path, w.catalog);
  // Vision was not required, so missing components only switch it off. The server receives the
  // same reason that the "Vision:" line prints, which keeps the console and the interface in
  // agreement.
  EXPECT_FALSE(w.served->enable_vision);
  EXPECT_EQ(w.served->vision_disabled_reason,
            "unavailable on this installation (missing libtorch, clip)");
  // The token ties the running server to its lock file;
  // BusyPortFallsBackAndTheLockRecordsTheNewPort checks that both hold the same one.
  ASSERT_TRUE(w.served->instance_token.has_value());
  EXPECT_EQ(w.served->instance_token->size(), 32u);
  // The order matters: the launcher's own decisions (catalog, address, vision) come first, then
  // what the health answer reports, and the browser opens only after "Lumatrove is ready.", so it
  // never meets a server that cannot answer yet.
  EXPECT_THAT(
      w.lines(),
      ElementsAre("Lumatrove starting…", "Catalog: " + w.catalog, "Server: http://127.0.0.1:8765/",
                  "Vision: unavailable on this installation (missing libtorch, clip)",
                  "Database: ready", "Vision: disabled", "HEIC previews: available",
                  "OCR: unavailable", "Video metadata: unavailable", "Warning: w1", "Warning: w2",
                  "Warning: w3", "Warning: w4", "Warning: w5", "Lumatrove is ready.",
                  "Lumatrove is ready with limited visual search.",
                  "Vision is off: off for the test",
                  "File search, metadata search, previews, OCR, Browse, and Duplicates remain "
                  "available.",
                  "Opening the interface…", "Lumatrove stopped."));
  EXPECT_THAT(w.opened, ElementsAre("http://127.0.0.1:8765/"));
  // The lock was held while serving and released afterwards.
  EXPECT_FALSE(fs::exists(lock_file(w)));
}

// The reason arrives as "off (model not downloaded yet; …)". Put after "Vision is off: " unchanged
// it would say off twice, so the leading "off (" and the closing bracket are removed. A reason
// without brackets stays whole: "off for the test" is printed as "Vision is off: off for the test"
// in the test above.
TEST(RunLaunch, VisionOffLineDoesNotSayOffTwice) {
  LaunchWorld w;
  w.ready_health(8765, {{"vision",
                         {{"state", "disabled"},
                          {"disabled_reason",
                           "off (model not downloaded yet; start with --vision on to allow the "
                           "one-time download)"}}}});
  EXPECT_EQ(w.run(), kExitOk);
  EXPECT_TRUE(
      w.printed("Vision is off: model not downloaded yet; start with --vision on to allow "
                "the one-time download"));
}

TEST(RunLaunch, ReadinessDetailsAndTheBrowserSwitch) {
  LaunchWorld w;
  w.options.no_browser = true;
  w.options.safe_mode = true;
  // Set directly instead of through ready_health, which supplies a vision state of its own.
  w.answers[LaunchWorld::url(8765, "/health")] = {{"status", "ready"}};  // no vision member
  EXPECT_EQ(w.run(), kExitOk);
  EXPECT_THAT(w.opened, IsEmpty());
  EXPECT_FALSE(w.printed("Opening the interface…"));
  EXPECT_TRUE(w.printed("Safe mode: optional components are disabled for this launch."));
  // Two different "Vision:" lines are expected: this one is the launcher's decision before
  // serving, the next is the state read from the health answer, "unknown" when that has no vision
  // member.
  EXPECT_TRUE(w.printed("Vision: off (safe mode: optional components disabled)"));
  EXPECT_TRUE(w.printed("Vision: unknown"));
  // Limited visual search is claimed only when the server reports it; a missing state is not taken
  // for a disabled one, though the list of working features is still printed.
  EXPECT_FALSE(w.printed("Lumatrove is ready with limited visual search."));
  EXPECT_TRUE(w.printed(
      "File search, metadata search, previews, OCR, Browse, and Duplicates remain available."));
  EXPECT_TRUE(w.served->safe_mode);
}

// SQLite accepts an empty file as an empty database, so this is not refused like the text file in
// RefusalsBeforeAnythingStarts; the user is warned instead, since the wrong file was probably
// chosen.
TEST(RunLaunch, ZeroByteCatalogWarnsAndLaunches) {
  LaunchWorld w;
  w.dir.write("catalog.db", "");
  w.ready_health(8765);
  EXPECT_EQ(w.run(), kExitOk);
  EXPECT_TRUE(
      w.printed("Warning: the catalog file is zero bytes -- this is almost certainly not "
                "the catalog you intended to open."));
  EXPECT_TRUE(w.served.has_value());
}

// No health answer is arranged, so every readiness check fails until the time limit ends the
// launch.
TEST(RunLaunch, NeverReadyTimesOutAndEndsWithNotReady) {
  LaunchWorld w;
  EXPECT_EQ(w.run(), kExitNotReady);
  const std::string sentence =
      "Lumatrove did not become ready within 30 seconds; see the log for details.";
  EXPECT_TRUE(w.printed(sentence));
  // The sentence goes to the notice as well as the console, so it also reaches a user who started
  // the program without a terminal.
  EXPECT_THAT(w.notices, ElementsAre(sentence));
  // That line belongs to a server that had been ready and then ended normally.
  EXPECT_FALSE(w.printed("Lumatrove stopped."));
  EXPECT_EQ(w.sleeps, 120);  // every 0.25 s for 30 s of the injected clock
}

// A busy port is not yet a conflict: the launch asks who holds it, and a copy serving the same
// catalog text is reused. Nothing is served and no lock remains, because the running copy keeps
// its own.
TEST(RunLaunch, HandsOverToACopyServingThisCatalog) {
  LaunchWorld w;
  w.busy_ports = {8765};
  w.copy_serving(8765, w.catalog);
  EXPECT_EQ(w.run(), kExitOk);
  EXPECT_THAT(w.lines(), ElementsAre("Lumatrove starting…", "Catalog: " + w.catalog,
                                     "Lumatrove was already running with this catalog.",
                                     "Server: http://127.0.0.1:8765/", "Opening the interface…"));
  EXPECT_THAT(w.opened, ElementsAre("http://127.0.0.1:8765/"));
  EXPECT_FALSE(w.served.has_value());
  EXPECT_FALSE(fs::exists(lock_file(w)));

  LaunchWorld shell;
  shell.busy_ports = {8765};
  shell.copy_serving(8765, shell.catalog);
  // The callback is set on this local copy of the seams, so run_launch is called with it directly
  // instead of through run().
  launcher::LaunchSeams seams = shell.seams();
  seams.reused = [&](const std::string& url) { shell.reused_urls.push_back(url); };
  EXPECT_EQ(run_launch(shell.options, seams), kExitOk);
  // With reused set, the address goes to that callback in place of the browser, and the "Opening
  // the interface…" line is left out with it.
  EXPECT_THAT(shell.reused_urls, ElementsAre("http://127.0.0.1:8765/"));
  EXPECT_THAT(shell.opened, IsEmpty());
  EXPECT_FALSE(shell.printed("Opening the interface…"));
}

// The occupant of 8765 decides only the wording of the note. In each row the search goes on from
// 8766, finds that busy too, and settles on 8767.
TEST(RunLaunch, BusyPortFallsBackAndTheLockRecordsTheNewPort) {
  struct Case {
    const char* name;
    // Arranges what answers on the busy port; doing nothing stands for a program that does not
    // speak Lumatrove's HTTP.
    std::function<void(LaunchWorld&)> occupant;
    std::string note;
  };
  const Case cases[] = {
      {"another program", [](LaunchWorld&) {},
       "Note: port 8765 is in use by another application (left untouched)"},
      {"a copy serving another catalog",
       [](LaunchWorld& w) { w.copy_serving(8765, "/elsewhere/other.db"); },
       "Note: port 8765 is used by another Lumatrove instance (different catalog)"},
      {"a copy in setup mode (no /status)",
       [](LaunchWorld& w) {
         // The health answer identifies a Lumatrove, but without /status there is no catalog to
         // compare, so it counts as serving a different one and is never reused.
         w.answers[LaunchWorld::url(8765, "/health")] = {{"app", "lumatrove"}};
       },
       "Note: port 8765 is used by another Lumatrove instance (different catalog)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    w.busy_ports = {8765, 8766};
    c.occupant(w);
    std::optional<Json> lock_during_serve;
    // Used here to look inside, not to fail: it runs while the server is up and returns normally.
    // The lock has to be read at this moment because it is gone once the launch returns.
    w.serve_failure = [&] { lock_during_serve = read_payload(lock_file(w)); };
    // Must be the port the fallback ends on; an answer on 8765 would leave the launch waiting
    // until it times out.
    w.ready_health(8767);
    EXPECT_EQ(w.run(), kExitOk);
    EXPECT_TRUE(w.printed(c.note)) << w.out.str();
    EXPECT_TRUE(w.printed("Using port 8767 instead."));
    EXPECT_EQ(w.served->port, 8767);
    ASSERT_TRUE(lock_during_serve.has_value());
    // The lock has to name the port really in use, since a later launch asks the holder on the
    // recorded port. With 8765 here it would question the other program.
    EXPECT_EQ((*lock_during_serve)["port"], 8767);
    EXPECT_EQ((*lock_during_serve)["token"], *w.served->instance_token);
  }
}

// The requested port and the 20 after it are all busy. Leaving out 8785 would already let the
// launch succeed, so the loop has to include the upper end.
TEST(RunLaunch, NoFreePortInTheRange) {
  LaunchWorld w;
  for (int p = 8765; p <= 8785; ++p) w.busy_ports.insert(p);
  EXPECT_EQ(w.run(), kExitNoPort);
  EXPECT_TRUE(w.printed(
      "No free local port was found: no free local port found near 8766 (checked 8766..8785); "
      "another Lumatrove may already be running -- stop it first or free the port"));
}

// A lock of another launch, written as that launch would.
void hold_lock(const LaunchWorld& w, long pid, int port) {
  // The lock is taken through InstanceLock itself, so its file has the real format, and it has to
  // outlast the local object for the launch to find it.
  InstanceLockOptions o;
  o.pid = pid;
  o.port = port;
  o.db_path = w.catalog;
  // Nothing answers this probe, so taking the lock involves no network.
  o.probe = [](const std::string&, int) { return std::optional<Json>(); };
  InstanceLock other(lock_file(w), o);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(other.acquire().status, "acquired");
}

TEST(RunLaunch, LockOfALiveSilentProcessWaitsThenGivesUp) {
  LaunchWorld w;
  hold_lock(w, 4242, 8765);
  // Only the holder counts as running. That stops its lock from being treated as stale even though
  // nothing answers on its port.
  w.pid_alive = [](long pid, auto) { return pid == 4242; };
  std::vector<std::string> waiting;
  launcher::LaunchSeams seams = w.seams();
  seams.waiting = [&](const std::string& m) { waiting.push_back(m); };
  EXPECT_EQ(run_launch(w.options, seams), kExitLockHeld);
  // The message is sent once, when waiting begins, and not again at each of the polls counted
  // below.
  EXPECT_THAT(waiting, ElementsAre(kSettleWaitMessage));
  EXPECT_EQ(w.sleeps, 40);  // every 0.5 s for 20 s
  const auto lines = w.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "A previous Lumatrove is still shutting down; waiting for it to finish…");
  EXPECT_EQ(lines[3],
            "Another Lumatrove launch appears to be in progress for this catalog and could not be "
            "verified as finished.");
  EXPECT_THAT(lines[4], HasSubstr("is held by live pid 4242 but no Lumatrove answered on "
                                  "127.0.0.1:8765"));
  EXPECT_EQ(lines[5],
            "If you are sure no other Lumatrove is running, remove the lock file shown above and "
            "start again. No process was touched.");
  ASSERT_EQ(w.notices.size(), 1u);
  // The notice gives the likely cause in plain words, while the console names the pid and address
  // needed to check it.
  EXPECT_THAT(w.notices[0], HasSubstr("a previous copy is still running or still shutting down"));
  EXPECT_TRUE(fs::exists(lock_file(w)));  // never removed while its process lives
  EXPECT_FALSE(w.served.has_value());
}

TEST(RunLaunch, ACopyThatFinishesShuttingDownIsWaitedFor) {
  LaunchWorld w;
  // The recorded port differs from the 8765 this launch will use, so the recovery line below
  // proves that the holder was asked on its own port.
  hold_lock(w, 4242, 8770);
  // The process dies at 1003.0 on the world's clock. Six polls of 0.5 s make the 3 s that takes,
  // after which the lock is stale and the launch continues instead of giving up after 20 s.
  w.pid_alive = [&w](long pid, auto) { return pid == 4242 && w.now < 1003.0; };
  w.ready_health(8765);
  w.options.verbose = true;
  EXPECT_EQ(w.run(), kExitOk);
  EXPECT_EQ(w.sleeps, 6);  // six settle polls; the health check answered at once
  EXPECT_TRUE(
      w.printed("Lock: recovered stale lock (recorded pid 4242 is not running and nothing "
                "answered on 127.0.0.1:8770)"));
  EXPECT_TRUE(w.served.has_value());
}

TEST(RunLaunch, LockHeldByALiveCopyHandsOverOnlyWhenItServesThisCatalog) {
  // The holder answers on its recorded port (8770) with this catalog: hand over there.
  LaunchWorld same;
  hold_lock(same, 4242, 8770);
  // pid_alive is left alone here, and the last world shows that 4242 then counts as gone. The
  // hand-over happens all the same: an answer with the right catalog is enough without the process
  // check.
  same.copy_serving(8770, same.catalog);
  EXPECT_EQ(same.run(), kExitOk);
  EXPECT_TRUE(same.printed("Lumatrove was already running with this catalog."));
  EXPECT_TRUE(same.printed("Server: http://127.0.0.1:8770/"));
  EXPECT_THAT(same.opened, ElementsAre("http://127.0.0.1:8770/"));
  EXPECT_FALSE(same.served.has_value());

  // Whatever answers there serves another catalog: not the holder, never handed over to.
  LaunchWorld other;
  hold_lock(other, 4242, 8770);
  other.copy_serving(8770, "/elsewhere/other.db");
  // A live process with a foreign answer on its port leaves the holder unverified, so the launch
  // neither opens that address nor takes the lock.
  other.pid_alive = [](long pid, auto) { return pid == 4242; };
  EXPECT_EQ(other.run(), kExitLockHeld);
  EXPECT_THAT(other.opened, IsEmpty());

  // ... and when the holder's process is gone its lock is stale.
  LaunchWorld gone;
  hold_lock(gone, 4242, 8770);
  gone.copy_serving(8770, "/elsewhere/other.db");
  // Same lock and same foreign answer as before, with only the live process missing. The answer on
  // 8770 does not keep the lock valid, so this launch takes it over and serves on 8765.
  gone.ready_health(8765);
  EXPECT_EQ(gone.run(), kExitOk);
  EXPECT_TRUE(gone.served.has_value());
}

// The code depends on what serving threw and on whether readiness had been reached: the same
// "boom" reads as could not start before it and as stopped unexpectedly after it.
TEST(RunLaunch, HowServingEndedDecidesTheCode) {
  struct Case {
    const char* name;
    // Whether the health check answers before the failure is thrown.
    bool ready;
    std::function<void()> failure;
    int code;
    std::string line;
  };
  // The first and third rows both throw RuntimeError before readiness and differ only in their
  // text, so changing the server's "cannot listen on" message can change the exit code. The
  // system_error text is built from its prefix and code: "bind" with EACCES gives "bind:
  // Permission denied".
  const Case cases[] = {
      {"the port was taken after the plan", false,
       [] {
         throw RuntimeError("cannot listen on 127.0.0.1:8765: [Errno 98] Address already in use");
       },
       kExitNoPort,
       "The port was taken between the check and the start (cannot listen on 127.0.0.1:8765: "
       "[Errno 98] Address already in use). Try again."},
      {"another system error", false,
       [] { throw std::system_error(EACCES, std::generic_category(), "bind"); }, kExitError,
       "Lumatrove could not start: bind: Permission denied"},
      {"a failure before readiness", false, [] { throw RuntimeError("boom"); }, kExitError,
       "Lumatrove could not start: boom"},
      {"a failure after readiness", true, [] { throw RuntimeError("boom"); }, kExitError,
       "Lumatrove stopped unexpectedly: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    if (c.ready) w.ready_health(8765);
    w.serve_failure = c.failure;
    EXPECT_EQ(w.run(), c.code);
    EXPECT_TRUE(w.printed(c.line)) << w.out.str();
    // The lock is released even when serving ends by an exception; otherwise the advice to try
    // again would meet the launch's own leftover.
    EXPECT_FALSE(fs::exists(lock_file(w)));
  }
}

// The server is ready at once while vision is still loading, so the launch has to keep asking
// after it has reported readiness and act when the state turns to failed.
TEST(RunLaunch, RequiredVisionThatFailsAfterReadinessShutsDown) {
  LaunchWorld w;
  w.options.vision = "on";
  w.vision_components = true;
  int health_calls = 0;
  w.get_hook = [&](const std::string& url) -> std::optional<Json> {
    // Only health requests are answered and counted, so other requests cannot move the state
    // forward.
    if (url != LaunchWorld::url(8765, "/health")) return std::nullopt;
    ++health_calls;
    // Calls 1 and 2 report loading, call 3 and later report failed.
    const char* state = health_calls < 3 ? "loading" : "failed";
    return Json{{"status", "ready"}, {"vision", {{"state", state}, {"error", "bad weights"}}}};
  };
  EXPECT_EQ(w.run(), kExitVisionRequired);
  EXPECT_TRUE(w.served->enable_vision);
  EXPECT_FALSE(w.served->vision_disabled_reason.has_value());
  EXPECT_TRUE(w.printed("Vision: on (required with --vision on)"));
  EXPECT_TRUE(
      w.printed("Vision was required with --vision on but failed to initialise: bad weights"));
  EXPECT_TRUE(w.printed("Shutting down."));
  // The server is stopped by a single interrupt, and the exit code still tells of the vision
  // failure, not of a normal stop.
  EXPECT_EQ(w.interrupts, 1);
  EXPECT_FALSE(w.printed("Lumatrove stopped."));
}

}  // namespace
}  // namespace lumatrove::launcher
