// Open and reveal: only catalogued files, folders and repositories, only on a reachable drive,
// through the platform's own command started detached.
#include "lumatrove/server/routes/open.h"

#include <sys/utsname.h>

#include <filesystem>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/overview_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/system/platform_labels.h"
#include "lumatrove/server/routes/route_ids.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Opens or shows catalogued files, folders and repositories in the computer's file manager. Each
// handler checks its parameters, reads the catalog, and tests that the drive is reachable and the
// path exists, before reveal_file, open_file or open_folder picks the platform's command and run
// starts it. Bad parameters and unknown ids get 400 or 404; an unreachable drive or absent path
// gets a 200 answer with "revealed" false and a reason. The Desktop passed in carries the
// platform, the display flag and the program starter.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.open");
  return logger;
}

// Works on its own copy, so the caller's path is unchanged: "C:/a/b.txt" becomes "C:\a\b.txt".
std::string backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// ONLINE, OFFLINE or MISSING from the drive row; `path` (when given) counts a never-seen drive as
// online while the path exists.
std::string availability(const db::OpenDrive& drive, const std::optional<std::string>& path) {
  // The order decides: a connected drive is online whatever else is recorded, and one seen before
  // but not connected is offline without a look at the disk. Only a drive never seen reaches the
  // path test.
  if (drive.connected) return RepositoryStatus::kOnline;
  if (drive.seen) return RepositoryStatus::kOffline;
  std::error_code ec;
  if (path && !path->empty() && fs::exists(*path, ec)) return RepositoryStatus::kOnline;
  return RepositoryStatus::kMissing;
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

OpenOutcome run(const Desktop& desktop, const std::vector<std::string>& argv,
                std::optional<std::string> note) {
  // Only Linux is held to having a display. The check comes before the start, so no command is
  // launched that would have nowhere to show its window.
  if (desktop.platform == Platform::linux && !desktop.has_display) {
    return {false, std::string(kNoDesktopNote)};
  }
  try {
    desktop.start(argv);
    // Success means that the starter returned without throwing, not that a window appeared. The
    // note is passed on only in this case.
    return {true, std::move(note)};
  } catch (const std::exception& e) {
    util::log_swallowed_failure(log(), "open: starting the desktop command",
                                "answered as not started");
    // The exception's text becomes the note, so the client sees why nothing started while the
    // answer itself stays a 200.
    return {false, std::string(e.what())};
  }
}

// With the system name "FreeBSD" and "reveal" the note reads "FreeBSD reveal not supported".
OpenOutcome unsupported(const Desktop& desktop, const char* what) {
  return {false, desktop.system_name + " " + what + " not supported"};
}

void add_outcome(Row& answer, const char* member, const OpenOutcome& outcome) {
  // `member` is "opened" or "revealed", after what was asked. The note is left out when absent or
  // empty, so its presence means there is something to show.
  answer[member] = outcome.started;
  if (outcome.note && !outcome.note->empty()) answer["note"] = *outcome.note;
}

// Takes the answer by value and adds to it, so the members already set, such as the status and the
// repository's name, also reach the client with a refusal.
Row not_reachable(Row answer, const std::string& reason) {
  answer["revealed"] = false;
  answer["reason"] = reason;
  return answer;
}

// The shared routine of /open/{id} and /reveal/{id}.
Response reveal_or_open(CatalogService& catalogs, const std::string& path_id,
                        const std::string& target, const std::string& action,
                        const Desktop& desktop) {
  // Text that is no id gives a 400; a number that cannot be a row, zero or below, gives the same
  // 404 as an unknown id, without reading the catalog.
  const auto id = parse_route_id(path_id);
  if (!id) return error_response(400, "Invalid file id: " + util::py_repr(path_id));
  if (*id <= 0) return error_response(404, "No file with id=" + std::to_string(*id));
  ReadHandle read = catalogs.catalog()->reader();
  const std::optional<db::OpenFile> row = db::get_open_file(read.conn(), *id);
  if (!row) return error_response(404, "No file with id=" + std::to_string(*id));
  const db::OpenDrive& drive = row->drive;
  // These copies turn null into empty text for the path tests and messages; the answer below uses
  // the row's own values, so null stays null in the JSON.
  const std::string path = row->path.value_or("");
  const std::string mount = drive.mount_path.value_or("");
  const std::string name = drive.repository_name.value_or("");
  // The path is passed here, so a file on a drive never recorded as seen can still be opened while
  // it exists.
  const std::string status = availability(drive, path);
  Row answer = Row::object();
  answer["file_id"] = row->file_id;
  answer["path"] = util::or_null(row->path);
  answer["repository_id"] = drive.repository_id;
  answer["repository_name"] = util::or_null(drive.repository_name);
  answer["mount_path"] = util::or_null(drive.mount_path);
  answer["status"] = status;
  answer["last_seen_at"] = util::or_null(drive.last_seen_at);
  answer["target"] = target;
  answer["action"] = action;
  if (status != RepositoryStatus::kOnline) {
    return json_response(200, not_reachable(answer, "Repository is " + status +
                                                        ". Connect: " + name + " at " + mount));
  }
  if (target == "parent") {
    // The file itself is not tested, so its folder can be shown even when the file is gone. An
    // empty path gives an empty parent, which is_directory refuses.
    const std::string parent = path.empty() ? std::string() : fs::path(path).parent_path().string();
    if (!is_directory(parent)) {
      return json_response(
          200, not_reachable(answer,
                             "The folder that contained this file is not present at its indexed "
                             "location right now \u2014 it may have been moved or renamed since "
                             "the last scan."));
    }
    add_outcome(answer, "revealed", open_folder(desktop, parent));
    return json_response(200, answer);
  }
  std::error_code ec;
  // Only the target "file" gets here. An online drive does not prove that the file is still there,
  // so this is tested before a command is started.
  if (path.empty() || !fs::exists(path, ec)) {
    return json_response(
        200, not_reachable(answer,
                           "This file is not at its indexed location right now \u2014 it may have "
                           "been moved or renamed since the last scan. The drive itself appears "
                           "connected."));
  }
  if (action == "open") {
    add_outcome(answer, "opened", open_file(desktop, path));
  } else {
    add_outcome(answer, "revealed", reveal_file(desktop, path));
  }
  return json_response(200, answer);
}

// Built for each request, with the starter taken from the running instance.
Desktop request_desktop(const InstanceService& instance) {
  return host_desktop(instance.program_starter());
}

}  // namespace

