// The open and reveal routes: only catalogued targets, only from the page, honest answers for
// unreachable drives and desktops without an opener, and the commands each system gets.
#include "lumatrove/server/routes/open.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/process_census.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace lumatrove::server {
namespace {
namespace fs = std::filesystem;

using testing::CatalogFixture;
using Argv = std::vector<std::string>;

// A catalog with one connected drive over a real folder, and a state whose commands are recorded.
struct OpenFixture {
  // Builds the folder and photo on disk before cataloging them, then marks the drive connected, so
  // each test starts with one file that can be opened and breaks only what it is about.
  OpenFixture() {
    mount = catalog.dir() / "disk";
    fs::create_directories(mount / "Photos" / "100_PANA");
    photo = catalog.dir().write("disk/Photos/100_PANA/p1.jpg", "jpg").string();
    drive = catalog.add_drive(mount.string(), "Disk");
    set_presence(drive, true, 1700000000);
    file = catalog.add_file({.drive_id = drive, .path = photo});
    ServerOptions options;
    // The server state reads the same database that the fixture writes, so later changes through
    // the catalog reach the route functions.
    options.db_path = catalog.db_path().string();
    srv = std::make_shared<LumatroveServer>(options, std::make_shared<Console>(sink));
    // The platform is pinned, so the expected xdg-open commands hold on whatever system runs the
    // tests.
    desktop.platform = Platform::linux;
    desktop.system_name = "Linux";
    // Records the command instead of running it. The lambda holds this, so a fixture must stay
    // where it was built: in a copy, commands would still land in the original's list.
    desktop.start = [this](const Argv& argv) { started.push_back(argv); };
  }
  // A drive counts as never seen when seen is empty, which stores a null. That differs from being
  // disconnected with a known time, and the routes answer the two cases differently.
  void set_presence(std::int64_t id, bool connected, std::optional<std::int64_t> seen) {
    catalog.conn().execute("UPDATE drives SET is_connected = ?, last_seen_at = ? WHERE id = ?",
                           {connected ? 1 : 0, seen ? Json(*seen) : Json(), id});
    catalog.conn().commit();
  }
  // Returns only the parsed body. An empty target leaves the parameter out altogether, which
  // selects the default of revealing the file.
  Json reveal(const std::string& id, const std::string& target = "") {
    Request request;
    if (!target.empty()) request.query["target"] = target;
    return util::parse_json(serve_reveal(srv->catalogs(), id, request, desktop).body);
  }
  // Returns the whole response, unlike reveal, because the folder tests check the status as well
  // as the body.
  Response folder(const std::string& path, const std::string& repository_id = "") {
    Request request;
    request.query["path"] = path;
    if (!repository_id.empty()) request.query["repository_id"] = repository_id;
    return serve_reveal_folder(srv->catalogs(), request, desktop);
  }

  CatalogFixture catalog;
  fs::path mount;
  std::string photo;
  std::int64_t drive = 0;
  std::int64_t file = 0;
  // Declared before srv, so it is destroyed after that member, whose console was built on it.
  std::ostringstream sink;
  std::shared_ptr<LumatroveServer> srv;
  Desktop desktop;
  // One entry for each start, in call order, so tests can check both what was run and that nothing
  // else was.
  std::vector<Argv> started;
};

TEST(OpenRoutesTest, CrossSiteRequestsAreRefusedBeforeAnythingStarts) {
  OpenFixture f;
  ServeOptions options;
  options.db_path = f.catalog.db_path().string();
  options.safe_mode = true;
  ServeSeams seams;
  // This server is separate from the fixture's own, so its starter is redirected into the same
  // list.
  seams.state.start_program = [&f](const Argv& argv) { f.started.push_back(argv); };
  testing::RunningServer server(options, seams);
  const std::string id = std::to_string(f.file);
  // The ids and the path are all in the catalog, so a 403 can't be mistaken for a lookup that
  // failed.
  for (const std::string& target :
       {"/open/" + id, "/reveal/" + id, "/reveal-folder?path=" + f.mount.string(),
        "/repositories/" + std::to_string(f.drive) + "/reveal"}) {
    // Each header is sent alone, which shows that either one is enough for a refusal.
    for (const char* header : {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}) {
      SCOPED_TRACE(target + " " + header);
      const testing::HttpReply reply = testing::get(server.port(), target, {"", {header}});
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.json()["error"], kCrossSiteRefusedMessage);
    }
  }
  // The list is read only after the server has stopped, since until then a request could still add
  // to it.
  server.stop();
  EXPECT_TRUE(f.started.empty());
}

