// GET /browse: the folder picker over the computer's own file system.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "lumatrove/util/host.h"
#include "lumatrove/system/privacy_advice.h"
#include "lumatrove/server/routes/folders.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Answers GET /browse with the sub-folders of one folder, its .db files when asked for, and a list
// of shortcuts. host_browse_roots collects this computer's roots anew for each request,
// browse_shortcuts turns them into entries, and browse checks the wanted path and builds the JSON
// answer. Nothing is cached, so a newly mounted drive shows up on the next call. Failures on a
// single entry leave that entry out, while a folder that cannot be listed gives a 403.
constexpr std::array<const char*, 7> kHomeFolders = {
    "Documents", "Downloads", "Desktop", "Pictures", "Movies", "Music", "Videos"};

bool is_hidden_name(const std::string& name) {
  // The empty test comes first because front() on an empty string is undefined.
  return !name.empty() && name.front() == '.';
}

// The real path of an entry (links resolved), or the path unchanged when that fails.
std::string resolved(const fs::path& path) {
  std::error_code ec;
  // weakly_canonical accepts a tail that does not exist, so an entry that vanished meanwhile still
  // gives a path.
  const fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.string() : real.string();
}

double modified_time(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link reports its target's time. The result is in seconds with a
  // fraction: 5 s and 500000000 ns give 5.5.
  if (::stat(path.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The directories inside `folder`, sorted by lower-cased name; nothing when it cannot be read.
std::vector<std::pair<std::string, fs::path>> subfolders(const fs::path& folder, bool show_hidden) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  // increment(ec) is used instead of ++, which would throw. An error part-way ends the loop and
  // keeps what was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!show_hidden && is_hidden_name(name)) continue;
    std::error_code type_ec;
    // Links to directories count, since is_directory follows them. The separate type_ec keeps one
    // unreadable entry from ending the loop through ec.
    if (fs::is_directory(it->path(), type_ec)) found.emplace_back(name, it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return util::to_lower(a.first) < util::to_lower(b.first);
  });
  return found;
}

}  // namespace

Row browse_shortcuts(const BrowseRoots& roots, bool show_hidden) {
  Row shortcuts = Json::array();
  std::set<std::string> listed;
  auto add = [&](const std::string& name, const std::string& path, const char* type) {
    // The first entry to claim a path wins, so a drive that resolves to the home folder's path
    // stays listed as "Home". The comparison is on the path text.
    if (!listed.insert(path).second) return;
    Row entry = Row::object();
    entry["name"] = name;
    entry["path"] = path;
    entry["type"] = type;
    shortcuts.push_back(entry);
  };
  const std::string home = roots.home.string();
  add("Home", home, "home");
  for (const char* name : kHomeFolders) {
    std::error_code ec;
    const fs::path folder = roots.home / name;
    if (fs::is_directory(folder, ec)) add(name, folder.string(), "shortcut");
  }
  for (const fs::path& mount : roots.mount_folders) {
    for (const auto& [name, path] : subfolders(mount, show_hidden)) {
      // Drives are resolved before the duplicate test, so two links to the same place give one
      // entry, under the name that sorts first within its mount folder.
      add(name, resolved(path), "drive");
    }
  }
  for (const std::string& drive : roots.drive_letters) add(drive, drive, "drive");
  return shortcuts;
}

BrowseRoots host_browse_roots(const Env& env) {
  BrowseRoots roots;
  roots.home = user_home();
  std::error_code ec;
  switch (current_platform()) {
    case Platform::macos:
      roots.mount_folders = {"/Volumes"};
      break;
    case Platform::windows:
      for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string root = std::string(1, letter) + ":\\";
        // The error_code overload keeps a drive that cannot be queried from throwing; its letter
        // is just left out.
        if (fs::exists(root, ec)) roots.drive_letters.push_back(root);
      }
      break;
    default: {
      const std::string user =
          env_nonempty(env, "USER").value_or(env_nonempty(env, "LOGNAME").value_or(""));
      std::set<std::string> seen;
      for (const std::string& folder :
           {"/media/" + user, "/run/media/" + user, std::string("/media"),
            std::string("/run/media"), std::string("/mnt")}) {
        const std::string normal = fs::path(folder).lexically_normal().string();
        // With no user name the first folder is "/media/", and lexically_normal keeps its final
        // slash. Cutting it gives the key "/media", so the later plain "/media" is seen as a
        // repeat and its drives are read once.
        const std::string key = normal.size() > 1 && normal.back() == '/'
                                    ? normal.substr(0, normal.size() - 1)
                                    : normal;
        if (!seen.insert(key).second) continue;
        if (fs::exists(key, ec)) roots.mount_folders.emplace_back(key);
      }
      break;
    }
  }
  return roots;
}