Desktop host_desktop(ProgramStarter start, const Env& env) {
  Desktop desktop;
  utsname system{};
  // uname fills in the name used by the "not supported" notes; if it fails, they begin with "This
  // system".
  desktop.system_name = ::uname(&system) == 0 ? system.sysname : "This system";
  desktop.has_display = names_a_display(env);
  desktop.start = std::move(start);
  return desktop;
}

OpenOutcome reveal_file(const Desktop& desktop, const std::string& path) {
  switch (desktop.platform) {
    case Platform::macos:
      // -R makes Finder select the file in its folder instead of opening it.
      return run(desktop, {"open", "-R", path}, std::nullopt);
    case Platform::windows:
      // Explorer selects the file named after "/select,", and needs backslashes in the path.
      return run(desktop, {"explorer", "/select,", backslashed(path)}, std::nullopt);
    case Platform::linux:
      // xdg-open cannot select a file, so its folder is opened instead, and the note says so:
      // "/home/a/b.txt" opens "/home/a".
      return run(desktop, {"xdg-open", fs::path(path).parent_path().string()},
                 std::string("Opened parent directory (Linux)"));
    case Platform::other:
      break;
  }
  return unsupported(desktop, "reveal");
}

OpenOutcome open_file(const Desktop& desktop, const std::string& path) {
  switch (desktop.platform) {
    case Platform::macos:
      return run(desktop, {"open", path}, std::nullopt);
    case Platform::windows:
      // Explorer hands a file to its default application, like the shell's "open" verb.
      return run(desktop, {"explorer", backslashed(path)}, std::nullopt);
    case Platform::linux:
      return run(desktop, {"xdg-open", path}, std::nullopt);
    case Platform::other:
      break;
  }
  return unsupported(desktop, "open");
}