TEST(OpenRoutesTest, RevealAndOpenAFileOnAConnectedDrive) {
  OpenFixture f;
  const std::string id = std::to_string(f.file);
  const Json revealed = f.reveal(id);
  EXPECT_EQ(revealed["status"], "ONLINE");
  EXPECT_EQ(revealed["target"], "file");
  EXPECT_EQ(revealed["action"], "reveal");
  EXPECT_EQ(revealed["revealed"], true);
  // On Linux, revealing a file opens its folder without selecting the file, and the note tells the
  // page so. Asking for the parent runs the same command but gets no note, because there the
  // folder is what was wanted.
  EXPECT_EQ(revealed["note"], "Opened parent directory (Linux)");
  // The target is matched after trimming and without regard to case.
  const Json parent = f.reveal(id, " PARENT ");
  EXPECT_EQ(parent["target"], "parent");
  EXPECT_EQ(parent["revealed"], true);
  EXPECT_FALSE(parent.contains("note"));
  const Json opened = util::parse_json(serve_open(f.srv->catalogs(), id, f.desktop).body);
  EXPECT_EQ(opened["action"], "open");
  EXPECT_EQ(opened["opened"], true);
  EXPECT_FALSE(opened.contains("revealed"));
  const std::string folder = fs::path(f.photo).parent_path().string();
  // Three requests, three commands: the folder for the file reveal, the folder again for the
  // parent, and the photo itself for open.
  EXPECT_EQ(f.started,
            (std::vector<Argv>{{"xdg-open", folder}, {"xdg-open", folder}, {"xdg-open", f.photo}}));
}

TEST(OpenRoutesTest, FileRoutesRefuseBadInputAndAnswerUnreachableFilesHonestly) {
  OpenFixture f;
  const struct {
    const char* id;
    const char* target;
    int status;
    const char* error;
  } refusals[] = {
      {"abc", "folder", 400, "Invalid target 'folder': must be 'file' or 'parent'."},
      {"abc", "", 400, "Invalid file id: 'abc'"},
      {"0", "", 404, "No file with id=0"},
      {"999", "", 404, "No file with id=999"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id);
    Request request;
    // Tests the first character, so an empty string leaves the parameter out instead of sending it
    // blank.
    if (*r.target) request.query["target"] = r.target;
    const Response response = serve_reveal(f.srv->catalogs(), r.id, request, f.desktop);
    EXPECT_EQ(response.status, r.status);
    EXPECT_EQ(util::parse_json(response.body)["error"], r.error);
  }

  const std::string id = std::to_string(f.file);
  f.set_presence(f.drive, false, 1700000000);
  const Json offline = util::parse_json(serve_open(f.srv->catalogs(), id, f.desktop).body);
  // An unreachable file gets the same answer from open as from reveal: revealed is false and there
  // is no opened key, even though open was called.
  EXPECT_EQ(offline["revealed"], false);
  EXPECT_FALSE(offline.contains("opened"));
  EXPECT_EQ(offline["reason"], "Repository is OFFLINE. Connect: Disk at " + f.mount.string());

  // A drive never seen counts as online while the file is there.
  f.set_presence(f.drive, false, std::nullopt);
  EXPECT_EQ(f.reveal(id)["revealed"], true);
  f.set_presence(f.drive, true, 1700000000);
  // The drive stays marked as connected, so the answer has to blame the file's location and not
  // the drive.
  fs::remove(f.photo);
  EXPECT_EQ(f.reveal(id)["reason"],
            "This file is not at its indexed location right now \u2014 it may have been moved or "
            "renamed since the last scan. The drive itself appears connected.");
  // Revealing the parent needs only the folder, so that folder has to go as well before this
  // request fails.
  fs::remove_all(f.mount / "Photos");
  EXPECT_EQ(f.reveal(id, "parent")["reason"],
            "The folder that contained this file is not present at its indexed location right "
            "now \u2014 it may have been moved or renamed since the last scan.");
  // Of all the requests above only the never seen drive's reveal went through, so exactly one
  // command was started.
  EXPECT_EQ(f.started.size(), 1u);
}