std::string permission_denied_message(const std::string& path, std::optional<int> code,
                                      Platform platform) {
  // Without a code the privacy advice is assumed to apply; EACCES gets the plain message even on
  // macOS.
  if (platform == Platform::macos && (!code || *code == EPERM)) {
    return "Permission denied: " + path + ". " + privacy_advice::macos_privacy_advice(path);
  }
  return "Permission denied: " + path +
         ". This account does not have permission to read the "
         "folder.";
}

Response browse(const Request& request, const BrowseRoots& roots) {
  const std::optional<std::string> files_mode = request.param("files");
  if (files_mode && *files_mode != "db") {
    return error_response(400, "Unsupported files mode (only 'db' exists).");
  }
  const std::optional<std::string> show = request.param("show_hidden");
  // The match is exact, so "TRUE" or "yes" leaves hidden names out.
  const bool show_hidden = show && (*show == "1" || *show == "true");
  const Row shortcuts = browse_shortcuts(roots, show_hidden);
  const std::string wanted = util::trim(request.param("path").value_or(""));
  Row answer = Row::object();
  // Without a path the picker gets the shortcuts only: no folder is read, and "files" is absent
  // even in files mode.
  if (wanted.empty()) {
    answer["path"] = nullptr;
    answer["parent"] = nullptr;
    answer["is_root"] = true;
    answer["truncated"] = false;
    answer["entries"] = Json::array();
    answer["shortcuts"] = shortcuts;
    return json_response(200, answer);
  }

  fs::path folder;
  try {
    // absolute() ties a relative path to the process's working directory. These overloads throw,
    // which the catch turns into a 400; a path that merely does not exist passes and gets the 404
    // below.
    folder = fs::weakly_canonical(fs::absolute(wanted)).lexically_normal();
    // A resolved path that ended in ".." keeps a separator; the answer names the folder itself.
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("Invalid path: ") + e.what());
  }
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!fs::exists(status)) return error_response(404, "Path does not exist: " + folder.string());
  if (!fs::is_directory(status)) {
    return error_response(400, "Not a directory: " + folder.string());
  }

  std::vector<fs::directory_entry> children;
  fs::directory_iterator it(folder, ec);
  // The whole folder is read before anything is answered, so an error half-way gives a 403 and not
  // a partial list, unlike subfolders, which keeps what it has.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) children.push_back(*it);
  if (ec) {
    return error_response(403, permission_denied_message(folder.string(), ec.value()));
  }
  // Sorting before the limit is applied makes a truncated answer hold the first folders by name,
  // not whichever the file system returned first.
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return util::to_lower(a.path().filename().string()) <
           util::to_lower(b.path().filename().string());
  });

  Row entries = Json::array();
  Row candidates = Json::array();
  bool truncated = false;
  for (const fs::directory_entry& child : children) {
    const std::string name = child.path().filename().string();
    if (!show_hidden && is_hidden_name(name)) continue;
    std::error_code child_ec;
    const bool is_dir = fs::is_directory(child.path(), child_ec);
    // A missing target, such as a broken link, goes on as a non-directory; if it is named ".db",
    // the file_size call below fails and drops it. Other errors skip the entry here.
    if (child_ec && child_ec != std::errc::no_such_file_or_directory) continue;
    if (!is_dir) {
      // Reaching the file limit stops adding files but not the walk, so folders that sort later
      // are still listed.
      if (files_mode && util::to_lower(name).ends_with(".db") &&
          candidates.size() < kBrowseFileLimit) {
        const auto size = fs::file_size(child.path(), child_ec);
        if (child_ec) continue;
        Row file = Row::object();
        file["name"] = name;
        file["path"] = resolved(child.path());
        file["size"] = static_cast<std::int64_t>(size);
        file["modified"] = modified_time(child.path());
        candidates.push_back(file);
      }
      continue;
    }
    Row entry = Row::object();
    entry["name"] = name;
    entry["path"] = resolved(child.path());
    // symlink_status looks at the entry itself, while "path" above holds the resolved target, so a
    // linked folder shows its own name with the target's path.
    entry["is_symlink"] = fs::is_symlink(child.symlink_status(child_ec));
    entries.push_back(entry);
    if (entries.size() >= kBrowseEntryLimit) {
      truncated = true;
      break;
    }
  }

  // For "/" the path equals its own root, so "parent" is null and the picker has nowhere further
  // up to go.
  const bool is_root = folder == folder.root_path() || folder.parent_path() == folder;
  answer["path"] = folder.string();
  answer["parent"] = is_root ? Json(nullptr) : Json(folder.parent_path().string());
  answer["is_root"] = is_root;
  answer["truncated"] = truncated;
  answer["entries"] = entries;
  answer["shortcuts"] = shortcuts;
  // The member is present only in files mode, and is then an empty array when no database was
  // found.
  if (files_mode) answer["files"] = candidates;
  return json_response(200, answer);
}

Response serve_browse(const Request& request) {
  return browse(request, host_browse_roots());
}

}  // namespace lumatrove::server