OpenOutcome open_folder(const Desktop& desktop, const std::string& folder) {
  switch (desktop.platform) {
    case Platform::macos:
      return run(desktop, {"open", folder}, std::nullopt);
    case Platform::windows:
      return run(desktop, {"explorer", backslashed(folder)}, std::nullopt);
    case Platform::linux:
      // No note is needed here, unlike in reveal_file, because the folder opened is the one asked
      // for.
      return run(desktop, {"xdg-open", folder}, std::nullopt);
    case Platform::other:
      break;
  }
  // Says "reveal" because the callers of open_folder report its outcome under "revealed".
  return unsupported(desktop, "reveal");
}

Response serve_open(CatalogService& catalogs, const std::string& path_id, const Desktop& desktop) {
  // The target is fixed, so a "target" parameter has no effect on /open.
  return reveal_or_open(catalogs, path_id, "file", "open", desktop);
}

Response serve_reveal(CatalogService& catalogs, const std::string& path_id, const Request& request,
                      const Desktop& desktop) {
  // Spaces and letter case do not matter: " Parent " is taken as "parent". Without the parameter
  // the file itself is shown.
  const std::string target = util::to_lower(util::trim(request.param("target").value_or("file")));
  if (target != "file" && target != "parent") {
    return error_response(
        400, "Invalid target " + util::py_repr(target) + ": must be 'file' or 'parent'.");
  }
  return reveal_or_open(catalogs, path_id, target, "reveal", desktop);
}

Response serve_reveal_folder(CatalogService& catalogs, const Request& request,
                             const Desktop& desktop) {
  std::string folder = request.param("path").value_or("");
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // Trailing separators are gone by now, so "/data/x//" has become "/data/x", while "/" alone is
  // empty and is answered like a missing path.
  if (folder.empty()) return error_response(400, "Missing required parameter: path");
  std::optional<std::int64_t> repository_id;
  // A blank repository_id counts as not given and leaves the search open to every repository; any
  // other text must be a positive id.
  if (const auto raw = request.param("repository_id"); raw && !util::trim(*raw).empty()) {
    repository_id = parse_route_id(*raw);
    if (!repository_id || *repository_id <= 0) {
      return error_response(
          400, "Invalid repository_id " + util::py_repr(*raw) + ": must be a positive integer.");
    }
  }
  std::vector<db::OpenDrive> drives;
  ReadHandle read = catalogs.catalog()->reader();
  db::Connection& conn = read.conn();
  // A few files are enough to name the repositories that hold the folder.
  constexpr int kFilesLooked = 5;
  for (const std::int64_t drive_id :
       db::drives_holding_folder(conn, folder, repository_id, kFilesLooked)) {
    // An id without a drive row is skipped; if that leaves no drive, the 404 below answers.
    if (auto drive = db::get_open_drive(conn, drive_id)) drives.push_back(std::move(*drive));
  }
  if (drives.empty()) {
    Row refusal = Row::object();
    refusal["error"] = "This folder is not part of the catalog, so Lumatrove cannot open it.";
    refusal["path"] = folder;
    return json_response(404, refusal);
  }
  // The first drive is the fallback, so a refusal still has a repository to name. `chosen` points
  // into `drives`, which must not change from here on.
  const db::OpenDrive* chosen = &drives.front();
  for (const db::OpenDrive& drive : drives) {
    // No path is passed, so a drive never seen counts as missing here even if the folder exists.
    // The first online drive wins.
    if (availability(drive, std::nullopt) == RepositoryStatus::kOnline) {
      chosen = &drive;
      break;
    }
  }
  const std::string status = availability(*chosen, std::nullopt);
  Row answer = Row::object();
  answer["path"] = folder;
  answer["repository_id"] = chosen->repository_id;
  answer["repository_name"] = util::or_null(chosen->repository_name);
  answer["status"] = status;
  if (status != RepositoryStatus::kOnline) {
    return json_response(
        200, not_reachable(answer, "The repository holding this folder is " + status +
                                       ". Reconnect it to open the folder in " +
                                       platform_labels::file_manager_name(desktop.platform) + "."));
  }
  // The drive being online says nothing about this folder, which may have been moved since it was
  // catalogued.
  if (!is_directory(folder)) {
    return json_response(
        200, not_reachable(answer,
                           "This folder is cataloged, but it is not present on this computer "
                           "right now."));
  }
  add_outcome(answer, "revealed", open_folder(desktop, folder));
  return json_response(200, answer);
}