TEST(OpenRoutesTest, FolderRouteOpensOnlyCataloguedFoldersMatchedLiterally) {
  OpenFixture f;
  // Shares the leading text of Photos without being inside it, so a plain prefix comparison would
  // wrongly accept it.
  fs::create_directories(f.mount / "Photos-old");
  // As a SQL LIKE pattern, the underscore in 100_PANA matches any character, and this name would
  // pass. The row with 100% does the same for the percent sign. Both must be compared as literal
  // text.
  fs::create_directories(f.mount / "Photos" / "100XPANA");
  const std::string photos = (f.mount / "Photos").string();
  const struct {
    std::string path;
    std::string repository_id;
    int status;
    const char* error;
  } refusals[] = {
      {"/", "", 400, "Missing required parameter: path"},
      {photos, "0", 400, "Invalid repository_id '0': must be a positive integer."},
      {photos, "x", 400, "Invalid repository_id 'x': must be a positive integer."},
      {(f.mount / "Photos-old").string(), "", 404,
       "This folder is not part of the catalog, so Lumatrove cannot open it."},
      {(f.mount / "Photos" / "100XPANA").string(), "", 404,
       "This folder is not part of the catalog, so Lumatrove cannot open it."},
      {(f.mount / "Photos" / "100%").string(), "", 404,
       "This folder is not part of the catalog, so Lumatrove cannot open it."},
      {photos, std::to_string(f.drive + 1), 404,
       "This folder is not part of the catalog, so Lumatrove cannot open it."},
  };
  // The first two folders exist on disk, so their 404 comes from the catalog and not from a
  // missing folder. The last row names a cataloged folder but a repository that doesn't hold it.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    const Response response = f.folder(r.path, r.repository_id);
    EXPECT_EQ(response.status, r.status);
    const Json body = util::parse_json(response.body);
    EXPECT_EQ(body["error"], r.error);
    if (r.status == 404) {
      EXPECT_EQ(body["path"], r.path);
    }
  }
  EXPECT_TRUE(f.started.empty());

  // Files at any depth qualify; trailing separators are dropped.
  const Json opened = util::parse_json(f.folder(photos + "//").body);
  EXPECT_EQ(opened["path"], photos);
  EXPECT_EQ(opened["repository_id"], f.drive);
  EXPECT_EQ(opened["status"], "ONLINE");
  EXPECT_EQ(opened["revealed"], true);
  EXPECT_EQ(f.started, (std::vector<Argv>{{"xdg-open", photos}}));

  // The catalog still lists the folder, so the answer is a reason and not the 404 given for
  // unknown folders.
  fs::remove_all(f.mount / "Photos");
  EXPECT_EQ(util::parse_json(f.folder(photos).body)["reason"],
            "This folder is cataloged, but it is not present on this computer right now.");
}

TEST(OpenRoutesTest, FolderOnTwoDrivesOpensThroughTheOnlineOne) {
  OpenFixture f;
  // The folder lies outside both drive roots, so it can be tied to the drives only through the
  // paths of their files.
  const std::string shared = (f.catalog.dir() / "shared").string();
  fs::create_directories(shared);
  const std::int64_t old_drive = f.catalog.add_drive((f.catalog.dir() / "old").string(), "Old");
  const std::int64_t new_drive = f.catalog.add_drive((f.catalog.dir() / "new").string(), "New");
  f.set_presence(old_drive, false, 1600000000);
  f.set_presence(new_drive, true, 1700000000);
  f.catalog.add_file({.drive_id = old_drive, .path = shared + "/a.txt"});
  f.catalog.add_file({.drive_id = new_drive, .path = shared + "/b.txt"});
  const Json online = util::parse_json(f.folder(shared).body);
  // The drive added first is offline, so being online outweighs the order in which the drives were
  // added.
  EXPECT_EQ(online["repository_id"], new_drive);
  EXPECT_EQ(online["revealed"], true);

  f.set_presence(new_drive, false, 1700000000);
  const Json offline = util::parse_json(f.folder(shared).body);
  // With neither drive online the answer names the one added first, although the other was seen
  // more recently (1700000000 against 1600000000).
  EXPECT_EQ(offline["repository_id"], old_drive);
  EXPECT_EQ(offline["reason"],
            "The repository holding this folder is OFFLINE. Reconnect it to open the folder in "
            "file manager.");
}

TEST(OpenRoutesTest, RepositoryRevealOpensTheRootOnlyWhenItIsThere) {
  OpenFixture f;
  const std::string id = std::to_string(f.drive);
  EXPECT_EQ(
      util::parse_json(serve_repository_reveal(f.srv->catalogs(), "x", f.desktop).body)["error"],
      "Invalid repository id: 'x'");
  EXPECT_EQ(serve_repository_reveal(f.srv->catalogs(), "0", f.desktop).status, 404);
  EXPECT_EQ(serve_repository_reveal(f.srv->catalogs(), "42", f.desktop).status, 404);

  const Json opened =
      util::parse_json(serve_repository_reveal(f.srv->catalogs(), id, f.desktop).body);
  EXPECT_EQ(opened["repository_name"], "Disk");
  EXPECT_EQ(opened["root_path"], f.mount.string());
  EXPECT_EQ(opened["revealed"], true);
  EXPECT_EQ(f.started, (std::vector<Argv>{{"xdg-open", f.mount.string()}}));

  // The drive is still marked as connected, so the reason speaks of the folder and not of the
  // repository.
  fs::remove_all(f.mount);
  EXPECT_EQ(
      util::parse_json(serve_repository_reveal(f.srv->catalogs(), id, f.desktop).body)["reason"],
      "The folder '" + f.mount.string() + "' is not present on this computer right now.");
  // Never seen and with no folder on disk, the drive is MISSING; OFFLINE is the answer for one
  // that was seen before.
  f.set_presence(f.drive, false, std::nullopt);
  EXPECT_EQ(
      util::parse_json(serve_repository_reveal(f.srv->catalogs(), id, f.desktop).body)["reason"],
      "Repository is MISSING. Reconnect Disk at " + f.mount.string() +
          " to open it in file manager.");
  EXPECT_EQ(f.started.size(), 1u);
}

TEST(OpenRoutesTest, EachSystemGetsItsOwnCommand) {
  // Holds just the latest command, so each check has to follow its call directly.
  Argv last;
  Desktop desktop;
  // The name appears only in the notes for an unsupported system; the platform alone picks the
  // command.
  desktop.system_name = "Plan9";
  desktop.start = [&last](const Argv& argv) { last = argv; };
  desktop.platform = Platform::macos;
  reveal_file(desktop, "/a/b.txt");
  EXPECT_EQ(last, (Argv{"open", "-R", "/a/b.txt"}));
  open_file(desktop, "/a/b.txt");
  EXPECT_EQ(last, (Argv{"open", "/a/b.txt"}));
  desktop.platform = Platform::windows;
  reveal_file(desktop, "C:/a/b.txt");
  // Slashes become backslashes, and the select switch and the path are two separate arguments.
  EXPECT_EQ(last, (Argv{"explorer", "/select,", "C:\\a\\b.txt"}));
  open_folder(desktop, "C:/a");
  EXPECT_EQ(last, (Argv{"explorer", "C:\\a"}));
  desktop.platform = Platform::other;
  // Cleared so that the final check sees a new start, not the command left over from Windows.
  last.clear();
  const OpenOutcome reveal = reveal_file(desktop, "/a/b.txt");
  const OpenOutcome open = open_file(desktop, "/a/b.txt");
  EXPECT_FALSE(reveal.started);
  EXPECT_EQ(reveal.note, "Plan9 reveal not supported");
  EXPECT_EQ(open.note, "Plan9 open not supported");
  EXPECT_TRUE(last.empty());
}

TEST(OpenRoutesTest, DesktopWithoutDisplayOrOpenerAnswersAtOnce) {
  OpenFixture f;
  const std::string id = std::to_string(f.file);
  f.desktop.has_display = false;
  const Json headless = f.reveal(id);
  EXPECT_EQ(headless["revealed"], false);
  EXPECT_EQ(headless["note"], kNoDesktopNote);
  EXPECT_TRUE(f.started.empty());
  // The environment is passed in, so the result doesn't depend on the display of the machine
  // running the test. An empty one means no display, and WAYLAND_DISPLAY alone is enough for one.
  EXPECT_FALSE(host_desktop(start_detached, Env{}).has_display);
  EXPECT_TRUE(host_desktop(start_detached, Env{{"WAYLAND_DISPLAY", "wayland-0"}}).has_display);

  // The real starter on a PATH without xdg-open.
  testing::ScopedEnv path("PATH", f.catalog.dir().path().c_str());
  // PATH now holds only the fixture's folder, which has no xdg-open, so the real starter has to
  // fail.
  f.desktop = host_desktop(start_detached, Env{{"DISPLAY", ":0"}});
  f.desktop.platform = Platform::linux;
  const Json no_opener = util::parse_json(serve_open(f.srv->catalogs(), id, f.desktop).body);
  EXPECT_EQ(no_opener["opened"], false);
  // The failed start reaches the page as a note in a normal answer and isn't thrown out of the
  // route.
  EXPECT_NE(no_opener["note"].get<std::string>().find("cannot start xdg-open"), std::string::npos);
}