Response serve_repository_reveal(CatalogService& catalogs, const std::string& path_id,
                                 const Desktop& desktop) {
  const auto id = parse_route_id(path_id);
  if (!id) return error_response(400, "Invalid repository id: " + util::py_repr(path_id));
  if (*id <= 0) return error_response(404, "No repository with id=" + std::to_string(*id));
  ReadHandle read = catalogs.catalog()->reader();
  const std::optional<db::OpenDrive> drive = db::get_open_drive(read.conn(), *id);
  if (!drive) return error_response(404, "No repository with id=" + std::to_string(*id));
  // Empty text stands in for null in the messages and the folder test; "root_path" in the answer
  // keeps the null.
  const std::string mount = drive->mount_path.value_or("");
  const std::string name = drive->repository_name.value_or("");
  const std::string status = availability(*drive, std::nullopt);
  Row answer = Row::object();
  answer["repository_id"] = *id;
  answer["repository_name"] = util::or_null(drive->repository_name);
  answer["root_path"] = util::or_null(drive->mount_path);
  answer["status"] = status;
  const std::string file_manager = platform_labels::file_manager_name(desktop.platform);
  if (status != RepositoryStatus::kOnline) {
    return json_response(
        200, not_reachable(answer, "Repository is " + status + ". Reconnect " + name + " at " +
                                       mount + " to open it in " + file_manager + "."));
  }
  // A repository without a mount path is also refused here, since is_directory is false for empty
  // text.
  if (!is_directory(mount)) {
    return json_response(200, not_reachable(answer, "The folder " + util::py_repr(mount) +
                                                        " is not present on this computer right "
                                                        "now."));
  }
  add_outcome(answer, "revealed", open_folder(desktop, mount));
  return json_response(200, answer);
}

void add_repository_reveal_route(Router& router, CatalogService& catalogs,
                                 const InstanceService& instance) {
  // The handler keeps references, so `catalogs` and `instance` must outlive its use by the router.
  router.add(
      "GET", "/repositories/{id}/reveal",
      [&catalogs, &instance](const Request& request) {
        const std::string_view prefix = "/repositories/";
        // The id is what lies between prefix and suffix: "/repositories/12/reveal" has 23
        // characters, less 14 and 7 leaves the two of "12". The subtraction relies on the route
        // pattern having matched; a shorter path would make it wrap.
        const std::string id =
            request.path.substr(prefix.size(), request.path.size() - prefix.size() -
                                                   std::string_view("/reveal").size());
        return serve_repository_reveal(catalogs, id, request_desktop(instance));
      },
      Effect::acts);
}

void add_open_routes(Router& router, CatalogService& catalogs, const InstanceService& instance) {
  router.add(
      "GET", "/open/{id}",
      [&catalogs, &instance](const Request& request) {
        // What follows the prefix is passed on as text, "42" for "/open/42"; reveal_or_open does
        // the parsing and the refusals.
        return serve_open(catalogs, request.path.substr(std::string_view("/open/").size()),
                          request_desktop(instance));
      },
      Effect::acts);
  router.add(
      "GET", "/reveal/{id}",
      [&catalogs, &instance](const Request& request) {
        return serve_reveal(catalogs, request.path.substr(std::string_view("/reveal/").size()),
                            request, request_desktop(instance));
      },
      Effect::acts);
  // No id in this path: the folder comes from the "path" parameter, and the catalog lookup in
  // serve_reveal_folder decides whether it may be opened.
  router.add(
      "GET", "/reveal-folder",
      [&catalogs, &instance](const Request& request) {
        return serve_reveal_folder(catalogs, request, request_desktop(instance));
      },
      Effect::acts);
}

}  // namespace lumatrove::server