// Everything written to the FIFO until its writer closes it; a 60 s safety net keeps a start that
// never happened from hanging the test.
std::string read_fifo(const fs::path& fifo) {
  // Without O_NONBLOCK this open would wait for a writer, and a program that never started would
  // hang the test before poll could time out.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "";
  std::string text;
  // A read of 0 can mean that the writer has finished or that none has arrived yet; having
  // received data tells the two apart.
  bool writer_seen = false;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      writer_seen = true;
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 && writer_seen) {
      break;
    } else if (n == 0 && (p.revents & POLLHUP)) {
      // A hangup with nothing read means that a writer came and went without writing, so there is
      // no more to wait for.
      break;
    }
  }
  ::close(fd);
  return text;
}

TEST(OpenRoutesTest, RealStarterHandsTheOpenerItsArgumentsWithoutAShell) {
  OpenFixture f;
  const fs::path bin = f.catalog.dir() / "bin";
  fs::create_directories(bin);
  const fs::path fifo = f.catalog.dir() / "args.fifo";
  // The FIFO must exist before the script runs, or its redirection would create an ordinary file
  // instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Prints a bar after each argument, so the number of bars shows how many arguments arrived: a
  // path split at its spaces would give several.
  testing::write_script(bin, "xdg-open", "printf '%s|' \"$@\" > '" + fifo.string() + "'");
  // The spaces and the $(...) would be split or run by a shell; passed directly, they arrive
  // unchanged.
  const std::string odd = f.catalog.dir().write("disk/a $(touch x) b.txt", "x").string();
  const std::int64_t odd_id = f.catalog.add_file({.drive_id = f.drive, .path = odd});
  // The fake opener's folder comes first, so it is found ahead of an installed xdg-open, while the
  // system folders stay available to the script.
  testing::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  f.desktop = host_desktop(start_detached, Env{{"DISPLAY", ":0"}});
  f.desktop.platform = Platform::linux;

  const Json opened =
      util::parse_json(serve_open(f.srv->catalogs(), std::to_string(odd_id), f.desktop).body);
  EXPECT_EQ(opened["opened"], true);
  // The script blocks on opening the FIFO until this reader opens its end, so its output can't be
  // missed by reading late. One bar at the end proves a single argument.
  EXPECT_EQ(read_fifo(fifo), odd + "|");
}

TEST(StartDetached, LeavesNoChildAndNoThreadWaitingForTheProgram) {
  testing::TempDir dir;
  const fs::path pid_file = dir / "pid";
  const fs::path program = testing::stuck_program(dir.path(), pid_file);
  // Threads and children are recorded before the start, so those that already existed aren't
  // blamed on it.
  const auto threads_before = testing::thread_ids();
  const auto children_before = testing::child_ids();
  start_detached({program.string()});
  pid_t pid = 0;
  // start_detached returns no pid, so the test learns it from the file that the program writes.
  testing::wait_until([&] { return (pid = testing::written_pid(pid_file)) > 0; },
                      std::chrono::seconds(10));
  ASSERT_GT(pid, 0);
  // Running, adopted by the system rather than this process, and waited for by none of its threads.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(testing::child_ids(), children_before);
  // Checks only for new threads; one that ended in the meantime is no failure.
  for (const pid_t tid : testing::thread_ids()) EXPECT_TRUE(threads_before.count(tid)) << tid;
  ::kill(pid, SIGKILL);

  // A missing program is reported to the caller as an exception carrying errno 2, no such file,
  // even though the program would have run detached.
  try {
    start_detached({(dir / "absent").string()});
    FAIL() << "a missing program started";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("[Errno 2]"), std::string::npos) << e.what();
  }
  // The failed start must not leave a child behind either.
  EXPECT_EQ(testing::child_ids(), children_before);
}

}  // namespace
}  // namespace lumatrove::server
